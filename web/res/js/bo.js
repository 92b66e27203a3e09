/*
 * bo.js: the small script module shared by the Back office pages (window.BO).
 * Needs jQuery and the Bootstrap bundle (com/scripts.html loads all three); BO.table also needs
 * DataTables (com/datatables.html).
 *
 * Server data reaches the page as text only: everything here writes with textContent, and table
 * cells are HTML-escaped unless a column brings its own render function.
 *
 * Replies (the Reply object {"rep", "msg", "data"}, each key present only when set)
 *   BO.post(url, data)         POST; resolves with the parsed JSON (null for an empty body) or
 *                              rejects with a BO.HttpError whose message is for the operator.
 *                              data: a plain object (nested values as jQuery.param writes them),
 *                              URLSearchParams, FormData (multipart, for files) or a <form>.
 *                              A reply that ended on the login page (the session ran out)
 *                              rejects with status 401 and opens the dialog "登录已过期", which
 *                              logs in again in place (POST "/" with email and pwd, as the
 *                              login page does): the page and what was typed stay, and the
 *                              operator sends it again.
 *   BO.ok(reply)               true when reply.rep is true
 *   BO.act(url, data, opts)    the usual page action: optional confirmation, progress, POST, then
 *                              the reply's notice as BO.told shows it (com/reply.js: the steps
 *                              that wait, or the reply's msg before opts.success / opts.failure).
 *                              Resolves with the reply when rep is true, else null; never rejects.
 *                              opts: {confirm: text, danger: bool, progress: text,
 *                                     success: text, failure: text, button: element}
 *   BO.notify(text, kind, stay) a notice in the top right corner; kind: "success", "danger",
 *                              "warning" or "info" (default). Failures, and notices with stay
 *                              true, stay until closed
 * List pages (server-side paging: "draw", "start", "length", "search[value]", "order[0][column]",
 * "order[0][dir]", "columns[i][data]" as a POST form; reply "draw", "data", "recordsTotal",
 * "recordsFiltered")
 *   BO.table(target, opts)     a DataTable in server-side mode; returns the DataTables API.
 *                              opts: DataTables options plus url (required) and params (an
 *                              object, or a function returning one, of extra form fields sent
 *                              with every page). Columns without render are shown as text.
 *                              A reply with "error" (a read that failed), or a request that
 *                              failed, shows its message in the table instead of "no data".
 *                              opts.quietEmpty: a function; while it returns true, an empty
 *                              page's refusal ("rep" false, no "error") is not told as a notice
 *                              (after a change that emptied the page, which told its own)
 *   BO.listFailed(api, text)   the same for a table the page fills itself: `text` in place of
 *                              the empty table's "no data" and of its count, until the next draw
 * Confirmation and progress
 *   BO.confirm(text, opts)     Bootstrap modal; resolves true (confirmed) or false.
 *                              opts: {title, ok, cancel, danger}
 *   BO.progress(text)          shows the progress bar until done(); returns
 *                              {update(done, total, text), done()}. Several may run at once.
 *   BO.busy(promise, text)     progress while the promise runs; returns the promise
 * Form checks
 *   BO.fieldError(input, text) `text` under the field (Bootstrap's .invalid-feedback after it),
 *                              the field marked invalid and focused, until it changes; false
 *   BO.clearFieldErrors(form)  takes every such mark of the form away
 * Text
 *   BO.esc(value)              HTML-escaped text, for render functions that build markup
 *   BO.date(seconds, withTime) Unix seconds as YYYY-MM-DD (hh:mm:ss); "" for 0 or nothing
 *   BO.safeHref(href)          the link if it is relative or http(s), else "#"
 * Shell
 *   BO.loadMenu(nav)           fills the layout's menu from POST "/front/personalMenu"; runs by
 *                              itself on pages that have #bo-menu
 *   BO.pageData()              the data a template gives the page's script, from the JSON block
 *                              <script type="application/json" id="bo-page-data"> (never run:
 *                              pages carry no inline script); null when there is none
 */
