// Checks of the monitor registry's form (window.BOAppCheck), also loaded by the tests.
(function (root) {
  'use strict';

  // "host:port" with a port of 1 to 65535; the host has no ":" of its own.
  function ipPort(text) {
    const m = /^([^:\s]+):(\d{1,5})$/.exec(String(text == null ? '' : text).trim());
    if (!m) return false;
    const port = Number(m[2]);
    return port >= 1 && port <= 65535;
  }

  // Empty (never checked) or a whole number of minutes or hours.
  function timing(text) {
    return /^(\d+[mh])?$/.test(String(text == null ? '' : text).trim());
  }

  const api = { ipPort, timing };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.BOAppCheck = api;
})(typeof window !== 'undefined' ? window : globalThis);
