// The monitor registry: list, register, change and remove applications.
(function ($, BO, A, check) {
  'use strict';
  const table = document.getElementById('app-table');
  const modal = A.formModal(document.getElementById('app-modal'));
  const RESULT = { answered: '已应答', pending: '等待应答', unanswered: '未应答' };

  const dt = BO.table(table, {
    url: '/service/app/monitor/list',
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
    if (!data.name) return modal.error('请输入应用名称。');
    if (!check.ipPort(data.ip_port)) return modal.error('地址应为“IP:端口”，端口为 1 到 65535。');
    if (!check.timing(data.timing)) return modal.error('检查间隔应为整数加 m（分钟）或 h（小时），如 30m、2h；留空表示不检查。');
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
  A.onRow(table, dt, {
    edit: open,
    del: async (row) => {
      const reply = await BO.act('/service/app/monitor/del', { id: row._id }, {
        confirm: '确定删除应用“' + row.name + '”吗？删除后不再检查。',
        danger: true, success: '已删除', failure: '删除失败',
      });
      if (reply) dt.ajax.reload(null, false);
    },
  });
})(jQuery, window.BO, window.BOAccounts, window.BOAppCheck);
