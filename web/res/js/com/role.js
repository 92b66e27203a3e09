// The role page: list, create, edit and delete roles; each links to the marking of its menus.
(function (document) {
  'use strict';
  const BO = window.BO;
  const A = window.BOAccounts;
  const table = document.getElementById('role-table');
  const modal = A.formModal(document.getElementById('role-modal'));

  const list = A.listTable(table, '/front/role', null, [
    { data: 'name' },
    // Roles sharing a code (saved before saves refused that) open the same menu marks.
    { data: 'level', render: (v, type, row) => (type === 'display'
      ? BO.esc(v) + (row.shared_level === true
        ? ' <span class="badge text-bg-danger bo-shared-level" title="其他角色使用相同的角色代码，两者共用同一份菜单权限">代码重复</span>'
        : '')
      : v) },
    {
      data: null,
      orderable: false,
      searchable: false,
      className: 'text-nowrap',
      render: (_, type, row) => {
        if (type !== 'display') return '';
        const level = row.level == null ? '' : String(row.level);
        const marks = level && level !== '0'
          ? '<a class="btn btn-sm btn-outline-secondary me-1" href="/front/role/edit/' +
            BO.esc(encodeURIComponent(level)) + '">菜单权限</a>'
          : '';
        const del = level !== '0'
          ? '<button type="button" class="btn btn-sm btn-outline-danger ms-1" data-act="del">删除</button>'
          : '';
        return marks + '<button type="button" class="btn btn-sm btn-outline-primary" data-act="edit">编辑</button>' + del;
      },
    },
  ]);

  function open(row) {
    modal.open(row ? { _id: row._id, role_name: row.name, role_level: row.level } : {},
      row ? '编辑角色' : '新增角色');
  }

  modal.onSubmit = () => {
    const v = modal.values();
    v.role_name = v.role_name.trim();
    v.role_level = v.role_level.trim();
    if (!v.role_name) return modal.error('请输入角色名称。');
    if (!v.role_level || /[.$]/.test(v.role_level)) {
      return modal.error('角色代码不能为空，也不能含有“.”和“$”。');
    }
    return A.save('/front/role/save', v, modal, list.reload);
  };

  document.getElementById('role-add').addEventListener('click', () => open(null));
  A.onRow(table, list.dt, {
    edit: open,
    // The server refuses a role that users hold, and says how many.
    del: async (row) => {
      const reply = await BO.act('/front/role/del', { _id: row._id }, {
        confirm: '确定删除角色“' + row.name + '”（' + row.level + '）吗？删除后不能恢复。',
        danger: true,
        success: '已删除',
        failure: '删除失败',
      });
      if (reply) list.reload();
    },
  });
  list.reload();
})(document);
