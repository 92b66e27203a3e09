// The bulk page: a workbook becomes rows, the server previews what each row will do, the
// operator confirms, the rows are applied with progress shown, and the failed rows can be
// downloaded as a workbook to fix and import again.
(function ($, BO) {
  'use strict';

  const ERROR_COLUMN = '错误原因';
  const SAVE = { modify: '/service/vt/modifySave', delete: '/service/vt/delSave' };
  // The page's own import: the rows as the import routes read them, with the sheet's column order.
  const IMPORT = '/service/vt/bulk/import';

  let state = null; // {kind, rows, columns, preview, failed, dropping}

  function text(value) {
    if (value == null) return '';
    return typeof value === 'object' ? JSON.stringify(value) : String(value);
  }

  // The sheet's columns in its order (the row objects come with their keys sorted), then any
  // other key of the rows; `_id` first when the sheet has none.
  function columnsOf(rows, header) {
    const seen = new Set([ERROR_COLUMN]);
    const columns = [];
    const add = (k) => {
      if (!seen.has(k)) { seen.add(k); columns.push(k); }
    };
    if (!(header || []).includes('_id')) add('_id');
    (header || []).forEach(add);
    rows.forEach((row) => Object.keys(row).forEach(add));
    return columns;
  }

  function changeCell(row) {
    const $cell = $('<td>');
    if (row.record) {
      $cell.append($('<span>').text('删除：' + text(row.record.title)));
      return $cell;
    }
    (row.fields || []).forEach((f) => {
      const $line = $('<div class="small">').append($('<code class="me-1">').text(f.name));
      if (f.remove) {
        $line.append($('<del class="text-danger">').text(text(f.old)), ' ',
          $('<span class="badge text-bg-danger">').text('删除字段'));
      } else {
        $line.append($('<span class="text-muted">').text(text(f.old)), ' → ',
          $('<strong>').text(text(f.new)));
      }
      $cell.append($line);
    });
    if (dropsMarks(row)) {
      $cell.append($('<div class="small vt-bulk-drops">').append(
        $('<span class="badge text-bg-warning me-1">').text('将丢弃标记'),
        $('<span>').text(row.dropsMarks.map(text).join('、'))));
    }
    return $cell;
  }

  // The record's stored field marks that the save replaces and the row does not carry again.
  function dropsMarks(row) {
    return row.ok && Array.isArray(row.dropsMarks) && row.dropsMarks.length > 0;
  }

  // Fields whose text is a spreadsheet error value ("#N/A"…): it would be stored as data.
  function hasSheetErrors(row) {
    return Array.isArray(row.sheetErrors) && row.sheetErrors.length > 0;
  }

  function sheetErrorMark(row) {
    if (!hasSheetErrors(row)) return null;
    return $('<div class="small vt-bulk-sheet-error">').append(
      $('<span class="badge text-bg-warning me-1">').text('表格错误值'),
      $('<span>').text(row.sheetErrors.map(text).join('、')));
  }

  function statusCell(row) {
    const $cell = row.ok
      ? $('<td class="text-success">').text(row.project ? '可执行（通知项目）' : '可执行')
      : $('<td class="text-danger">').text('将失败：' + text(row.reason));
    return $cell.append(sheetErrorMark(row));
  }

  function showPreview(reply) {
    const $body = $('#vt-bulk-rows tbody').empty();
    const rows = reply.rows || [];
    rows.forEach((row, i) => {
      $body.append($('<tr>').toggleClass('table-danger', !row.ok)
        .toggleClass('table-warning', row.ok && hasSheetErrors(row)).append(
        $('<td>').text(i + 1),
        $('<td class="font-monospace small">').text(text(row._id)),
        $('<td>').text(text(row.coll)),
        changeCell(row),
        statusCell(row)));
    });
    const failing = rows.filter((r) => !r.ok).length;
    const marked = rows.filter(hasSheetErrors).length;
    const dropping = rows.filter(dropsMarks).length;
    $('#vt-bulk-summary').text('共 ' + rows.length + ' 行，其中 ' + failing + ' 行将失败' +
      (marked ? '，' + marked + ' 行含表格错误值（如 #N/A），将按文字保存' : '') +
      (dropping ? '，' + dropping + ' 行将丢弃已有的字段标记' : ''));
    state.dropping = dropping;
    $('#vt-bulk-refused').toggleClass('d-none', !reply.refused).text(text(reply.refused));
    $('#vt-bulk-apply').prop('disabled', !!reply.refused || rows.length === 0);
    $('#vt-bulk-preview').removeClass('d-none');
  }

  $('#vt-bulk-import').on('submit', async function (e) {
    e.preventDefault();
    const file = $('#vt-bulk-file')[0].files[0];
    if (!file) {
      BO.notify('请选择 xlsx 文件', 'warning');
      return;
    }
    const kind = $('#vt-bulk-kind').val() === 'delete' ? 'delete' : 'modify';
    const form = new FormData();
    form.append('xlsx', file);
    $('#vt-bulk-result').addClass('d-none');
    try {
      const reply = await BO.busy(BO.post(IMPORT, form), '正在读取表格…');
      if (!BO.ok(reply)) {
        BO.notify((reply && reply.msg) || '表格读取失败', 'danger');
        return;
      }
      // A sheet of failed rows comes back with its error column: it is no field.
      const rows = (reply.data || []).map((row) => {
        const copy = Object.assign({}, row);
        delete copy[ERROR_COLUMN];
        return copy;
      });
      state = { kind: kind, rows: rows, columns: columnsOf(rows, reply.columns), preview: [], failed: [] };
      const preview = await BO.busy(BO.post('/service/vt/bulk/preview',
        { kind: kind, data: JSON.stringify(rows) }), '正在预览…');
      if (!BO.ok(preview)) {
        BO.notify(BO.failureText(preview, '预览失败'), 'danger');
        return;
      }
      state.preview = preview.rows || [];
      showPreview(preview);
    } catch (err) {
      BO.notify(err.message, 'danger');
    }
  });

  function showProgress(p) {
    if (!p || p.total == null) return;
    const percent = p.total ? Math.round((100 * p.done) / p.total) : 100;
    $('#vt-bulk-bar').css('width', percent + '%').text(percent + '%');
    $('#vt-bulk-progress').text('已处理 ' + p.done + ' / ' + p.total + ' 行，失败 ' + p.failed + ' 行');
  }

  // The error entries name ids in row order: each takes a later row of its id than the entry
  // before it, the first the preview said fails when there is one (an id may be on several rows,
  // some applied). Its reason: the save's own when it gives one, else the one the preview gave
  // for that row, else the save's general text.
  function failedRows(rows, preview, errors) {
    let from = 0;
    return errors.map((entry) => {
      const candidates = [];
      rows.forEach((row, k) => {
        if (k >= from && text(row._id) === text(entry._id)) candidates.push(k);
      });
      const foreseenFailing = candidates.find((k) => preview[k] && !preview[k].ok);
      const i = foreseenFailing !== undefined ? foreseenFailing
        : (candidates.length ? candidates[0] : -1);
      if (i >= 0) from = i + 1;
      const foreseen = i >= 0 && preview[i] && !preview[i].ok ? text(preview[i].reason) : '';
      const reason = text(entry.msg) || foreseen || text(entry.err);
      return Object.assign({}, i >= 0 ? rows[i] : { _id: entry._id }, { err: reason });
    });
  }

  $('#vt-bulk-apply').on('click', async function () {
    if (!state) return;
    const verb = state.kind === 'delete' ? '删除' : '修改';
    const failing = state.preview.filter((r) => !r.ok).length;
    const applied = state.rows.length - failing;
    const dropping = state.dropping
      ? '其中 ' + state.dropping + ' 行将丢弃记录已有的字段标记（表格中未带 modifyinfo）。' : '';
    const ok = await BO.confirm('确定按预览' + verb + '吗？将' + verb + ' ' + applied + ' 条信息，' +
      '预览显示 ' + failing + ' 行将失败（不会' + verb + '，可在执行后下载失败行）。' + dropping,
      { danger: true, ok: '确认执行' });
    if (!ok) return;
    const button = this;
    button.disabled = true;
    $('#vt-bulk-result').removeClass('d-none');
    $('#vt-bulk-failed').addClass('d-none');
    showProgress({ done: 0, total: state.rows.length, failed: 0 });
    // The run's own name: a run of the same operator in another tab keeps its own progress.
    const runid = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 12);
    const timer = setInterval(async () => {
      try {
        showProgress(await BO.post('/service/vt/bulk/progress', { runid: runid }));
      } catch (err) { /* the final reply still comes */ }
    }, 400);
    try {
      const reply = await BO.post(SAVE[state.kind], {
        data: JSON.stringify(state.rows), runid: runid,
      });
      clearInterval(timer);
      showProgress(await BO.post('/service/vt/bulk/progress', { runid: runid }));
      // Rows that were applied may have left steps to be retried: said whatever the other rows did.
      const waiting = BO.pendingText(reply);
      if (reply && reply.rep === true) {
        BO.told(reply, { success: '全部执行成功' });
        $('#vt-bulk-progress').append(' — 全部成功');
      } else if (reply && Array.isArray(reply.data)) {
        state.failed = failedRows(state.rows, state.preview, reply.data);
        $('#vt-bulk-progress').append(' — ' + state.failed.length + ' 行失败');
        $('#vt-bulk-failed').removeClass('d-none');
        BO.notify(state.failed.length + ' 行执行失败，可下载失败行修正后重新导入', 'warning');
        if (waiting) BO.notify(waiting, 'warning', true);
      } else {
        BO.told(reply, { failure: '执行失败' });
      }
      if (waiting) $('#vt-bulk-progress').append(' — ' + waiting);
      $('#vt-bulk-log').DataTable().ajax.reload();
    } catch (err) {
      clearInterval(timer);
      BO.notify(err.message, 'danger');
    } finally {
      button.disabled = false;
    }
  });

  $('#vt-bulk-failed').on('click', async function () {
    if (!state || !state.failed.length) return;
    const body = new URLSearchParams({
      data: JSON.stringify(state.failed),
      columns: JSON.stringify(state.columns),
    });
    const reply = await fetch('/service/vt/bulk/failedRows', {
      method: 'POST', body: body, credentials: 'same-origin',
    });
    if (!reply.ok) {
      BO.notify('下载失败', 'danger');
      return;
    }
    const url = URL.createObjectURL(await reply.blob());
    const a = document.createElement('a');
    a.href = url;
    a.download = 'failed_rows.xlsx';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  });

  BO.table('#vt-bulk-log', {
    url: '/service/vt/modifyRecord',
    ordering: false,
    columns: [
      { data: 's_backupid', defaultContent: '' },
      { data: 's_modifyuser', defaultContent: '' },
      { data: 'i_modifytime', defaultContent: '', render: (v) => BO.esc(BO.date(v, true)) },
      { data: 's_modifyreason', defaultContent: '' },
      { data: 'modifyinfo', defaultContent: '', render: (v) => BO.esc(text(v)) },
    ],
  });
})(jQuery, window.BO);
