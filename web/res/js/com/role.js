// The role page: list, create and edit roles; each links to the marking of its menus.
(function (document) {
  'use strict';
  const BO = window.BO;
  const A = window.BOAccounts;
  const table = document.getElementById('role-table');
  const modal = A.formModal(document.getElementById('role-modal'));

  const list = A.listTable(table, '/front/role', null, [
    { data: 'name' },
    { data: 'level' },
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
        return marks + '<button type="button" class="btn btn-sm btn-outline-primary" data-act="edit">编辑</button>';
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
  A.onRow(table, list.dt, { edit: open });
  list.reload();
})(document);
