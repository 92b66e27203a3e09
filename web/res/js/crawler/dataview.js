// One document found by the data search: its fields, and its bodies in sandboxed frames.
(function ($, BO, page) {
  'use strict';

  const data = page.data && typeof page.data === 'object' ? page.data : {};
  const BODIES = ['detail', 'contenthtml'];
  const TIMES = { publishtime: true, comeintime: true, bidopentime: true, modifytime: true, updatetime: true };
  function cell(name, value) {
    if (typeof value === 'string') return $('<td class="cw-current">').text(value);
    const $pre = $('<pre class="cw-json">').text(JSON.stringify(value, null, 1));
    const $td = $('<td class="cw-current">').append($pre);
    if (TIMES[name] && typeof value === 'number') $td.append($('<div class="form-text">').text(BO.date(value, true)));
    return $td;
  }

  // Bodies also show inside the crawler's data document.
  function addBodies(doc, prefix) {
    BODIES.forEach((name) => {
      if (typeof doc[name] !== 'string' || !doc[name]) return;
      const $frame = $('<iframe class="cw-frame" sandbox="" referrerpolicy="no-referrer">')
        .attr('title', prefix + name);
      $('#dv-bodies').removeClass('d-none').append($('<h2 class="h6 mt-2">').text(prefix + name), $frame);
      BO.showHtml($frame[0], doc[name]);
    });
  }

  const names = Object.keys(data).sort();
  if (page.error) $('#dv-failed').text(page.error).removeClass('d-none');
  else if (!names.length) $('#dv-missing').removeClass('d-none');
  names.forEach((name) => {
    $('#dv-fields tbody').append($('<tr>').append($('<td class="cw-name">').text(name), cell(name, data[name])));
  });
  addBodies(data, '');
  if (data.data && typeof data.data === 'object') addBodies(data.data, 'data.');
})(jQuery, window.BO, window.BO.pageData() || {});
