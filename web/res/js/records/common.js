// Small helpers of the record maintenance pages.
(function (window, $) {
  'use strict';

  // POSTs a form and gives the Reply object ({rep, msg, data}); an empty or non-JSON answer
  // (the action stopped, or the session ended and the gate sent the login page) is a failure.
  function post(url, form) {
    return $.ajax({ url: url, method: 'POST', data: form, dataType: 'text' }).then(
      function (text) {
        if (!text) return { rep: false, msg: '服务器未返回结果' };
        try {
          return JSON.parse(text);
        } catch (e) {
          return { rep: false, msg: '登录已失效，请重新登录' };
        }
      },
      function (xhr) {
        return $.Deferred().resolve({ rep: false, msg: '请求失败（' + xhr.status + '）' }).promise();
      });
  }

  // Only web addresses become links: a crawled value may hold any scheme.
  function safeUrl(text) {
    if (typeof text !== 'string') return null;
    try {
      var u = new URL(text, window.location.href);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch (e) {
      return null;
    }
  }

  function link(text) {
    var url = safeUrl(text);
    if (!url) return $('<span>').text(text == null ? '' : String(text));
    return $('<a target="_blank" rel="noopener noreferrer">').attr('href', url).text(text);
  }

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // Unix seconds as local YYYY-MM-DD hh:mm:ss; "" for what is no number.
  function formatTime(seconds) {
    var n = Number(seconds);
    if (seconds === null || seconds === '' || !isFinite(n) || n === 0) return '';
    var d = new Date(n * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function showMsg($el, ok, text) {
    $el.removeClass('d-none alert-success alert-danger alert-info')
      .addClass(ok === null ? 'alert-info' : ok ? 'alert-success' : 'alert-danger')
      .text(text);
  }

  window.VtRecords = { post: post, safeUrl: safeUrl, link: link, formatTime: formatTime,
    showMsg: showMsg };
})(window, jQuery);
