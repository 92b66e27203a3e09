// The marking of a role's menus: first-level menus on the left, the entries of the chosen one on
// the right; saving grants the checked entries and revokes the others (RoleSave), and a menu
// whose entries are all unchecked is hidden from the role.
(function (document) {
  'use strict';
  const BO = window.BO;
  const root = document.getElementById('role-edit');
  const level = root.dataset.role || '';
  const menusBox = document.getElementById('role-menus');
  const card = document.getElementById('role-entries-card');
  const note = document.getElementById('role-entries-note');
  const entriesBox = document.getElementById('role-entries');
  const firstOnly = document.getElementById('role-first-only');
  const firstCheck = document.getElementById('role-first-check');
  const saveButton = document.getElementById('role-entries-save');

  let menus = [];
  let marked = new Set();
  let current = null;  // the chosen first-level menu
  let entries = [];

  function failure(e) {
    BO.notify(e && e.status === 403 ? '没有权限执行此操作（403），请联系管理员。' : (e && e.message) || '操作失败',
      'danger');
  }

  // A list the store could not read comes as {rep: false, msg}: told, never shown as empty.
  function listed(reply) {
    if (reply && reply.rep === false) throw new Error(reply.msg || '读取失败');
    return reply && Array.isArray(reply.data) ? reply.data : [];
  }

  function seen(record) {
    return !!(record && record.role && record.role[level] === true);
  }

  function renderMenus() {
    menusBox.replaceChildren();
    if (!menus.length) {
      const p = document.createElement('p');
      p.className = 'text-muted';
      p.textContent = '还没有一级菜单，请先在“菜单管理”中添加。';
      menusBox.appendChild(p);
      return;
    }
    for (const menu of menus) {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'list-group-item list-group-item-action d-flex align-items-center';
      item.dataset.id = menu._id;
      if (current && current._id === menu._id) {
        item.classList.add('active');
        item.setAttribute('aria-current', 'true');
      }
      const name = document.createElement('span');
      name.textContent = menu.s_name == null ? '' : String(menu.s_name);
      const badge = document.createElement('span');
      const on = marked.has(menu._id);
      badge.className = 'badge ms-auto ' + (on ? 'text-bg-success' : 'text-bg-secondary');
      badge.textContent = on ? '已授权' : '未授权';
      item.append(name, badge);
      item.addEventListener('click', () => choose(menu));
      menusBox.appendChild(item);
    }
  }

  async function loadMarks() {
    const [all, mine] = await Promise.all([
      BO.post('/front/role/first'),
      BO.post('/front/role/edit/' + encodeURIComponent(level)),
    ]);
    menus = listed(all);
    marked = new Set(listed(mine).map((m) => m._id));
    renderMenus();
  }

  function renderEntries() {
    entriesBox.replaceChildren();
    firstOnly.hidden = entries.length > 0;
    document.getElementById('role-check-all').disabled = !entries.length;
    document.getElementById('role-check-none').disabled = !entries.length;
    firstCheck.checked = marked.has(current._id);
    entries.forEach((entry, i) => {
      const wrap = document.createElement('div');
      wrap.className = 'form-check';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.className = 'form-check-input';
      box.id = 'role-entry-' + i;
      box.value = entry._id;
      box.checked = seen(entry);
      const label = document.createElement('label');
      label.className = 'form-check-label';
      label.htmlFor = box.id;
      const name = document.createElement('span');
      name.className = 'role-entry-name';
      name.textContent = entry.s_name == null ? '' : String(entry.s_name);
      const href = document.createElement('span');
      href.className = 'text-muted small ms-2';
      href.textContent = entry.s_href == null ? '' : String(entry.s_href);
      label.append(name, href);
      wrap.append(box, label);
      entriesBox.appendChild(wrap);
    });
  }

  async function choose(menu) {
    current = menu;
    renderMenus();
    try {
      const reply = await BO.busy(BO.post('/front/role/second/edit',
        { _id: menu._id, role: level, mark: '' }), '加载中…');
      entries = listed(reply).filter((e) => e.delete !== true);
    } catch (e) {
      failure(e);
      entries = [];
      card.hidden = true;
      return;
    }
    document.getElementById('role-entries-title').textContent = menu.s_name == null ? '' : String(menu.s_name);
    card.hidden = false;
    note.hidden = true;
    renderEntries();
  }

  function checkAll(on) {
    for (const box of entriesBox.querySelectorAll('input[type="checkbox"]')) box.checked = on;
  }

  async function save() {
    if (!current) return;
    saveButton.disabled = true;
    try {
      let reply;
      if (entries.length) {
        const grant = [];
        const revoke = [];
        for (const box of entriesBox.querySelectorAll('input[type="checkbox"]')) {
          (box.checked ? grant : revoke).push(box.value);
        }
        reply = await BO.post('/front/role/edit/save', {
          _id: current._id, role: level, secondStr: JSON.stringify(grant),
          secondStr1: JSON.stringify(revoke),
        });
      } else if (firstCheck.checked) {
        reply = await BO.post('/front/role/edit/save',
          { _id: current._id, role: level, secondStr: '[]', secondStr1: '[]' });
      } else {
        reply = await BO.post('/front/role/edit/del', { _id: current._id, role: level });
      }
      if (BO.told(reply, { success: '权限已保存', failure: '保存失败' })) {
        await loadMarks();
        await choose(current);
      }
    } catch (e) {
      failure(e);
    } finally {
      saveButton.disabled = false;
    }
  }

  async function revokeAll() {
    if (!current) return;
    const reply = await BO.act('/front/role/edit/del', { _id: current._id, role: level }, {
      confirm: '确定撤销此角色对“' + current.s_name + '”及其全部子菜单的权限吗？',
      danger: true,
      success: '已撤销',
      failure: '撤销失败',
    });
    if (reply) {
      await loadMarks();
      await choose(current);
    }
  }

  document.getElementById('role-check-all').addEventListener('click', () => checkAll(true));
  document.getElementById('role-check-none').addEventListener('click', () => checkAll(false));
  saveButton.addEventListener('click', save);
  document.getElementById('role-entries-revoke').addEventListener('click', revokeAll);

  BO.post('/front/role').then((reply) => {
    const role = (reply && Array.isArray(reply.data) ? reply.data : []).find((r) => r.level === level);
    document.getElementById('role-edit-name').textContent = role ? String(role.name == null ? '' : role.name) : level;
  }, failure);
  loadMarks().then(() => {
    root.dataset.loaded = 'true';
  }, failure);
})(document);
