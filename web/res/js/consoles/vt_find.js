// The information finder: one record by id or link, its source fields.
(function ($, BO) {
  'use strict';
  const $summary = $('#vt-find-summary');
  const $result = $('#vt-find-result');

  function cell(field, value) {
    const $td = $result.find('[data-field="' + field + '"]').empty();
    if (field === 'jp') return $td.text(value ? '是' : '否');
    const text = value == null ? '' : String(value);
    const url = (field === 'href' || field === 'competehref') ? BO.safeHref(text) : '#';
    if (url !== '#') {
      return $td.append($('<a target="_blank" rel="noopener noreferrer">').attr('href', url).text(text));
    }
    return $td.text(text);
  }

  $('#vt-find').on('submit', async (e) => {
    e.preventDefault();
    const identity = $.trim($('#vt-identity').val());
    if (!identity) return BO.notify('请输入信息 ID 或链接', 'warning');
    try {
      const reply = await BO.busy(BO.post('/service/vt/find/info', { identity: identity }), '查找中…');
      if (!BO.ok(reply) || !reply.data) {
        $result.addClass('d-none');
        $summary.text((reply && reply.msg) || '查找失败');
        return;
      }
      ['_id', 'site', 'spidercode', 'href', 'competehref', 'jp'].forEach((f) => cell(f, reply.data[f]));
      $result.removeClass('d-none');
      $summary.text('已找到信息。');
    } catch (err) {
      $result.addClass('d-none');
      $summary.text(err.message);
    }
  });
})(jQuery, window.BO);
