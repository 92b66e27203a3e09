// The user page: list, create, edit and delete back-office users.
(function (document) {
  'use strict';
  const BO = window.BO;
  const A = window.BOAccounts;
  const table = document.getElementById('user-table');
  const modal = A.formModal(document.getElementById('user-modal'));
  const pwdHint = document.getElementById('user-pwd-hint');

  // A super user's list holds every account; super users carry "super" and a badge.
  const list = A.listTable(table, '/front/user', null, [
    { data: 's_name', render: (v, type, row) => (type === 'display'
      ? BO.esc(BO.decode(v)) + (row.super === true ? ' <span class="badge text-bg-warning bo-super">超级管理员</span>' : '')
      : v) },
    // Accounts sharing a login address (saved before saves refused that) are marked: only one
    // of them can log in until the others get an address of their own.
    { data: 's_email', render: (v, type, row) => (type === 'display'
      ? BO.esc(v) + (row.shared_email === true
        ? ' <span class="badge text-bg-danger bo-shared-email" title="其他账号使用相同的登录邮箱（不区分大小写），只有其中一个能登录">邮箱重复</span>'
        : '')
      : v) },
    { data: 'role_name', render: (v, type, row) => (type === 'display'
      ? BO.esc(BO.decode(v) || '（未知角色）') + ' <span class="text-muted small">' + BO.esc(row.s_role) + '</span>'
      : v) },
    { data: 'i_comeintime', type: 'string', render: (v, type) => (type === 'display' ? BO.esc(BO.date(v, true)) : v) },
    A.buttons([
      { act: 'edit', label: '编辑' },
      { act: 'del', label: '删除', cls: 'btn-outline-danger' },
    ]),
  ]);

  function open(row) {
    const editing = !!row;
    modal.open(editing ? { _id: row._id, name: row.s_name, email: row.s_email, role: row.s_role }
      : {}, editing ? '编辑用户' : '新增用户');
    pwdHint.textContent = editing ? '留空表示不修改密码；修改时至少 8 位。' : '新用户必须设置密码，至少 8 位。';
  }

  modal.onSubmit = () => {
    const v = modal.values();
    v.name = v.name.trim();
    v.email = v.email.trim();
    if (!v.name) return modal.fieldError('name', '请输入姓名');
    if (!v.email) return modal.fieldError('email', '请输入邮箱');
    if (!/^[^@\s]+@[^@\s]+$/.test(v.email)) return modal.fieldError('email', '请输入正确的邮箱');
    if (!v._id && !v.pwd) return modal.fieldError('pwd', '请为新用户设置密码');
    if (v.pwd && v.pwd.length < 8) return modal.fieldError('pwd', '密码至少 8 位');
    if (!v.role) return modal.fieldError('role', '请选择角色');
    return A.save('/front/user/save', v, modal, list.reload);
  };

  document.getElementById('user-add').addEventListener('click', () => open(null));
  A.onRow(table, list.dt, {
    edit: open,
    del: async (row) => {
      const reply = await BO.act('/front/user/del', { _id: row._id }, {
        confirm: '确定删除用户“' + row.s_name + '”（' + row.s_email + '）吗？删除后不能恢复。',
        danger: true,
        success: '已删除',
        failure: '删除失败',
      });
      if (reply) list.reload();
    },
  });
  list.reload();
})(document);
