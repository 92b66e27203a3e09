// The page of one crawler warning: the crawled announcement beside the bidding record it would
// update, and the three ways to resolve it.
(function ($, BO, page) {
  'use strict';

  const data = page.data && typeof page.data === 'object' ? page.data : {};
  const fields = []; // {name, kind, $input, $current, $write, $mark, $row}
  let record = null; // the bidding record loaded for comparison

  // Crawled bodies are shown in frames that run nothing.
  const show = BO.showHtml;

  function shown(value) {
    if (value === undefined) return '';
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function inputFor(name, kind, value) {
    const id = 'se-f-' + name.replace(/[^A-Za-z0-9_-]/g, '_');
    return BO.fieldInput(name, kind, value, { id, rows: 2 }).attr('aria-label', name);
  }

  // The value an input holds, in the kind of the crawled value.
  function read(f) {
    return BO.fieldValue(f.name, f.kind, f.$input);
  }

  // What the warning says, above everything: the field it is about and its text.
  const warning = page.warning && typeof page.warning === 'object' ? page.warning : {};
  if (warning.field || warning.info) {
    $('#se-warning-field').text(BO.decode(warning.field) || '（未注明）');
    $('#se-warning-info').text(BO.decode(warning.info) || '（未注明）');
    $('#se-warning').removeClass('d-none');
  }

  const names = Object.keys(data).sort();
  if (page.error) {
    // The warning could not be read: nothing may be resolved on an empty page.
    BO.notify(page.error, 'danger');
    $('.se-resolve').prop('disabled', true);
  } else if (!names.length) {
    // Nothing crawled to write or publish; the warning can still be closed.
    $('#se-missing').removeClass('d-none');
    $('#se-update, #se-publish').prop('disabled', true);
  }
  names.forEach((name) => {
    const value = data[name];
    const kind = BO.fieldKind(value);
    const $input = inputFor(name, kind, value);
    const $write = $('<input class="form-check-input se-write" type="checkbox">').attr('aria-label', '写入 ' + name);
    const $mark = $('<input class="form-check-input se-mark" type="checkbox">').attr('aria-label', '标记 ' + name);
    const $current = $('<td class="cw-current">');
    const $row = $('<tr>').attr('data-field', name).append(
      $('<td class="cw-name">').text(name), $('<td>').append($input), $current,
      $('<td class="text-center">').append($write), $('<td class="text-center">').append($mark));
    if (name === warning.field) $row.addClass('table-warning cw-warned');
    $('#se-fields tbody').append($row);
    $write.on('change', () => $mark.prop('checked', $write.prop('checked')));
    $mark.on('change', () => { if ($mark.prop('checked')) $write.prop('checked', true); });
    fields.push({ name, kind, $input, $current, $write, $mark, $row });
  });

  const frames = { detail: 'se-detail-frame', contenthtml: 'se-contenthtml-frame' };
  Object.keys(frames).forEach((name) => {
    const $text = $('#se-' + name);
    const frame = document.getElementById(frames[name]);
    show(frame, $text.val());
    $text.on('input', () => show(frame, $text.val()));
  });
  show(document.getElementById('se-bidding-frame'), '');

  function compare() {
    fields.forEach((f) => {
      const current = record ? record[f.name] : undefined;
      f.$current.text(record ? BO.decode(shown(current)) : '');
      const r = read(f);
      const differs = !!record && (r.error || JSON.stringify(r.value) !== JSON.stringify(current));
      f.$row.toggleClass('cw-differs', differs);
    });
  }
  $('#se-fields').on('input change', 'input, textarea, select', compare);

  const $status = $('#se-bid-status');
  async function load(bid) {
    record = null;
    compare();
    show(document.getElementById('se-bidding-frame'), '');
    if (!bid) {
      $status.text('请输入 bidding 信息 ID。');
      return;
    }
    $status.text('正在加载…');
    try {
      const reply = await BO.post('/service/vt/searchID', { _id: bid });
      if (!BO.ok(reply) || !Array.isArray(reply.data) || !reply.data.length) {
        $status.text((reply && reply.msg) || '未找到该信息');
        return;
      }
      record = reply.data[0];
      const where = reply.orgColl === 'bidding' ? '' : '（注意：该信息在 ' + reply.orgColl + ' 表，更新只写入 bidding 表）';
      $status.text('已加载：' + BO.decode(shown(record.title)) + where);
      show(document.getElementById('se-bidding-frame'), record.detail);
      compare();
    } catch (e) {
      $status.text('加载失败：' + e.message);
    }
  }

  $('#se-bid-form').on('submit', (e) => {
    e.preventDefault();
    load($.trim($('#se-bid').val()));
  });

  // Candidates are a help only (the ID can be typed), but a search that failed is not shown as
  // one that found none.
  function candidatesFailed(text) {
    $('#se-candidates').empty().append($('<li class="text-danger">').text('内容指纹相同的信息未能查询：' + text));
  }

  // Records of the same fingerprint are the likely targets.
  async function candidates() {
    if (typeof data.s_sha !== 'string' || !data.s_sha) return;
    try {
      const reply = await BO.post('/service/vt/searchSha', { sha: data.s_sha });
      if (reply && reply.rep === false && reply.msg && reply.msg !== '未查询到数据') {
        return candidatesFailed(reply.msg);
      }
      if (!BO.ok(reply) || !Array.isArray(reply.data)) return;
      const $list = $('#se-candidates').empty();
      $list.append($('<li class="text-muted">').text('内容指纹相同的 bidding 信息：'));
      reply.data.forEach((r) => {
        const id = typeof r._id === 'string' ? r._id : '';
        const pick = $('<button type="button" class="btn btn-link btn-sm p-0 me-2 se-pick">选用</button>')
          .on('click', () => {
            $('#se-bid').val(id);
            load(id);
          });
        $list.append($('<li>').append(pick, $('<span class="font-monospace me-2">').text(id),
          $('<span class="se-candidate-title">').text(BO.decode(shown(r.title)) + ' ' + BO.date(r.publishtime, true))));
      });
    } catch (e) {
      candidatesFailed(e.message);
    }
  }

  function bodies(onlyWritten) {
    const out = {};
    $('.se-body').each(function () {
      const name = $(this).data('field');
      if (!onlyWritten || $('.se-body-write[data-field="' + name + '"]').prop('checked')) out[name] = $(this).val();
    });
    return out;
  }

  // update and modifyinfo for a resolution, or an error for the operator.
  function collect(stype) {
    const update = {};
    const marks = {};
    for (const f of fields) {
      if (stype === 1 && !f.$write.prop('checked')) continue;
      const r = read(f);
      if (r.error) return { error: r.error };
      update[f.name] = r.value;
      if (stype === 1 && f.$mark.prop('checked')) marks[f.name] = true;
    }
    Object.assign(update, bodies(stype === 1));
    if (stype === 1) {
      $('.se-body-write:checked').each(function () { marks[$(this).data('field')] = true; });
    }
    return { update, marks };
  }

  let done = false;
  $('.se-resolve').on('click', async function () {
    if (done) return;
    const stype = Number(this.dataset.stype);
    const $reason = $('#se-reason');
    const reason = $.trim($reason.val());
    const bid = $.trim($('#se-bid').val());
    $reason.toggleClass('is-invalid', stype !== 2 && !reason);
    if (stype !== 2 && !reason) return $reason.trigger('focus');
    const form = { id: page.id, stype: stype, reasons: reason };
    let question;
    if (stype === 2) {
      question = '确定将该预警标记为“无需修改或发布”吗？';
    } else {
      const made = collect(stype);
      if (made.error) return BO.notify(made.error, 'danger');
      if (stype === 1) {
        if (!bid) return BO.notify('请先输入要更新的 bidding 信息 ID', 'warning');
        if (!Object.keys(made.update).length) return BO.notify('请勾选要写入的字段', 'warning');
        question = '确定用勾选的 ' + Object.keys(made.update).length + ' 个字段更新 bidding 信息 ' + bid + ' 吗？';
        form.bid = bid;
      } else {
        question = '确定将抓取信息发布为一条新的 bidding 信息吗？';
      }
      form.update = JSON.stringify(made.update);
      form.modifyinfo = JSON.stringify(made.marks);
    }
    if (!(await BO.confirm(question))) return;
    const buttons = document.querySelectorAll('.se-resolve');
    buttons.forEach((b) => { b.disabled = true; });
    try {
      const reply = await BO.busy(BO.post('/lua/spiersave', form), '正在处理…');
      // The crawler's replies carry the outcome in "success" and the reason in "rep".
      const told = reply && {
        rep: reply.success === true, msg: reply.success === true ? '' : reply.rep, pending: reply.pending,
      };
      if (BO.told(told, { success: '处理成功，该预警已完成', failure: '处理失败' })) {
        done = true;
        if (stype === 1) load(bid);
        return;
      }
    } catch (e) {
      BO.notify(e.message, 'danger');
    }
    if (!done) buttons.forEach((b) => { b.disabled = !names.length && b.id !== 'se-none'; });
  });

  if (page.bid) {
    $('#se-bid').val(page.bid);
    load(page.bid);
  }
  compare();
  candidates();
})(jQuery, window.BO, window.BO.pageData() || {});
