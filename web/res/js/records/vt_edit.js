// The record edit page: every field editable, the changed ones marked and sent with a reason.
(function ($, BO, page) {
  'use strict';

  var data = page.data && typeof page.data === 'object' ? page.data : {};
  // Kept by the server on every save; shown, never sent.
  var SYSTEM = { modifyinfo: true, modifytime: true };
  var TIMES = { publishtime: true, bidopentime: true, comeintime: true, modifytime: true };
  var fields = []; // {name, kind, $input, original}
  var bodies = []; // {name, $input, original}

  function kindOf(value) {
    if (typeof value === 'string') return 'text';
    if (typeof value === 'number') return 'number';
    if (typeof value === 'boolean') return 'bool';
    return 'json';
  }

  function inputFor(name, kind, value) {
    var id = 'vt-f-' + name.replace(/[^A-Za-z0-9_-]/g, '_');
    var $input;
    if (kind === 'bool') {
      $input = $('<select class="form-select form-select-sm">').append(
        $('<option>').val('true').text('true'), $('<option>').val('false').text('false'));
      $input.val(String(value));
    } else if (kind === 'json' || (kind === 'text' && value.length > 80)) {
      $input = $('<textarea class="form-control form-control-sm" rows="3">')
        .val(kind === 'json' ? JSON.stringify(value, null, 1) : value);
      if (kind === 'json') $input.addClass('font-monospace');
    } else {
      $input = $('<input class="form-control form-control-sm" autocomplete="off">')
        .val(String(value));
    }
    return $input.attr({ id: id, name: name, 'data-field': name });
  }

  function fieldBox(name, kind, value) {
    var $input = inputFor(name, kind, value);
    var $box = $('<div class="col-md-6 col-xl-4">').append(
      $('<label class="form-label small mb-0">').attr('for', $input.attr('id')).text(name),
      $input);
    if (SYSTEM[name]) $input.prop('readonly', true).prop('disabled', true);
    if (TIMES[name]) {
      var $hint = $('<div class="form-text">').text(BO.date(value, true));
      $input.on('input', function () { $hint.text(BO.date($.trim($input.val()), true)); });
      $box.append($hint);
    }
    return { box: $box, input: $input };
  }

  // The value an input holds, in the kind of the stored value.
  function read(f) {
    var text = f.$input.val();
    switch (f.kind) {
      case 'text':
        return { value: text };
      case 'bool':
        return { value: text === 'true' };
      case 'number': {
        var t = $.trim(text);
        var n = Number(t);
        if (t === '' || !isFinite(n)) return { error: f.name + ' 应为数字' };
        return { value: n };
      }
      default:
        try {
          return { value: JSON.parse(text) };
        } catch (e) {
          return { error: f.name + ' 不是有效的 JSON' };
        }
    }
  }

  function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  function markChanged() {
    fields.forEach(function (f) {
      var r = read(f);
      f.$input.toggleClass('vt-changed', !!r.error || !same(r.value, f.original));
    });
    bodies.forEach(function (b) {
      b.$input.toggleClass('vt-changed', b.$input.val() !== b.original);
    });
  }

  var names = Object.keys(data).sort();
  if (!names.length) $('#vt-missing').removeClass('d-none');
  names.forEach(function (name) {
    var value = data[name];
    var kind = kindOf(value);
    var made = fieldBox(name, kind, value);
    $('#vt-fields').append(made.box);
    if (!SYSTEM[name]) fields.push({ name: name, kind: kind, $input: made.input, original: value });
  });
  $('.vt-text').each(function () {
    var $input = $(this);
    bodies.push({ name: $input.data('field'), $input: $input, original: $input.val() });
  });
  $('#vt-form').on('input change', 'input, textarea, select', markChanged);

  // Bodies are crawled HTML from anywhere: the preview runs no scripts, sends no forms and
  // loads nothing but images and styles.
  var PREVIEW_HEAD = '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; ' +
    'img-src http: https: data:; style-src \'unsafe-inline\' http: https:">' +
    '</head><body>';
  $('.vt-preview-btn').on('click', function () {
    var frame = $($(this).data('target'));
    frame.removeClass('d-none');
    frame[0].srcdoc = PREVIEW_HEAD + $($(this).data('source')).val() + '</body></html>';
  });

  $('#vt-form').on('submit', function (e) {
    e.preventDefault();
    var $reason = $('#vt-reason');
    var reason = $.trim($reason.val());
    $reason.toggleClass('is-invalid', !reason);
    if (!reason) {
      $reason.trigger('focus');
      return;
    }
    var changes = {};
    var marks = {};
    for (var i = 0; i < fields.length; i++) {
      var r = read(fields[i]);
      if (r.error) {
        BO.notify(r.error, 'danger');
        return;
      }
      if (!same(r.value, fields[i].original)) {
        changes[fields[i].name] = r.value;
        marks[fields[i].name] = true;
      }
    }
    bodies.forEach(function (b) {
      if (b.$input.val() !== b.original) {
        changes[b.name] = b.$input.val();
        marks[b.name] = true;
      }
    });
    if (!Object.keys(marks).length) {
      BO.notify('没有修改任何字段', 'warning');
      return;
    }
    BO.act('/service/vt/save', {
      id: page.id, coll: page.coll, data: JSON.stringify(changes),
      modifyinfo: JSON.stringify(marks), reasons: reason,
    }, {
      progress: '正在保存…', success: '保存成功，已通知索引并清除缓存', failure: '保存失败',
      button: document.getElementById('vt-save'),
    }).then(function (reply) {
      if (!reply) return;
      fields.forEach(function (f) {
        if (f.name in changes) f.original = changes[f.name];
      });
      bodies.forEach(function (b) { b.original = b.$input.val(); });
      $('#vt-missing').addClass('d-none');
      $('#vt-reason').val('');
      markChanged();
    });
  });
})(jQuery, window.BO, window.VT_EDIT || {});
