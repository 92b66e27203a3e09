// The operations-data page: find one record by id or public link, edit its fields, delete it.
(function ($, BO) {
  'use strict';

  const FIELDS = [
    ['title', '标题'], ['projectname', '项目名称'], ['projectcode', '项目编号'],
    ['area', '省份'], ['city', '城市'], ['district', '区县'],
    ['publishtime', '发布时间'], ['bidopentime', '开标时间'],
    ['budget', '预算'], ['bidamount', '中标金额'],
    ['buyer', '采购单位'], ['buyertagname', '采购单位标签'], ['buyerperson', '采购联系人'],
    ['buyertel', '采购联系电话'], ['agency', '代理机构'], ['s_winner', '中标单位'],
    ['winnerperson', '中标联系人'], ['winnertel', '中标联系电话'],
    ['toptype', '一级分类'], ['subtype', '二级分类'],
  ];
  const $summary = $('#oprd-summary');
  const $form = $('#oprd-form');
  const $fields = $('#oprd-fields');
  let loaded = {};

  function text(v) {
    return v == null ? '' : String(v);
  }

  function show(reply) {
    if (!BO.ok(reply) || !reply.data) {
      $form.addClass('d-none');
      $summary.text((reply && reply.msg) || '查询失败');
      return;
    }
    loaded = reply.data;
    $('#oprd-id').val(text(loaded._id));
    $fields.empty();
    FIELDS.forEach(([name, label]) => {
      const id = 'oprd-f-' + name;
      $fields.append($('<div class="col-md-6 col-xl-4">').append(
        $('<label class="form-label small mb-0">').attr('for', id).text(label + '（' + name + '）'),
        $('<input class="form-control form-control-sm">').attr({ id: id, name: name })
          .val(BO.decode(loaded[name]))));
    });
    $summary.text('信息 ID：' + text(loaded._id));
    $form.removeClass('d-none');
  }

  $('.oprd-find').on('submit', async function (e) {
    e.preventDefault();
    const $f = $(this);
    const value = $.trim($f.find('input').val());
    if (!value) return BO.notify('请输入查询内容', 'warning');
    const form = {};
    form[$f.data('param')] = value;
    try {
      show(await BO.busy(BO.post($f.data('url'), form), '查询中…'));
    } catch (err) {
      $form.addClass('d-none');
      $summary.text(err.message);
    }
  });

  // Only the fields changed are sent.
  $form.on('submit', async (e) => {
    e.preventDefault();
    const changed = {};
    FIELDS.forEach(([name]) => {
      // Inputs show the stored text decoded; a changed one is sent in the stored form.
      const value = $.trim($('#oprd-f-' + name).val());
      if (value !== BO.decode(loaded[name])) changed[name] = BO.encodeAngles(value);
    });
    if (!Object.keys(changed).length) return BO.notify('没有修改任何字段', 'warning');
    const reply = await BO.act('/service/oprd/modify/save',
      { id: $('#oprd-id').val(), data: JSON.stringify(changed) },
      { progress: '正在保存…', success: '已保存', failure: '保存失败', button: $('#oprd-save')[0] });
    if (reply) Object.assign(loaded, changed);
  });

  $('#oprd-del').on('click', async function () {
    const id = $('#oprd-id').val();
    const reply = await BO.act('/service/oprd/del', { _id: id }, {
      confirm: '确定删除信息「' + BO.decode(loaded.title) + '」（' + id + '）吗？删除后只在运营日志中保留一份。',
      danger: true, progress: '正在删除…', success: '已删除', failure: '删除失败', button: this,
    });
    if (reply) {
      $form.addClass('d-none');
      $summary.text('信息 ' + id + ' 已删除。');
    }
  });
})(jQuery, window.BO);
