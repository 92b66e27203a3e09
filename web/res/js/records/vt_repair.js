// The record lookup page: three lookups, the records found with their links, edit and delete.
(function ($, BO) {
  'use strict';

  const $summary = $('#vt-summary');
  const $body = $('#vt-results tbody');
  let removed = 0; // records of the latest lookup deleted since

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
    const flag = $('<button type="button" class="btn btn-sm btn-outline-secondary me-1">判重</button>')
      .on('click', function () { openRepeat(this, id, coll); });
    return $('<tr>').append(
      $('<td class="font-monospace small">').text(id),
      $('<td class="vt-title">').text(BO.decode(record.title)),
      $('<td class="text-nowrap">').text(BO.date(record.publishtime, true)),
      $('<td class="vt-link">').append(link(record.href)),
      $('<td class="vt-link">').append(link(record.vthref, 'vt-public')),
      $('<td>').text(coll),
      $('<td class="text-nowrap">').append(edit, flag, del));
  }

  function show(reply) {
    $body.empty();
    removed = 0;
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
      confirm: '确定删除信息「' + BO.decode(title) + '」（' + id + '）吗？删除后将从数据表、搜索索引和缓存中移除，只在修改记录中保留一份。',
      danger: true,
      progress: '正在删除…',
      success: '已删除',
      failure: '删除失败',
      button: button,
    });
    if (!reply) return;
    $(button).closest('tr').remove();
    // The count above the table follows it: never "查询到 1 条信息" above an empty table.
    removed += 1;
    const left = $body.children('tr').length;
    $summary.text(left ? '查询到 ' + left + ' 条信息，所在表：' + text(coll) + '（已删除 ' + removed + ' 条）'
      : '查询到的信息已删除，没有其他信息。');
  }

  // The duplicate flag of one record: read it, then set 1 or -1 with the record it repeats.
  const $repeat = $('#vt-repeat');
  const $rid = $('#vt-repeat-rid');
  let repeating = null; // {id, coll}
  const FLAGS = { '1': '不是重复信息（1）', '-1': '重复信息（-1）' };

  $repeat.find('input[name="etype"]').on('change', function () {
    $rid.prop('disabled', this.value !== '-1').removeClass('is-invalid');
  });

  // Reads the record's flag; the reply, or null after telling why not.
  async function readRepeat(id, coll) {
    const reply = await BO.busy(BO.post('/service/vt/editRepeat', { _id: id, coll: coll }),
      '读取判重标记…');
    if (BO.ok(reply)) return reply;
    BO.notify((reply && reply.msg) || '读取判重标记失败', 'danger');
    return null;
  }

  // The dialog as the record stands: its flag chosen, and the record it repeats.
  function fillRepeat(id, data) {
    const now = data.extracttype == null ? '' : String(data.extracttype);
    const of = text(data.repeat_id);
    $('#vt-repeat-record').text(BO.decode(data.title) || id);
    $('#vt-repeat-now').text(FLAGS[now] || (now === '' ? '未标记' : '未处理（' + now + '）'));
    $('#vt-repeat-of').text(of || '（无）');
    $repeat.find('input[name="etype"]').each(function () {
      this.checked = this.value === now;
    });
    $rid.val(of).prop('disabled', now !== '-1').removeClass('is-invalid');
  }

  async function openRepeat(button, id, coll) {
    button.disabled = true;
    try {
      const reply = await readRepeat(id, coll);
      if (!reply) return;
      repeating = { id: id, coll: reply.coll };
      $('#vt-repeat-done').addClass('d-none').text('');
      fillRepeat(id, reply.data && typeof reply.data === 'object' ? reply.data : {});
      window.bootstrap.Modal.getOrCreateInstance($repeat[0]).show();
    } catch (err) {
      BO.notify(err.message, 'danger');
    } finally {
      button.disabled = false;
    }
  }

  $('#vt-repeat-form').on('submit', async function (e) {
    e.preventDefault();
    const etype = $repeat.find('input[name="etype"]:checked').val();
    if (!etype || !repeating) {
      BO.notify('请选择判重标记', 'warning');
      return;
    }
    const form = { _id: repeating.id, coll: repeating.coll, etype: etype };
    if (etype === '-1') {
      const rid = $.trim($rid.val());
      const valid = /^[0-9a-fA-F]{24}$/.test(rid);
      $rid.toggleClass('is-invalid', !valid);
      if (!valid) return;
      form.rid = rid;
    }
    const reply = await BO.act('/service/vt/editRepeat/save', form, {
      progress: '正在保存…', success: '判重标记已修改', failure: '修改失败',
      button: document.getElementById('vt-repeat-save'),
    });
    if (!reply) return;
    // The dialog stays open on the flag as now stored, so that the change can be seen.
    const now = await readRepeat(repeating.id, repeating.coll);
    if (!now) return;
    fillRepeat(repeating.id, now.data && typeof now.data === 'object' ? now.data : {});
    $('#vt-repeat-done').removeClass('d-none').text('判重标记已修改，以下为修改后的标记。');
  });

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

  // A link with ?id= (as the creation pages give for a new record) looks that id up at once.
  const linked = new URLSearchParams(window.location.search).get('id');
  if (linked) {
    const $byId = $('.vt-lookup[data-param="_id"]');
    $byId.find('input').val(linked);
    $byId.trigger('submit');
  }
})(jQuery, window.BO);
