// The record lookup page: three lookups, the records found, edit and delete.
(function ($, R) {
  'use strict';

  var $msg = $('#vt-msg');
  var $body = $('#vt-results tbody');
  var pending = null; // the record whose deletion waits for confirmation
  var modal = new bootstrap.Modal(document.getElementById('vt-confirm'));

  function idOf(record) {
    return typeof record._id === 'string' ? record._id : '';
  }

  function row(record, coll) {
    var id = idOf(record);
    var edit = $('<a class="btn btn-sm btn-outline-primary me-1">编辑</a>')
      .attr('href', '/service/vt/edit?' + $.param({ id: id, coll: coll }));
    var del = $('<button type="button" class="btn btn-sm btn-outline-danger vt-delete">删除</button>')
      .data('record', { id: id, coll: coll, title: record.title });
    return $('<tr>').append(
      $('<td class="font-monospace small">').text(id),
      $('<td>').text(record.title == null ? '' : String(record.title)),
      $('<td class="text-nowrap">').text(R.formatTime(record.publishtime)),
      $('<td class="text-break small">').append(R.link(record.href)),
      $('<td class="text-break small">').append(R.link(record.vthref).addClass('vt-public')),
      $('<td>').text(coll),
      $('<td class="text-nowrap">').append(edit, del));
  }

  function show(reply) {
    $body.empty();
    if (!reply.rep) {
      R.showMsg($msg, false, reply.msg || '查询失败');
      return;
    }
    var records = Array.isArray(reply.data) ? reply.data : [];
    records.forEach(function (record) { $body.append(row(record, reply.orgColl)); });
    R.showMsg($msg, true, '查询到 ' + records.length + ' 条信息（' + reply.orgColl + '）');
  }

  function lookup(url, form) {
    R.showMsg($msg, null, '查询中…');
    return R.post(url, form).then(show);
  }

  $('.vt-lookup').on('submit', function (e) {
    e.preventDefault();
    var $form = $(this);
    var param = $form.data('param');
    var value = $.trim($form.find('input').val());
    if (!value) {
      R.showMsg($msg, false, '请输入查询内容');
      return;
    }
    var form = {};
    form[param] = value;
    lookup($form.data('url'), form);
  });

  $body.on('click', '.vt-delete', function () {
    pending = $(this).data('record');
    $('#vt-confirm-name').text(pending.title == null ? '' : String(pending.title));
    $('#vt-confirm-id').text(pending.id + '（' + pending.coll + '）');
    modal.show();
  });

  $('#vt-confirm-ok').on('click', function () {
    var target = pending;
    modal.hide();
    if (!target) return;
    R.post('/service/vt/delete', { _id: target.id, coll: target.coll }).then(function (reply) {
      if (!reply.rep) {
        R.showMsg($msg, false, reply.msg || '删除失败');
        return;
      }
      $body.empty();
      R.showMsg($msg, true, '已删除 ' + target.id);
    });
  });
})(jQuery, window.VtRecords);
