// The monitor registry: list, register, change and remove applications.
(function ($, BO, A, check) {
  'use strict';
  const table = document.getElementById('app-table');
  const modal = A.formModal(document.getElementById('app-modal'));
  const RESULT = { answered: '已应答', pending: '等待应答', unanswered: '未应答' };

  // Set while the list is read again after a deletion, which told its own notice.
  let afterDelete = false;
  const dt = BO.table(table, {
    url: '/service/app/monitor/list',
    quietEmpty: () => afterDelete,
    params: () => ({ identity: $.trim($('#app-identity').val()) }),
    searching: false,
    ordering: false,
    columns: [
      { data: 'name' },
      { data: null, render: (_, type, row) => BO.esc(String(row.ip || '') + ':' + String(row.port || 0)) },
      { data: 'stype', render: (v) => (Number(v) === 1 ? 'UDP' : 'TCP') },
      { data: 'timing' },
      { data: 'leader' },
      { data: 'mail' },
      { data: 'status', render: (v) => (Number(v) > 0 ? '检查' : '<span class="text-muted">暂停</span>') },
      { data: 'checktime', defaultContent: '', render: (v) => BO.esc(v ? BO.date(v, true) : '未检查') },
      { data: 'probe', defaultContent: '', render: (v) => {
        if (!v) return '<span class="text-muted">—</span>';
        const cls = v === 'answered' ? 'text-success' : v === 'unanswered' ? 'text-danger' : 'text-warning';
        return '<span class="' + cls + '">' + BO.esc(RESULT[v] || v) + '</span>';
      } },
      A.buttons([
        { act: 'check', label: '立即检查', cls: 'btn-outline-success' },
        { act: 'edit', label: '编辑' },
        { act: 'del', label: '删除', cls: 'btn-outline-danger' },
      ]),
    ],
  });

  function open(row) {
    const editing = !!row;
    modal.open(editing ? {
      id: row._id, name: row.name, ip_port: String(row.ip || '') + ':' + String(row.port || ''),
      stype: Number(row.stype) === 1 ? '1' : '0', timing: row.timing, leader: row.leader,
      mail: row.mail, status: Number(row.status) > 0 ? '1' : '0',
    } : { stype: '1' }, editing ? '编辑应用' : '新增应用');
    document.getElementById('app-status-row').classList.toggle('d-none', !editing);
  }

  modal.onSubmit = () => {
    const v = modal.values();
    const data = {
      name: (v.name || '').trim(), ip_port: (v.ip_port || '').trim(), leader: (v.leader || '').trim(),
      mail: (v.mail || '').trim(), timing: (v.timing || '').trim(), stype: Number(v.stype),
    };
    if (!data.name) return modal.fieldError('name', '请输入应用名称');
    if (!data.ip_port) return modal.fieldError('ip_port', '请输入地址（IP:端口）');
    if (!check.ipPort(data.ip_port)) return modal.fieldError('ip_port', '地址应为“IP:端口”，端口为 1 到 65535');
    if (!check.timing(data.timing)) return modal.fieldError('timing', '检查间隔应为整数加 m（分钟）或 h（小时），如 30m、2h；留空表示不检查');
    const form = { data: JSON.stringify(data) };
    let url = '/service/app/monitor/create';
    if (v.id) {
      data.status = Number(v.status);
      form.data = JSON.stringify(data);
      form.id = v.id;
      url = '/service/app/monitor/edit';
    }
    return A.save(url, form, modal, () => dt.ajax.reload(null, false));
  };

  document.getElementById('app-add').addEventListener('click', () => open(null));
  $('#app-search').on('submit', (e) => {
    e.preventDefault();
    dt.ajax.reload();
  });
  // What a check found, as the notice tells it.
  const CHECKED = {
    answered: ['success', '已应答'],
    unanswered: ['danger', '未应答：连接三次均未成功'],
    pending: ['info', '已发出监控探测，等待应答；稍后点“查询”查看结果'],
  };

  A.onRow(table, dt, {
    // On the instance that answers, for this application only; nothing is mailed.
    check: async (row, button) => {
      button.disabled = true;
      try {
        const reply = await BO.busy(BO.post('/service/app/monitor/check', { id: row._id }),
          '正在检查“' + row.name + '”…');
        const [kind, text] = BO.ok(reply) && CHECKED[reply.probe] || [];
        if (!kind) {
          BO.notify(BO.failureText(reply, '检查失败'), 'danger');
          return;
        }
        BO.notify('“' + row.name + '”' + text, kind);
        dt.ajax.reload(null, false);
      } catch (e) {
        BO.notify(e.message, 'danger');
      } finally {
        button.disabled = false;
      }
    },
    edit: open,
    del: async (row) => {
      const reply = await BO.act('/service/app/monitor/del', { id: row._id }, {
        confirm: '确定删除应用“' + row.name + '”吗？删除后不再检查。',
        danger: true, success: '已删除应用“' + row.name + '”', failure: '删除失败',
      });
      if (!reply) return;
      afterDelete = true;
      dt.ajax.reload(() => {
        afterDelete = false;
      }, false);
    },
  });
})(jQuery, window.BO, window.BOAccounts, window.BOAppCheck);
