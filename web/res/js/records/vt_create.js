// The simple creation form: fields, a pasted HTML body cleaned by the server (previewed before
// saving exactly as it will be stored), a reason.
(function ($, BO) {
  'use strict';

  // The form reads apostrophes in data as quotation marks: send ours escaped.
  function recordJson(record) {
    return JSON.stringify(record).replace(/'/g, '\\u0027');
  }

  function seconds(localTime) {
    if (!localTime) return 0;
    var ms = new Date(localTime).getTime();
    return isFinite(ms) ? Math.floor(ms / 1000) : 0;
  }

  function required($input) {
    var empty = $.trim($input.val()) === '';
    $input.toggleClass('is-invalid', empty);
    return !empty;
  }

  function record() {
    var data = {};
    $('.vt-field').each(function () {
      data[$(this).data('field')] = $.trim($(this).val());
    });
    var when = seconds($('#vt-publishtime').val());
    if (when) data.publishtime = when;
    var format = $.trim($('#vt-infoformat').val());
    if (format !== '') data.infoformat = format;
    return data;
  }

  $('#vt-preview-btn').on('click', async function () {
    if (!required($('#vt-detail'))) return;
    var button = this;
    button.disabled = true;
    try {
      var reply = await BO.busy(BO.post('/service/vt/create/preview',
        { detail: $('#vt-detail').val() }), '正在清洗…');
      if (!BO.ok(reply)) {
        BO.notify((reply && reply.msg) || '清洗失败', 'danger');
        return;
      }
      $('#vt-preview-box').removeClass('d-none');
      $('#vt-preview-sha').text('s_sha ' + reply.data.s_sha);
      BO.showHtml($('#vt-preview')[0], reply.data.detail);
    } catch (err) {
      BO.notify(err.message, 'danger');
    } finally {
      button.disabled = false;
    }
  });

  $('#vt-create').on('submit', async function (e) {
    e.preventDefault();
    var filled = [$('#vt-reason'), $('#vt-detail'), $('#vt-title')].map(required);
    if (filled.indexOf(false) >= 0) {
      $('#vt-create .is-invalid').first().trigger('focus');
      return;
    }
    var detail = $('#vt-detail').val();
    var html = $('#vt-contenthtml').val();
    if (html === '' && $('#vt-same-html').prop('checked')) html = detail;
    var reply = await BO.act('/service/vt/newSave', {
      data: recordJson(record()), detail: detail, contenthtml: html,
      summary: $('#vt-summary').val(), reasons: $.trim($('#vt-reason').val()),
    }, {
      progress: '正在保存…', success: '已新增信息', failure: '保存失败',
      button: document.getElementById('vt-save'),
    });
    if (!reply) return;
    BO.showCreated(document.getElementById('vt-created'), reply, '已新增信息');
    this.reset();
    $('#vt-preview-box').addClass('d-none');
  });
})(jQuery, window.BO);
