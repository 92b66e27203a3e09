// The menu pages: first-level menus (/front/menu) and the entries of one (/front/menuSecond).
(function (document) {
  'use strict';
  const BO = window.BO;
  const A = window.BOAccounts;
  const table = document.getElementById('menu-table');
  const second = table.dataset.level === 'second';
  const pid = table.dataset.pid || '';
  const modal = A.formModal(document.getElementById('menu-modal'));
  const kind = second ? '子菜单' : '一级菜单';
  const base = second ? '/front/menuSecond' : '/front/menu';

  const rowButtons = [{ act: 'edit', label: '编辑' }];
  if (!second) rowButtons.unshift({ act: 'entries', label: '子菜单', cls: 'btn-outline-secondary' });
  rowButtons.push({ act: 'del', label: '删除', cls: 'btn-outline-danger' });

  const list = A.listTable(table, base, second ? { id: pid } : null, [
    { data: 's_name' },
    { data: 's_href' },
    { data: 's_css' },
    { data: 'i_comeintime', type: 'string', render: (v, type) => (type === 'display' ? BO.esc(BO.date(v, true)) : v) },
    A.buttons(rowButtons),
  ]);

  function open(row) {
    modal.open(row ? { id: row._id, name: row.s_name, href: row.s_href, css: row.s_css }
      : { href: second ? '' : '#' }, (row ? '编辑' : '新增') + kind);
  }

  modal.onSubmit = () => {
    const v = modal.values();
    v.name = v.name.trim();
    v.href = v.href.trim();
    v.css = v.css.trim();
    if (!v.name) return modal.error('请输入名称。');
    if (v.href && v.href !== '#' && BO.safeHref(v.href) === '#') {
      return modal.error('链接地址须为以 / 开头的站内路径或 http(s) 地址。');
    }
    if (second) v.pid = pid;
    return A.save(base + '/save', v, modal, list.reload);
  };

  document.getElementById('menu-add').addEventListener('click', () => open(null));
  A.onRow(table, list.dt, {
    entries: (row) => window.location.assign('/front/menuSecond?id=' + encodeURIComponent(row._id)),
    edit: open,
    del: async (row) => {
      const reply = await BO.act(base + '/del', { _id: row._id }, {
        confirm: second ? '确定删除子菜单“' + row.s_name + '”吗？'
          : '确定删除一级菜单“' + row.s_name + '”吗？其下的子菜单将一并删除。',
        danger: true,
        success: '已删除',
        failure: '删除失败',
      });
      if (reply) list.reload();
    },
  });

  // The entries page names its first-level menu.
  if (second) {
    BO.post('/front/menu').then((reply) => {
      const parent = (reply && reply.data || []).find((m) => m._id === pid);
      if (parent) document.getElementById('menu-parent').textContent = parent.s_name;
    }, () => {});
  }
  list.reload();
})(document);
