// The publishing form: region, type, buyer class and scope chosen from the dictionaries read at
// start-up, the body as typed; one POST of the record's fields.
(function ($, BO, dict) {
  'use strict';

  function list(value) {
    return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [];
  }

  function map(value) {
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  // Sub-scopes are stored in any shape: a list of names, or a map keyed by them.
  function subScopes(child) {
    if (Array.isArray(child)) return list(child);
    return Object.keys(map(child));
  }

  function fill($select, names) {
    $select.empty().append($('<option value="">').text('请选择'));
    names.forEach((name) => $select.append($('<option>').val(name).text(name)));
    $select.prop('disabled', names.length === 0);
  }

  const cities = map(dict.city);
  const districts = map(dict.district);
  const subTypes = map(dict.subTypeMap);
  const scopes = map(dict.scopeClass);

  fill($('#vt-area'), list(dict.province));
  fill($('#vt-city'), []);
  fill($('#vt-district'), []);
  fill($('#vt-toptype'), list(dict.topTypeArr));
  fill($('#vt-subtype'), []);
  fill($('#vt-buyerclass'), list(dict.buyerClass));
  fill($('#vt-topscopeclass'), Object.keys(scopes));
  fill($('#vt-subscopeclass'), []);

  $('#vt-area').on('change', function () {
    fill($('#vt-city'), list(cities[this.value]));
    fill($('#vt-district'), []);
  });
  $('#vt-city').on('change', function () {
    fill($('#vt-district'), list(districts[this.value]));
  });
  $('#vt-toptype').on('change', function () {
    fill($('#vt-subtype'), list(subTypes[this.value]));
  });
  $('#vt-topscopeclass').on('change', function () {
    fill($('#vt-subscopeclass'), this.value ? subScopes(scopes[this.value]) : []);
  });

  // The form reads apostrophes in data as quotation marks: send ours escaped.
  function recordJson(record) {
    return JSON.stringify(record).replace(/'/g, '\\u0027');
  }

  function seconds(localTime) {
    if (!localTime) return 0;
    const ms = new Date(localTime).getTime();
    return isFinite(ms) ? Math.floor(ms / 1000) : 0;
  }

  function required($input) {
    const empty = $.trim($input.val()) === '';
    $input.toggleClass('is-invalid', empty);
    return !empty;
  }

  $('#vt-pub').on('submit', async function (e) {
    e.preventDefault();
    const filled = [$('#vt-detail'), $('#vt-title')].map(required);
    if (filled.includes(false)) {
      $('#vt-pub .is-invalid').first().trigger('focus');
      return;
    }
    const record = {};
    $('.vt-field').each(function () {
      const name = $(this).data('field');
      // Bodies keep their blanks and line feeds; empty fields are not stored.
      const value = $(this).is('textarea') ? $(this).val() : $.trim($(this).val());
      if (value !== '') record[name] = value;
    });
    const when = seconds($('#vt-publishtime').val());
    if (when) record.publishtime = when;
    const reply = await BO.act('/service/vt/repair/pubSave', { data: recordJson(record) }, {
      progress: '正在发布…', success: '已发布，已通知索引', failure: '发布失败',
      button: document.getElementById('vt-publish'),
    });
    if (!reply) return;
    BO.showCreated(document.getElementById('vt-created'), reply, '已发布');
    this.reset();
    ['#vt-city', '#vt-district', '#vt-subtype', '#vt-subscopeclass'].forEach((s) => fill($(s), []));
  });
})(jQuery, window.BO, window.BO.pageData() || {});
