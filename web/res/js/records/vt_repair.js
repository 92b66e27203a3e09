// The record lookup page: three lookups, the records found with their links, edit and delete.
(function ($, BO) {
  'use strict';

  const $summary = $('#vt-summary');
  const $body = $('#vt-results tbody');

  function text(value) {
    return value == null ? '' : String(value);
  }

  // Crawled addresses may hold any scheme: only web addresses become links.
  function link(href, className) {
    const url = BO.safeHref(href);
    if (url === '#') return $('<span>').text(text(href));
    return $('<a target="_blank" rel="noopener noreferrer">').addClass(className || '')
      .attr('href', url).text(text(href));
  }

  function row(record, coll) {
    const id = typeof record._id === 'string' ? record._id : '';
    const edit = $('<a class="btn btn-sm btn-outline-primary me-1">编辑</a>')
      .attr('href', '/service/vt/edit?' + $.param({ id: id, coll: coll }));
    const del = $('<button type="button" class="btn btn-sm btn-outline-danger">删除</button>')
      .on('click', function () { remove(this, id, coll, record.title); });
    return $('<tr>').append(
      $('<td class="font-monospace small">').text(id),
      $('<td>').text(text(record.title)),
      $('<td class="text-nowrap">').text(BO.date(record.publishtime, true)),
      $('<td class="vt-link">').append(link(record.href)),
      $('<td class="vt-link">').append(link(record.vthref, 'vt-public')),
      $('<td>').text(coll),
      $('<td class="text-nowrap">').append(edit, del));
  }

  function show(reply) {
    $body.empty();
    if (!BO.ok(reply)) {
      $summary.text((reply && reply.msg) || '查询失败');
      return;
    }
    const records = Array.isArray(reply.data) ? reply.data : [];
    records.forEach((record) => $body.append(row(record, reply.orgColl)));
    $summary.text('查询到 ' + records.length + ' 条信息，所在表：' + text(reply.orgColl));
  }

  async function remove(button, id, coll, title) {
    const reply = await BO.act('/service/vt/delete', { _id: id, coll: coll }, {
      confirm: '确定删除信息「' + text(title) + '」（' + id + '）吗？删除后将从数据表、搜索索引和缓存中移除，只在修改记录中保留一份。',
      danger: true,
      progress: '正在删除…',
      success: '已删除',
      failure: '删除失败',
      button: button,
    });
    if (reply) $(button).closest('tr').remove();
  }

  $('.vt-lookup').on('submit', async function (e) {
    e.preventDefault();
    const $form = $(this);
    const value = $.trim($form.find('input').val());
    if (!value) {
      BO.notify('请输入查询内容', 'warning');
      return;
    }
    const form = {};
    form[$form.data('param')] = value;
    $summary.text('查询中…');
    try {
      show(await BO.busy(BO.post($form.data('url'), form), '查询中…'));
    } catch (err) {
      $body.empty();
      $summary.text(err.message);
    }
  });
})(jQuery, window.BO);
