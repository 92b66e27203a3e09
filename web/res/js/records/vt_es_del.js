// The index cleanup page: count the entries of one field value, confirm that number, delete.
(function (document) {
  'use strict';
  const BO = window.BO;
  const box = document.getElementById('es-confirm-box');
  const countText = document.getElementById('es-count-text');
  const confirmInput = document.getElementById('es-confirm');
  const delBtn = document.getElementById('es-del-btn');
  let counted = null; // {field, data, count} of the last count shown

  const log = BO.table('#es-log', {
    url: '/service/vt/repair/es/del/record',
    order: [],
    columns: [
      { data: 'type', orderable: false },
      { data: 'value', orderable: false },
      { data: 'count', orderable: false },
      { data: 'createtime', orderable: false, render: (v, type) => (type === 'display' ? BO.esc(BO.date(v, true)) : v) },
    ],
  });

  function reset() {
    counted = null;
    box.classList.add('d-none');
    confirmInput.value = '';
    delBtn.disabled = true;
  }

  document.getElementById('es-field').addEventListener('input', reset);
  document.getElementById('es-data').addEventListener('input', reset);

  document.getElementById('es-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    reset();
    const field = document.getElementById('es-field').value.trim();
    const data = document.getElementById('es-data').value;
    if (!field || data === '') return BO.notify('请填写字段和值', 'warning');
    let reply;
    try {
      reply = await BO.busy(BO.post('/service/vt/repair/es/count/byField', { field, data }), '统计中…');
    } catch (err) {
      return BO.notify(err.message, 'danger');
    }
    // The index did not answer: that is no count, and no reason to offer a deletion.
    if (!reply || reply.rep === false) return BO.notify(BO.failureText(reply, '统计失败，请稍后再试'), 'danger');
    const count = Number(reply.count) || 0;
    counted = { field, data, count };
    box.classList.remove('d-none');
    countText.textContent = '字段 ' + field + ' 等于 “' + data + '” 的索引条目共 ' + count + ' 条。';
    confirmInput.disabled = count === 0;
    if (count === 0) countText.textContent += '没有需要删除的条目。';
    else confirmInput.focus();
  });

  confirmInput.addEventListener('input', () => {
    delBtn.disabled = !counted || counted.count === 0 || confirmInput.value.trim() !== String(counted.count);
  });

  delBtn.addEventListener('click', async () => {
    if (!counted || confirmInput.value.trim() !== String(counted.count)) return;
    const sent = counted;
    const reply = await BO.act('/service/vt/repair/es/del/byField',
      { field: sent.field, data: sent.data, count: sent.count },
      { progress: '删除中…', success: '已删除 ' + sent.count + ' 条索引条目', failure: '删除失败', button: delBtn });
    reset();
    log.ajax.reload();
    return reply;
  });
})(document);
