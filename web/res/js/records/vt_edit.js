// The record edit page: every field editable, the changed ones marked and sent with a reason.
(function ($, BO, page) {
  'use strict';

  var data = page.data && typeof page.data === 'object' ? page.data : {};
  // Kept by the server on every save; shown, never sent.
  var SYSTEM = { modifyinfo: true, modifytime: true };
  var TIMES = { publishtime: true, bidopentime: true, comeintime: true, modifytime: true };
  // Text fields show the stored text decoded (com/entities.js); a changed one is sent with "<" and
  // ">" as stored records hold them, so that the save stores it in that form.
  var fields = []; // {name, kind, $input, shown}
  var bodies = []; // {name, $input, original}

  function inputFor(name, kind, value) {
    var id = 'vt-f-' + name.replace(/[^A-Za-z0-9_-]/g, '_');
    return BO.fieldInput(name, kind, value, { id: id, rows: 3, indent: 1 }).attr('name', name);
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
    return BO.fieldValue(f.name, f.kind, f.$input);
  }

  function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  function markChanged() {
    fields.forEach(function (f) {
      var r = read(f);
      f.$input.toggleClass('vt-changed', !!r.error || !same(r.value, f.shown));
    });
    bodies.forEach(function (b) {
      b.$input.toggleClass('vt-changed', b.$input.val() !== b.original);
    });
  }

  var names = Object.keys(data).sort();
  if (!names.length) $('#vt-missing').removeClass('d-none');
  names.forEach(function (name) {
    var value = data[name];
    var kind = BO.fieldKind(value);
    var shown = kind === 'text' ? BO.decode(value) : value;
    var made = fieldBox(name, kind, shown);
    $('#vt-fields').append(made.box);
    if (!SYSTEM[name]) fields.push({ name: name, kind: kind, $input: made.input, shown: shown });
  });
  $('.vt-text').each(function () {
    var $input = $(this);
    bodies.push({ name: $input.data('field'), $input: $input, original: $input.val() });
  });
  $('#vt-form').on('input change', 'input, textarea, select', markChanged);

  $('.vt-preview-btn').on('click', function () {
    var frame = $($(this).data('target'));
    frame.removeClass('d-none');
    BO.showHtml(frame[0], $($(this).data('source')).val());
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
      if (!same(r.value, fields[i].shown)) {
        changes[fields[i].name] = fields[i].kind === 'text' ? BO.encodeAngles(r.value) : r.value;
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
        if (f.name in changes) f.shown = read(f).value;
      });
      bodies.forEach(function (b) { b.original = b.$input.val(); });
      $('#vt-missing').addClass('d-none');
      $('#vt-reason').val('');
      markChanged();
    });
  });
})(jQuery, window.BO, window.BO.pageData() || {});
