/*
 * com/reply.js: what a page tells the operator of a reply, shared by every page (com/scripts.html
 * loads it after bo.js). A change that happened while some of its steps wait to be retried says
 * so, and a refusal or a failed read shows the server's own message: never "saved" for a change
 * whose steps wait, never a generic failure when the reply says why, never "no data" for a read
 * that failed.
 *
 *   BO.STEP_NAMES               the steps a reply's "pending" names, in the operator's words
 *   BO.pendingText(reply)       "已保存，以下步骤稍后重试：缓存清除、索引", or "" when none waits
 *   BO.failureText(reply, text) why a reply refused or a read failed: reply.msg, else
 *                               reply.error, else text
 *   BO.told(reply, opts)        shows the notice of a change's reply; true when the change
 *                               happened (rep true, with or without steps waiting).
 *                               opts: {success: text, failure: text}; success is shown only when
 *                               nothing waits, failure only when the reply gives no message
 *   BO.showCreated(box, reply, text)  fills `box` with `text`, the new record's id (reply.id)
 *                               and links to its lookup and edit page (reply.coll), and shows it;
 *                               a new record is not yet in the index, so the id is how to find it
 */
(function (window, document) {
  'use strict';

  const BO = window.BO;

  const STEP_NAMES = Object.freeze({
    cache: '缓存清除',
    index: '索引',
    notice: '节点通知',
    object_store: '对象存储',
    history: '修改记录',
    upload: '上传服务',
    bloom: '判重记录',
    warning: '预警标记',
  });

  const PENDING_LEAD = '已保存，以下步骤稍后重试：';
  const UNAVAILABLE = '数据库暂时不可用，请稍后再试';

  function pendingSteps(reply) {
    return reply && Array.isArray(reply.pending) ? reply.pending : [];
  }

  function pendingText(reply) {
    const steps = pendingSteps(reply);
    if (!steps.length) return '';
    // A step this page does not know yet is still named, as the server calls it.
    return PENDING_LEAD + steps.map((s) => STEP_NAMES[s] || String(s)).join('、');
  }

  function failureText(reply, text) {
    for (const key of ['msg', 'error']) {
      const value = reply && reply[key];
      if (typeof value === 'string' && value !== '') return value;
    }
    return text || UNAVAILABLE;
  }

  function told(reply, opts) {
    const o = opts || {};
    if (BO.ok(reply)) {
      const waiting = pendingText(reply);
      // Steps still to be done are news the operator must read: the notice stays.
      if (waiting) BO.notify(waiting, 'warning', true);
      else BO.notify(reply.msg || o.success || '操作成功', 'success');
      return true;
    }
    BO.notify(failureText(reply, o.failure || '操作失败'), 'danger');
    return false;
  }

  function showCreated(box, reply, text) {
    const id = reply && typeof reply.id === 'string' ? reply.id : '';
    box.replaceChildren();
    if (!id) {
      box.hidden = true;
      return;
    }
    const code = document.createElement('code');
    code.className = 'vt-created-id';
    code.textContent = id;
    const lookup = document.createElement('a');
    lookup.className = 'btn btn-sm btn-outline-primary ms-2 vt-created-lookup';
    lookup.href = '/service/vt/repair?' + new URLSearchParams({ id });
    lookup.textContent = '查询此信息';
    const edit = document.createElement('a');
    edit.className = 'btn btn-sm btn-outline-primary ms-2 vt-created-edit';
    edit.href = '/service/vt/edit?' + new URLSearchParams({ id, coll: String(reply.coll || '') });
    edit.textContent = '编辑此信息';
    box.append(text + '，ID：', code, lookup, edit);
    box.hidden = false;
  }

  Object.assign(BO, { STEP_NAMES, pendingText, failureText, told, showCreated });
})(window, document);