(function (window, document, $) {
  'use strict';

  class HttpError extends Error {
    constructor(status, message) {
      super(message);
      this.name = 'HttpError';
      this.status = status;
    }
  }

  function statusMessage(status) {
    if (status === 404) return '请求的地址不存在（404）';
    if (status === 501) return '该功能暂未开放（501）';
    if (status >= 500) return '服务器处理出错，请稍后再试（' + status + '）';
    return '请求失败（' + status + '）';
  }

  function isPlainObject(v) {
    return v !== null && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype;
  }

  function formBody(data) {
    if (data == null) return undefined;
    if (data instanceof HTMLFormElement) {
      const fd = new FormData(data);
      for (const v of fd.values()) if (v instanceof File) return fd;
      return new URLSearchParams(fd);
    }
    if (data instanceof FormData || data instanceof URLSearchParams) return data;
    if (isPlainObject(data)) return new URLSearchParams($.param(data));
    return new URLSearchParams(String(data));
  }

  function pathOf(url) {
    return new URL(url, window.location.href).pathname;
  }

  async function post(url, data) {
    let res;
    try {
      res = await fetch(url, {
        method: 'POST',
        body: formBody(data),
        credentials: 'same-origin',
        headers: { Accept: 'application/json' },
      });
    } catch (e) {
      throw new HttpError(0, '网络连接失败，请检查网络后重试');
    }
    // The login gate answers an expired session with a redirect to the login page.
    if (res.redirected && pathOf(res.url) === '/' && pathOf(url) !== '/') {
      relogin();
      throw new HttpError(401, '登录已过期：请在弹出的窗口中重新登录，再提交一次');
    }
    if (!res.ok) {
      // A refusal may carry its own message for the operator ({"rep": false, "msg": ...}).
      let message = statusMessage(res.status);
      if ((res.headers.get('Content-Type') || '').startsWith('application/json')) {
        try {
          const reply = await res.json();
          if (reply && typeof reply.msg === 'string' && reply.msg !== '') message = reply.msg;
        } catch (e) {
          // keep the generic message
        }
      }
      throw new HttpError(res.status, message);
    }
    const text = await res.text();
    if (text.trim() === '') return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new HttpError(res.status, '服务器返回的内容无法识别');
    }
  }

  // Logging in again in place: one dialog for every request that found the session gone.
  let reloginBox = null;
  function reloginDialog() {
    if (reloginBox) return reloginBox;
    const el = document.createElement('div');
    el.className = 'modal fade';
    el.id = 'bo-relogin';
    el.tabIndex = -1;
    el.setAttribute('aria-hidden', 'true');
    el.setAttribute('aria-labelledby', 'bo-relogin-title');
    el.setAttribute('data-bs-backdrop', 'static');
    el.innerHTML =
      '<div class="modal-dialog modal-dialog-centered"><form class="modal-content" novalidate>' +
      '<div class="modal-header"><h2 class="modal-title h5" id="bo-relogin-title">登录已过期</h2>' +
      '<button type="button" class="btn-close" data-bs-dismiss="modal" aria-label="关闭"></button></div>' +
      '<div class="modal-body"><p>请重新登录。本页填写的内容都会保留，登录后再提交一次即可。</p>' +
      '<div class="alert alert-danger py-2" id="bo-relogin-error" role="alert" hidden></div>' +
      '<div class="mb-3"><label class="form-label" for="bo-relogin-email">邮箱</label>' +
      '<input class="form-control" id="bo-relogin-email" name="email" type="email" autocomplete="username"></div>' +
      '<div class="mb-3"><label class="form-label" for="bo-relogin-pwd">密码</label>' +
      '<input class="form-control" id="bo-relogin-pwd" name="pwd" type="password" autocomplete="current-password"></div>' +
      '</div><div class="modal-footer">' +
      '<button type="button" class="btn btn-outline-secondary" data-bs-dismiss="modal">取消</button>' +
      '<button type="submit" class="btn btn-primary" id="bo-relogin-submit">登录</button></div></form></div>';
    document.body.appendChild(el);
    const form = el.querySelector('form');
    const email = el.querySelector('#bo-relogin-email');
    const pwd = el.querySelector('#bo-relogin-pwd');
    const error = el.querySelector('#bo-relogin-error');
    const submit = el.querySelector('#bo-relogin-submit');
    const api = window.bootstrap.Modal.getOrCreateInstance(el);
    el.addEventListener('shown.bs.modal', () => (email.value ? pwd : email).focus());
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      error.hidden = true;
      clearFieldErrors(form);
      const address = email.value.trim();
      if (!address) return fieldError(email, '请输入邮箱');
      if (!pwd.value) return fieldError(pwd, '请输入密码');
      submit.disabled = true;
      try {
        const reply = await post('/', { email: address, pwd: pwd.value });
        pwd.value = '';
        if (reply && reply.checked === true) {
          api.hide();
          notify('已重新登录，请再提交一次', 'success');
          return;
        }
        error.textContent = '邮箱或密码错误，请重新输入。';
        error.hidden = false;
        pwd.focus();
      } catch (e) {
        error.textContent = '登录失败：' + e.message + '。';
        error.hidden = false;
      } finally {
        submit.disabled = false;
      }
    });
    reloginBox = { el, email, pwd, error, api };
    return reloginBox;
  }

  function relogin() {
    const box = reloginDialog();
    if (box.el.classList.contains('show')) return;
    // The address of the operator the page was opened for, as the layout holds it.
    const known = document.querySelector('#bo-pwd-form input[name="username"]');
    if (!box.email.value && known) box.email.value = known.value;
    box.error.hidden = true;
    box.api.show();
  }

  function ok(reply) {
    return !!reply && reply.rep === true;
  }

  // Notices.
  let toastBox = null;
  function notify(text, kind, stay) {
    kind = ['success', 'danger', 'warning', 'info'].includes(kind) ? kind : 'info';
    if (!toastBox) {
      toastBox = document.createElement('div');
      toastBox.className = 'toast-container position-fixed p-3 bo-toasts';
      document.body.appendChild(toastBox);
    }
    const toast = document.createElement('div');
    toast.className = 'toast align-items-center border-0 text-bg-' + kind;
    toast.setAttribute('role', kind === 'danger' ? 'alert' : 'status');
    toast.setAttribute('aria-atomic', 'true');
    const row = document.createElement('div');
    row.className = 'd-flex';
    const body = document.createElement('div');
    body.className = 'toast-body';
    body.textContent = String(text);
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close btn-close-white me-2 m-auto';
    close.setAttribute('data-bs-dismiss', 'toast');
    close.setAttribute('aria-label', '关闭');
    row.append(body, close);
    toast.appendChild(row);
    toastBox.appendChild(toast);
    toast.addEventListener('hidden.bs.toast', () => toast.remove());
    // Failures stay until read; other notices fade unless asked to stay.
    window.bootstrap.Toast.getOrCreateInstance(toast, {
      autohide: kind !== 'danger' && !stay,
      delay: 4000,
    }).show();
    return toast;
  }

  // Confirmation: one modal, one question at a time.
  let modal = null;
  let asking = Promise.resolve();

  function confirmModal() {
    if (modal) return modal;
    const el = document.createElement('div');
    el.className = 'modal fade';
    el.id = 'bo-confirm';
    el.tabIndex = -1;
    el.setAttribute('aria-hidden', 'true');
    el.setAttribute('aria-labelledby', 'bo-confirm-title');
    el.innerHTML =
      '<div class="modal-dialog modal-dialog-centered"><div class="modal-content">' +
      '<div class="modal-header"><h2 class="modal-title h5" id="bo-confirm-title"></h2>' +
      '<button type="button" class="btn-close" data-bs-dismiss="modal" aria-label="关闭"></button></div>' +
      '<div class="modal-body"></div>' +
      '<div class="modal-footer"><button type="button" class="btn btn-outline-secondary" data-bs-dismiss="modal"></button>' +
      '<button type="button" class="btn bo-confirm-ok"></button></div></div></div>';
    document.body.appendChild(el);
    modal = {
      el,
      title: el.querySelector('.modal-title'),
      body: el.querySelector('.modal-body'),
      cancel: el.querySelector('.modal-footer [data-bs-dismiss]'),
      ok: el.querySelector('.bo-confirm-ok'),
      api: window.bootstrap.Modal.getOrCreateInstance(el),
    };
    return modal;
  }

  function ask(text, opts) {
    const m = confirmModal();
    m.title.textContent = opts.title || '请确认';
    m.body.textContent = String(text);
    m.cancel.textContent = opts.cancel || '取消';
    m.ok.textContent = opts.ok || '确定';
    m.ok.className = 'btn bo-confirm-ok ' + (opts.danger ? 'btn-danger' : 'btn-primary');
    return new Promise((resolve) => {
      let answer = false;
      const onOk = () => {
        answer = true;
        m.api.hide();
      };
      const onShown = () => m.ok.focus();
      const onHidden = () => {
        m.ok.removeEventListener('click', onOk);
        m.el.removeEventListener('shown.bs.modal', onShown);
        m.el.removeEventListener('hidden.bs.modal', onHidden);
        resolve(answer);
      };
      m.ok.addEventListener('click', onOk);
      m.el.addEventListener('shown.bs.modal', onShown);
      m.el.addEventListener('hidden.bs.modal', onHidden);
      m.api.show();
    });
  }

  function confirm(text, opts) {
    const answer = asking.then(() => ask(text, opts || {}));
    asking = answer.catch(() => false);
    return answer;
  }

  // Progress: one bar for every running task; the latest text is shown.
  let bar = null;
  const running = new Set();

  function progressBar() {
    if (bar) return bar;
    const el = document.createElement('div');
    el.className = 'bo-progress';
    el.setAttribute('role', 'status');
    el.setAttribute('aria-live', 'polite');
    el.hidden = true;
    el.innerHTML =
      '<div class="progress" role="progressbar" aria-label="处理进度">' +
      '<div class="progress-bar progress-bar-striped progress-bar-animated"></div></div>' +
      '<span class="bo-progress-text"></span>';
    document.body.appendChild(el);
    bar = {
      el,
      track: el.querySelector('.progress'),
      fill: el.querySelector('.progress-bar'),
      text: el.querySelector('.bo-progress-text'),
    };
    return bar;
  }

  function paint() {
    const b = progressBar();
    const tasks = [...running];
    b.el.hidden = tasks.length === 0;
    if (!tasks.length) return;
    const t = tasks[tasks.length - 1];
    const known = t.total > 0;
    const pct = known ? Math.min(100, Math.round((t.done / t.total) * 100)) : 100;
    b.fill.style.width = pct + '%';
    b.fill.classList.toggle('progress-bar-animated', !known || pct < 100);
    if (known) {
      b.track.setAttribute('aria-valuenow', String(pct));
      b.track.setAttribute('aria-valuemin', '0');
      b.track.setAttribute('aria-valuemax', '100');
    } else {
      b.track.removeAttribute('aria-valuenow');
    }
    b.text.textContent = known ? t.text + '（' + t.done + '/' + t.total + '）' : t.text;
  }

  function progress(text) {
    const task = { text: text || '正在处理…', done: 0, total: 0 };
    running.add(task);
    paint();
    return {
      update(done, total, newText) {
        task.done = Number(done) || 0;
        task.total = Number(total) || 0;
        if (newText) task.text = newText;
        paint();
      },
      done() {
        running.delete(task);
        paint();
      },
    };
  }

  function busy(promise, text) {
    const p = progress(text);
    return Promise.resolve(promise).finally(() => p.done());
  }

  async function act(url, data, opts) {
    opts = opts || {};
    if (opts.confirm && !(await confirm(opts.confirm, { danger: !!opts.danger }))) return null;
    const p = progress(opts.progress);
    if (opts.button) opts.button.disabled = true;
    try {
      const reply = await post(url, data);
      return window.BO.told(reply, opts) ? reply : null;
    } catch (e) {
      notify(e.message, 'danger');
      return null;
    } finally {
      p.done();
      if (opts.button) opts.button.disabled = false;
    }
  }

  // Form checks: the message under the field, as the other forms show theirs.
  function clearField(input) {
    input.classList.remove('is-invalid');
    input.removeAttribute('aria-invalid');
  }

  function fieldError(input, text) {
    let box = input.nextElementSibling;
    if (!box || !box.classList.contains('invalid-feedback')) {
      box = document.createElement('div');
      box.className = 'invalid-feedback';
      box.id = (input.id || 'bo-field') + '-feedback';
      input.after(box);
    }
    box.textContent = String(text);
    input.classList.add('is-invalid');
    input.setAttribute('aria-invalid', 'true');
    if (box.id) {
      const described = (input.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
      if (!described.includes(box.id)) input.setAttribute('aria-describedby', described.concat(box.id).join(' '));
    }
    const clear = () => {
      clearField(input);
      input.removeEventListener('input', clear);
      input.removeEventListener('change', clear);
    };
    input.addEventListener('input', clear);
    input.addEventListener('change', clear);
    input.focus();
    return false;
  }

  function clearFieldErrors(form) {
    form.querySelectorAll('.is-invalid').forEach(clearField);
  }

  // Text helpers.
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(value) {
    return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => ESC[c]);
  }

  function pad(n) {
    return String(n).padStart(2, '0');
  }
  function date(seconds, withTime) {
    const n = Number(seconds);
    if (!n) return '';
    const d = new Date(n * 1000);
    const day = d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
    return withTime ? day + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) : day;
  }

  function safeHref(href) {
    const h = href == null ? '' : String(href).trim();
    if (h === '') return '#';
    // Anything with a scheme other than http(s) (javascript:, data:, ...) is refused.
    const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(h.replace(/[\u0000-\u0020]/g, ''));
    if (scheme && !/^https?$/i.test(scheme[1])) return '#';
    return h;
  }

  // Stored HTML bodies come from anywhere: shown in a frame (with sandbox="" on the page), the
  // document runs no scripts, sends no forms and loads nothing but images and styles.
  const FRAME_HEAD = '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; ' +
    'img-src http: https: data:; style-src \'unsafe-inline\' http: https:">' +
    '</head><body>';
  function showHtml(frame, html) {
    frame.srcdoc = FRAME_HEAD + (html == null ? '' : String(html)) + '</body></html>';
  }

  // Editing a stored value in a form: an input for the kind of the value, and the value read
  // back in that kind, so that a number stays a number and a list stays a list.
  function fieldKind(value) {
    if (typeof value === 'string') return 'text';
    if (typeof value === 'number') return 'number';
    if (typeof value === 'boolean') return 'bool';
    return 'json';
  }

  // opts: id (of the input), rows (of a text area), indent (of JSON text).
  function fieldInput(name, kind, value, opts) {
    const o = opts || {};
    let $input;
    if (kind === 'bool') {
      $input = $('<select class="form-select form-select-sm">').append(
        $('<option>').val('true').text('true'), $('<option>').val('false').text('false'));
      $input.val(String(value));
    } else if (kind === 'json' || (kind === 'text' && value.length > 80)) {
      $input = $('<textarea class="form-control form-control-sm">').attr('rows', o.rows || 3)
        .val(kind === 'json' ? JSON.stringify(value, null, o.indent) : value);
      if (kind === 'json') $input.addClass('font-monospace');
    } else {
      $input = $('<input class="form-control form-control-sm" autocomplete="off">').val(String(value));
    }
    if (o.id) $input.attr('id', o.id);
    return $input.attr('data-field', name);
  }

  // {value} or {error: a message naming the field}.
  function fieldValue(name, kind, $input) {
    const text = $input.val();
    switch (kind) {
      case 'text':
        return { value: text };
      case 'bool':
        return { value: text === 'true' };
      case 'number': {
        const t = $.trim(text);
        const n = Number(t);
        if (t === '' || !isFinite(n)) return { error: name + ' 应为数字' };
        return { value: n };
      }
      default:
        try {
          return { value: JSON.parse(text) };
        } catch (e) {
          return { error: name + ' 不是有效的 JSON' };
        }
    }
  }

  // List pages.
  const TABLE_LANGUAGE = {
    processing: '加载中…',
    loadingRecords: '加载中…',
    emptyTable: '没有数据',
    zeroRecords: '没有符合条件的记录',
    info: '第 _START_ 至 _END_ 条，共 _TOTAL_ 条',
    infoEmpty: '共 0 条',
    infoFiltered: '',
    lengthMenu: '每页 _MENU_ 条',
    search: '搜索：',
    paginate: { first: '首页', last: '末页', next: '下一页', previous: '上一页' },
    aria: { orderable: '点击排序', orderableReverse: '点击倒序' },
  };

  function textColumn(column) {
    if (column.render !== undefined || column.data === null) return column;
    return Object.assign({}, column, {
      // Stored text is shown decoded (com/entities.js), and escaped: as text, never markup.
      render: (value, type) => (type === 'display' ? esc(window.BO.decode(value)) : value),
    });
  }

  function table(target, opts) {
    const { url, params, quietEmpty, ...options } = opts;
    const extra = () => (typeof params === 'function' ? params() : params) || {};
    const columns = (options.columns || []).map(textColumn);
    // Why the latest page could not be read: shown in place of the empty table's "no data" and
    // of the count, so that a failed read never looks like a list without records.
    let failure = '';
    const api = new window.DataTable(target, Object.assign(
      {
        processing: true,
        searchDelay: 500,
        pageLength: 20,
        lengthMenu: [10, 20, 50, 100],
        autoWidth: false,
        language: TABLE_LANGUAGE,
      },
      options,
      {
        serverSide: true,
        columns,
        ajax(data, callback) {
          const empty = { draw: data.draw, data: [], recordsTotal: 0, recordsFiltered: 0 };
          post(url, Object.assign({}, extra(), data)).then(
            (reply) => {
              failure = '';
              if (!reply) return callback(empty);
              // "error" is a read that failed; a refusal without it (an empty page) stays a
              // notice beside an empty table.
              if (reply.error) {
                failure = String(reply.error);
                notify(failure, 'danger');
                return callback(empty);
              }
              if (reply.rep === false && reply.msg && !(quietEmpty && quietEmpty())) {
                notify(reply.msg, 'danger');
              }
              callback({
                draw: reply.draw != null ? reply.draw : data.draw,
                data: Array.isArray(reply.data) ? reply.data : [],
                recordsTotal: Number(reply.recordsTotal) || 0,
                recordsFiltered: Number(reply.recordsFiltered) || 0,
              });
            },
            (e) => {
              failure = e.message;
              notify(e.message, 'danger');
              callback(empty);
            },
          );
        },
      },
    ));
    api.on('draw', () => {
      if (failure) listFailed(api, failure);
    });
    return api;
  }

  // Shows `text` in the empty table of `api` (a DataTables API drawn empty) and in place of its
  // count, until the next draw.
  function listFailed(api, text) {
    const box = api.table().container();
    for (const cell of box.querySelectorAll('tbody td.dt-empty')) {
      cell.textContent = text;
      cell.classList.add('text-danger');
      cell.setAttribute('role', 'alert');
    }
    for (const info of box.querySelectorAll('.dt-info')) info.textContent = '读取失败';
  }

  // The layout's two-level menu.
  function menuEntries(group) {
    // "secondmenu" is keyed "1", "2", ... in stored order; its JSON lists them in text order
    // ("1", "10", "2"), so the order is taken from the numbers.
    const second = group && group.secondmenu;
    if (!second || typeof second !== 'object') return [];
    return Object.keys(second)
      .filter((k) => /^\d+$/.test(k))
      .sort((a, b) => Number(a) - Number(b))
      .map((k) => second[k])
      .filter((e) => e && typeof e === 'object');
  }

  function iconOf(css) {
    const icon = document.createElement('span');
    icon.className = 'bo-menu-icon';
    icon.setAttribute('aria-hidden', 'true');
    for (const c of String(css || '').split(/\s+/)) {
      if (/^[\w-]+$/.test(c)) icon.classList.add(c);
    }
    return icon;
  }

  function link(entry, className) {
    const a = document.createElement('a');
    a.className = className;
    a.href = safeHref(entry.s_href);
    const label = document.createElement('span');
    label.textContent = entry.s_name == null ? '' : String(entry.s_name);
    a.append(iconOf(entry.s_css), label);
    if (a.getAttribute('href') !== '#' && samePage(a.href)) {
      a.classList.add('active');
      a.setAttribute('aria-current', 'page');
    }
    return a;
  }

  // An entry whose link names a query is the current page only with that query.
  function samePage(href) {
    const here = window.location;
    const u = new URL(href, here.href);
    const trim = (p) => p.replace(/\/+$/, '') || '/';
    return u.origin === here.origin && trim(u.pathname) === trim(here.pathname) &&
      (u.search === '' || u.search === here.search);
  }

  function note(nav, text, retry) {
    nav.replaceChildren();
    const p = document.createElement('p');
    p.className = 'bo-menu-note';
    p.textContent = text;
    nav.appendChild(p);
    if (retry) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn btn-sm btn-outline-secondary';
      b.textContent = '重新加载';
      b.addEventListener('click', () => loadMenu(nav));
      nav.appendChild(b);
    }
  }

  function buildMenu(nav, groups) {
    const list = document.createElement('ul');
    list.className = 'bo-menu-list list-unstyled';
    groups.forEach((group, i) => {
      if (!group || typeof group !== 'object') return;
      const item = document.createElement('li');
      item.className = 'bo-menu-group';
      const entries = menuEntries(group);
      if (!entries.length) {
        item.appendChild(link(group, 'bo-menu-head'));
        list.appendChild(item);
        return;
      }
      const id = 'bo-menu-' + i;
      const links = entries.map((e) => link(e, 'bo-menu-link'));
      const open = links.some((a) => a.classList.contains('active'));
      const head = document.createElement('button');
      head.type = 'button';
      head.className = 'bo-menu-head' + (open ? '' : ' collapsed');
      head.setAttribute('data-bs-toggle', 'collapse');
      head.setAttribute('data-bs-target', '#' + id);
      head.setAttribute('aria-controls', id);
      head.setAttribute('aria-expanded', String(open));
      const label = document.createElement('span');
      label.textContent = group.s_name == null ? '' : String(group.s_name);
      head.append(iconOf(group.s_css), label);
      const sub = document.createElement('ul');
      sub.className = 'bo-menu-sub list-unstyled collapse' + (open ? ' show' : '');
      sub.id = id;
      for (const a of links) {
        const li = document.createElement('li');
        li.appendChild(a);
        sub.appendChild(li);
      }
      item.append(head, sub);
      list.appendChild(item);
    });
    nav.replaceChildren(list);
  }

  async function loadMenu(nav) {
    nav.setAttribute('aria-busy', 'true');
    try {
      const reply = await post('/front/personalMenu');
      const groups = reply && Array.isArray(reply.data) ? reply.data : [];
      if (groups.length) buildMenu(nav, groups);
      else note(nav, '暂无可用菜单，请联系管理员或重新登录。', false);
    } catch (e) {
      note(nav, '菜单加载失败：' + e.message, true);
    } finally {
      nav.removeAttribute('aria-busy');
      nav.dataset.loaded = 'true';
    }
  }

  function pageData() {
    const block = document.getElementById('bo-page-data');
    if (!block) return null;
    try {
      return JSON.parse(block.textContent);
    } catch (e) {
      return null;
    }
  }

  window.BO = {
    HttpError,
    post,
    ok,
    act,
    notify,
    table,
    listFailed,
    confirm,
    progress,
    busy,
    esc,
    date,
    safeHref,
    showHtml,
    fieldKind,
    fieldInput,
    fieldValue,
    fieldError,
    clearFieldErrors,
    loadMenu,
    pageData,
  };

  $(() => {
    const nav = document.getElementById('bo-menu');
    if (nav) loadMenu(nav);
  });
})(window, document, window.jQuery);
