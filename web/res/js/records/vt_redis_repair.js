// The cache repair page: finds a record and leads to its edit page, whose save purges it.
(function ($, BO) {
  'use strict';

  const $found = $('#vt-found');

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
      $found.append($('<li class="list-group-item d-flex align-items-center">').append(
        $('<span class="me-3">').text(BO.decode(record.title)),
        $('<span class="font-monospace small text-muted me-3">').text(id),
        $('<a class="btn btn-sm btn-outline-primary ms-auto">编辑并清除缓存</a>')
          .attr('href', '/service/vt/edit?' + $.param({ id: id, coll: reply.orgColl }))));
    });
  });
})(jQuery, window.BO);
