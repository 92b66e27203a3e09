/*
 * accounts.js: what the user, menu and role pages share (window.BOAccounts). Needs bo.js and
 * DataTables.
 *
 *   BOAccounts.listTable(table, url, params, columns)  a DataTable of the records that a POST to
 *       url answers under "data" (all at once; paged and searched in the page). Columns without
 *       render show their value as text. Returns {dt, reload()}; reload() fetches again.
 *   BOAccounts.buttons(list)      a column of row buttons: [{act, label, cls}]
 *   BOAccounts.onRow(table, dt, handlers)  handlers[act](row, button) when a row button is clicked
 *   BOAccounts.formModal(modal)   the modal form of a page: open(values, title), close(),
 *       error(text) (a reply's, above the buttons), fieldError(name, text) (a field's check,
 *       under the field; returns false), values(), form; the form's submit runs onSubmit (set by
 *       the page) with the marks of the last checks taken away
 *   BOAccounts.save(url, values, modal, done)  posts a form; "rep" true closes the modal and
 *       calls done(), anything else shows the reply's msg (or a general text) in the modal
 */
(function (window, document, $) {
  'use strict';
  const BO = window.BO;

  const LANGUAGE = {
    emptyTable: '没有数据',
    zeroRecords: '没有符合条件的记录',
    info: '第 _START_ 至 _END_ 条，共 _TOTAL_ 条',
    infoEmpty: '共 0 条',
    infoFiltered: '（共 _MAX_ 条）',
    lengthMenu: '每页 _MENU_ 条',
    search: '搜索：',
    paginate: { first: '首页', last: '末页', next: '下一页', previous: '上一页' },
  };

  function textColumn(column) {
    if (column.render !== undefined || column.data === null) return column;
    return Object.assign({ defaultContent: '' }, column, {
      // Stored names are shown decoded (com/entities.js), as text.
      render: (value, type) => (type === 'display' ? BO.esc(BO.decode(value)) : value),
    });
  }

  function failureText(e) {
    if (e && e.status === 403) return '没有权限执行此操作（403），请联系管理员。';
    return (e && e.message) || '操作失败';
  }

  function listTable(table, url, params, columns) {
    const dt = new window.DataTable(table, {
      data: [],
      columns: columns.map(textColumn),
      language: LANGUAGE,
      pageLength: 20,
      lengthMenu: [10, 20, 50, 100],
      autoWidth: false,
      order: [],
    });
    async function reload() {
      try {
        const reply = await BO.busy(BO.post(url, typeof params === 'function' ? params() : params),
          '加载中…');
        // A list the store could not read is told, never shown as an empty table.
        if (reply && reply.rep === false) throw new Error(reply.msg || '读取失败');
        dt.clear();
        dt.rows.add(reply && Array.isArray(reply.data) ? reply.data : []);
        dt.draw(false);
      } catch (e) {
        // Rows of an earlier read are not shown as if they were current.
        dt.clear();
        dt.draw(false);
        BO.listFailed(dt, failureText(e));
        BO.notify(failureText(e), 'danger');
      }
      table.dataset.loaded = 'true';
      return dt;
    }
    return { dt, reload };
  }

  function buttons(list) {
    return {
      data: null,
      orderable: false,
      searchable: false,
      className: 'text-nowrap',
      render: (_, type) => (type !== 'display' ? '' : list.map((b) =>
        '<button type="button" class="btn btn-sm ' + BO.esc(b.cls || 'btn-outline-primary') +
        ' me-1" data-act="' + BO.esc(b.act) + '">' + BO.esc(b.label) + '</button>').join('')),
    };
  }

  function onRow(table, dt, handlers) {
    $(table).on('click', 'button[data-act]', function () {
      const row = dt.row($(this).closest('tr')).data();
      const handler = handlers[this.dataset.act];
      if (row && handler) handler(row, this);
    });
  }

  function formModal(modal) {
    const form = modal.querySelector('form');
    const title = modal.querySelector('.modal-title');
    const error = modal.querySelector('[role="alert"]');
    const api = window.bootstrap.Modal.getOrCreateInstance(modal);
    const self = {
      form,
      onSubmit: null,
      open(values, heading) {
        form.reset();
        typingIn = null;
        for (const [name, value] of Object.entries(values || {})) {
          const field = form.elements.namedItem(name);
          if (field) field.value = value == null ? '' : String(value);
        }
        if (heading) title.textContent = heading;
        self.error('');
        BO.clearFieldErrors(form);
        api.show();
      },
      close() {
        api.hide();
      },
      error(text) {
        error.textContent = text || '';
        error.classList.toggle('d-none', !text);
      },
      fieldError(name, text) {
        self.error('');
        return BO.fieldError(form.elements.namedItem(name), text);
      },
      values() {
        return Object.fromEntries(new FormData(form));
      },
    };
    // Once shown, focus the field the operator is already typing in, else the first one. The modal
    // takes the focus itself when its animation ends, so the field is remembered from before:
    // looking at the focus then would send the rest of the typing into another field.
    let typingIn = null;
    form.addEventListener('focusin', (event) => {
      typingIn = event.target;
    });
    modal.addEventListener('shown.bs.modal', () => {
      const field = typingIn && form.contains(typingIn) ? typingIn
        : form.querySelector('input:not([type="hidden"]), select');
      if (field) field.focus();
    });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      BO.clearFieldErrors(form);
      self.error('');
      if (self.onSubmit) self.onSubmit();
    });
    return self;
  }

  async function save(url, values, modal, done) {
    const submit = modal.form.querySelector('[type="submit"]');
    submit.disabled = true;
    try {
      const reply = await BO.post(url, values);
      if (BO.ok(reply)) {
        modal.close();
        BO.told(reply, { success: '保存成功' });
        if (done) await done();
      } else {
        modal.error(BO.failureText(reply, '保存失败，请检查后重试。'));
      }
    } catch (e) {
      modal.error(failureText(e));
    } finally {
      submit.disabled = false;
    }
  }

  window.BOAccounts = { listTable, buttons, onRow, formModal, save, failureText };
})(window, document, window.jQuery);
