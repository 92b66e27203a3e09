// The data search: one exact value looked up in the bidding data, the search index and the
// crawler's collections.
(function ($, BO) {
  'use strict';

  const $summary = $('#df-summary');
  const $body = $('#df-results tbody');

  function text(value) {
    return value == null ? '' : String(value);
  }

  function link(href) {
    const url = BO.safeHref(href);
    if (url === '#') return $('<span>').text(text(href));
    return $('<a class="cw-link" target="_blank" rel="noopener noreferrer">').attr('href', url).text(text(href));
  }

  const STATES = { '已生成': 'text-bg-success', '被判重': 'text-bg-secondary', 'ES异常': 'text-bg-danger', '未生成': 'text-bg-warning' };

  function row(hit) {
    const id = typeof hit._id === 'string' ? hit._id : '';
    const view = $('<a class="btn btn-sm btn-outline-primary" target="_blank" rel="noopener">查看</a>')
      .attr('href', '/lua/dataview?' + $.param({ coll: text(hit.by), id: id }));
    const state = hit.es == null ? $('<span>')
      : $('<span class="badge">').addClass(STATES[hit.es] || 'text-bg-light').text(text(hit.es));
    return $('<tr>').append(
      $('<td class="text-nowrap">').text(text(hit.by)),
      $('<td>').text(text(hit.title)),
      $('<td class="cw-link">').append(link(hit.href)),
      $('<td>').text(text(hit.site)),
      $('<td>').text(text(hit.spidercode)),
      $('<td class="text-nowrap">').text(BO.date(hit.publishtime, true)),
      $('<td class="text-nowrap">').text(BO.date(hit.comeintime, true)),
      $('<td>').append(state),
      $('<td>').append(view));
  }

  $('#df-form').on('submit', async function (e) {
    e.preventDefault();
    const value = $('#df-text').val();
    if ($.trim(value) === '') {
      $summary.text('请输入要查询的值。');
      return;
    }
    const button = document.getElementById('df-search');
    button.disabled = true;
    $summary.text('查询中…');
    try {
      const reply = await BO.busy(BO.post('/lua/searchdata', { stype: $('#df-stype').val(), text: value }), '正在查询…');
      const hits = reply && Array.isArray(reply.data) ? reply.data : [];
      $body.empty();
      hits.forEach((hit) => $body.append(row(hit)));
      const found = hits.length ? '共找到 ' + hits.length + ' 条' : '各处都没有找到';
      // A place that could not be read: what was found is shown, and "nowhere" is not said.
      if (reply && reply.error) $summary.text(reply.error + (hits.length ? '；' + found : ''));
      else $summary.text(found);
    } catch (err) {
      $summary.text('查询失败：' + err.message);
    } finally {
      button.disabled = false;
    }
  });
})(jQuery, window.BO);
