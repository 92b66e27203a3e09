// The crawler warning list: filters, the open warnings of a page, bulk marking.
(function (document, BO) {
  'use strict';

  const table = document.getElementById('sw-table');
  const repeat = document.getElementById('sw-repeat');
  const day = document.getElementById('sw-day');
  const all = document.getElementById('sw-all');
  const selected = document.getElementById('sw-selected');
  const bulk = document.querySelectorAll('.sw-bulk');

  // The start of the chosen day in the browser's zone, as Unix seconds; 0 for no day.
  function startOfDay() {
    if (!day.value) return 0;
    const [y, m, d] = day.value.split('-').map(Number);
    return Math.floor(new Date(y, m - 1, d).getTime() / 1000);
  }

  function text(v) {
    return v == null ? '' : String(v);
  }

  const dt = BO.table(table, {
    url: '/lua/spiderwarn',
    params: () => ({ repeat: repeat.value, starttime: startOfDay() }),
    order: [[7, 'desc']],
    columns: [
      {
        data: null, orderable: false, searchable: false,
        render: (v, type, row) => (type === 'display'
          ? '<input class="form-check-input sw-pick" type="checkbox" aria-label="选择" value="' + BO.esc(row._id) + '">'
          : ''),
      },
      { data: 'site', defaultContent: '' },
      { data: 'code', defaultContent: '' },
      { data: 'title', defaultContent: '' },
      { data: 'field', defaultContent: '' },
      { data: 'info', defaultContent: '' },
      { data: 'level', defaultContent: '' },
      { data: 'comeintime', defaultContent: '', render: (v, type) => (type === 'display' ? BO.esc(BO.date(v, true)) : v) },
      { data: 'repeat', defaultContent: '', render: (v, type) => (type === 'display' ? (v === true ? '是' : '否') : v) },
      {
        data: null, orderable: false, searchable: false,
        render: (v, type, row) => (type === 'display'
          ? '<a class="btn btn-sm btn-outline-primary" href="/lua/spideredit?id=' + encodeURIComponent(text(row._id)) + '">处理</a>'
          : ''),
      },
    ],
  });

  function picked() {
    return [...table.querySelectorAll('.sw-pick:checked')].map((box) => box.value);
  }

  function refreshSelection() {
    const ids = picked();
    selected.textContent = ids.length ? '已选择 ' + ids.length + ' 条预警' : '未选择预警';
    bulk.forEach((b) => { b.disabled = ids.length === 0; });
    const boxes = table.querySelectorAll('.sw-pick');
    all.checked = boxes.length > 0 && ids.length === boxes.length;
  }

  dt.on('draw', refreshSelection);
  table.addEventListener('change', (e) => {
    if (e.target === all) {
      table.querySelectorAll('.sw-pick').forEach((box) => { box.checked = all.checked; });
    }
    refreshSelection();
  });
  repeat.addEventListener('change', () => dt.ajax.reload());
  day.addEventListener('change', () => dt.ajax.reload());

  bulk.forEach((button) => button.addEventListener('click', async () => {
    const ids = picked();
    if (!ids.length) return;
    const state = button.dataset.state;
    const what = state === '4' ? '直接发布' : '无需更新';
    if (!(await BO.confirm('将选中的 ' + ids.length + ' 条预警标记为“' + what + '”？标记后不再列出。'))) return;
    try {
      const reply = await BO.busy(BO.post('/lua/spiderupdate', { state: state, ids: ids.join(',') }), '正在标记…');
      if (reply && reply.success === true) {
        BO.notify('已标记 ' + ids.length + ' 条预警', 'success');
        dt.ajax.reload(null, false);
      } else {
        // The crawler's replies carry the reason in "rep".
        BO.notify(BO.failureText(reply && { msg: reply.rep }, '标记失败'), 'danger');
      }
    } catch (e) {
      BO.notify(e.message, 'danger');
    }
  }));
})(document, window.BO);
