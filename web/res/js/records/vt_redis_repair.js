// The cache repair page: finds a record and leads to its edit page, whose save purges it.
(function ($, R) {
  'use strict';

  var $msg = $('#vt-msg');
  var $found = $('#vt-found');

  $('#vt-find').on('submit', function (e) {
    e.preventDefault();
    var key = $.trim($('#vt-key').val());
    $found.empty();
    if (!key) {
      R.showMsg($msg, false, '请输入信息 ID 或公开链接');
      return;
    }
    var byId = /^[0-9a-fA-F]{24}$/.test(key);
    var call = byId ? R.post('/service/vt/searchID', { _id: key })
      : R.post('/service/vt/searchVturl', { vturl: key });
    call.then(function (reply) {
      if (!reply.rep) {
        R.showMsg($msg, false, reply.msg || '查询失败');
        return;
      }
      $msg.addClass('d-none');
      (reply.data || []).forEach(function (record) {
        var id = typeof record._id === 'string' ? record._id : '';
        $found.append($('<li class="list-group-item d-flex align-items-center">').append(
          $('<span class="me-3">').text(record.title == null ? '' : String(record.title)),
          $('<span class="font-monospace small text-muted me-3">').text(id),
          $('<a class="btn btn-sm btn-outline-primary ms-auto">编辑并清除缓存</a>')
            .attr('href', '/service/vt/edit?' + $.param({ id: id, coll: reply.orgColl }))));
      });
    });
  });
})(jQuery, window.VtRecords);
