// The project repair page: find a project, edit its fields (each change marked), save the marked
// fields, and the history of corrections.
(function (document) {
  'use strict';
  const BO = window.BO;
  const panel = document.getElementById('pro-panel');
  const tbody = document.querySelector('#pro-fields tbody');
  let current = null; // {pid, data}

  const log = BO.table('#pro-log', {
    url: '/service/vt/repair/pro/record',
    order: [],
    searching: false,
    columns: [
      { data: 's_backupid', orderable: false },
      { data: 'modifyinfo', orderable: false, render: (v, type) => {
        const text = v && typeof v === 'object' ? JSON.stringify(v) : (v == null ? '' : String(v));
        return type === 'display' ? '<span class="text-break small">' + BO.esc(text) + '</span>' : text;
      } },
      { data: 's_modifyuser', orderable: false },
      { data: 'i_modifytime', orderable: false, render: (v, type) => (type === 'display' ? BO.esc(BO.date(v, true)) : v) },
    ],
  });

  // Text fields are edited as text, everything else as JSON.
  function shown(value) {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }
  function parsed(original, text) {
    if (typeof original === 'string') return text;
    return JSON.parse(text);
  }

  function show(pid, data) {
    current = { pid, data };
    tbody.replaceChildren();
    Object.keys(data).sort().forEach((name) => {
      const tr = tbody.insertRow();
      const markCell = tr.insertCell();
      const mark = document.createElement('input');
      mark.type = 'checkbox';
      mark.className = 'form-check-input pro-mark';
      mark.dataset.name = name;
      mark.setAttribute('aria-label', '修改 ' + name);
      markCell.appendChild(mark);
      const label = tr.insertCell();
      label.className = 'font-monospace small';
      label.textContent = name;
      const input = document.createElement(shown(data[name]).length > 80 ? 'textarea' : 'input');
      input.className = 'form-control form-control-sm pro-value';
      input.dataset.name = name;
      input.value = shown(data[name]);
      input.addEventListener('input', () => { mark.checked = input.value !== shown(data[name]); });
      tr.insertCell().appendChild(input);
    });
    document.getElementById('pro-title').textContent = '项目字段（' + pid + '）';
    panel.classList.remove('d-none');
  }

  async function findPro(pid) {
    let reply;
    try {
      reply = await BO.busy(BO.post('/service/vt/repair/queryPro', { pid }), '查询中…');
    } catch (err) {
      return BO.notify(err.message, 'danger');
    }
    if (!BO.ok(reply)) {
      panel.classList.add('d-none');
      // A message is a read that failed; without one the project is not there.
      if (reply && reply.msg) return BO.notify(reply.msg, 'danger');
      return BO.notify('未找到该项目', 'warning');
    }
    show(reply.pid, reply.data || {});
  }

  document.getElementById('pro-by-pid').addEventListener('submit', (e) => {
    e.preventDefault();
    const pid = document.getElementById('pro-pid').value.trim();
    if (!/^[0-9a-fA-F]{24}$/.test(pid)) return BO.notify('请输入 24 位项目 ID', 'warning');
    findPro(pid);
  });

  document.getElementById('pro-by-sid').addEventListener('submit', async (e) => {
    e.preventDefault();
    const sid = document.getElementById('pro-sid').value.trim();
    if (!/^[0-9a-fA-F]{24}$/.test(sid)) return BO.notify('请输入 24 位信息 ID', 'warning');
    let reply;
    try {
      reply = await BO.busy(BO.post('/service/vt/repair/queryPid', { sid }), '查询中…');
    } catch (err) {
      return BO.notify(err.message, 'danger');
    }
    if (!BO.ok(reply)) {
      if (reply && reply.msg) return BO.notify(reply.msg, 'danger');
      return BO.notify('该信息不属于任何项目', 'warning');
    }
    document.getElementById('pro-pid').value = reply.pid;
    findPro(reply.pid);
  });

  document.getElementById('pro-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!current) return;
    const oldData = {};
    const newData = {};
    for (const mark of tbody.querySelectorAll('.pro-mark:checked')) {
      const name = mark.dataset.name;
      const input = tbody.querySelector('.pro-value[data-name="' + CSS.escape(name) + '"]');
      try {
        newData[name] = parsed(current.data[name], input.value);
      } catch (err) {
        input.focus();
        return BO.notify('字段 ' + name + ' 不是有效的 JSON', 'warning');
      }
      oldData[name] = current.data[name];
    }
    if (!Object.keys(newData).length) return BO.notify('没有勾选要修改的字段', 'warning');
    const reply = await BO.act('/service/vt/repair/pro/save', {
      pid: current.pid,
      oldData: JSON.stringify(oldData),
      newData: JSON.stringify(newData),
      modifyinfo: JSON.stringify(newData),
    }, { progress: '保存中…', success: '已保存，已通知项目节点', failure: '保存失败', button: document.getElementById('pro-save') });
    if (reply) {
      Object.assign(current.data, newData);
      show(current.pid, current.data);
      log.ajax.reload();
    }
  });
})(document);
