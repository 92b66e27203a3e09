// The cache repair page: finds a record, clears its cache ("清除缓存") or leads to its edit page.
(function ($, BO) {
  'use strict';

  const $found = $('#vt-found');

  // What the purge did, or what waits, in words.
  function purgeSummary(reply) {
    const parts = [];
    if (reply.pages != null) parts.push('已清除页面缓存 ' + reply.pages + ' 个');
    if (reply.keys != null) parts.push('已清除相关缓存 ' + reply.keys + ' 个');
    if (reply.waits) parts.push(reply.waits);
    return parts.join('；');
  }

  async function purge(id, $result) {
    let reply;
    try {
      reply = await BO.busy(BO.post('/service/vt/repair/redis/purge', { id: id }), '清除中…');
    } catch (err) {
      BO.notify(err.message, 'danger');
      return;
    }
    const done = BO.ok(reply);
    const text = [done ? '' : ((reply && reply.msg) || '清除失败'), reply ? purgeSummary(reply) : '']
      .filter(Boolean).join('；');
    $result.removeClass('text-success text-warning text-danger')
      .addClass(!done ? 'text-danger' : reply.waits ? 'text-warning' : 'text-success').text(text);
  }

  $('#vt-find').on('submit', async function (e) {
    e.preventDefault();
    const key = $.trim($('#vt-key').val());
    $found.empty();
    if (!key) {
      BO.notify('请输入信息 ID 或公开链接', 'warning');
      return;
    }
    const byId = /^[0-9a-fA-F]{24}$/.test(key);
    let reply;
    try {
      reply = await BO.busy(byId ? BO.post('/service/vt/searchID', { _id: key })
        : BO.post('/service/vt/searchVturl', { vturl: key }), '查询中…');
    } catch (err) {
      BO.notify(err.message, 'danger');
      return;
    }
    if (!BO.ok(reply)) {
      BO.notify((reply && reply.msg) || '查询失败', 'danger');
      return;
    }
    (reply.data || []).forEach((record) => {
      const id = typeof record._id === 'string' ? record._id : '';
      const $result = $('<div class="small vt-purge-result">');
      $found.append($('<li class="list-group-item">').append(
        $('<div class="d-flex align-items-center">').append(
          $('<span class="me-3">').text(BO.decode(record.title)),
          $('<span class="font-monospace small text-muted me-3">').text(id),
          $('<button type="button" class="btn btn-sm btn-primary ms-auto me-2 vt-purge">清除缓存</button>')
            .on('click', () => purge(id, $result)),
          $('<a class="btn btn-sm btn-outline-primary">编辑并清除缓存</a>')
            .attr('href', '/service/vt/edit?' + $.param({ id: id, coll: reply.orgColl }))),
        $result));
    });
  });
})(jQuery, window.BO);
