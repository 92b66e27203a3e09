/*
 * com/entities.js: stored text may hold character references (a title saved as
 * "5&#62;3 a&#60;b"). Stored values stay as they are; pages show them decoded, and always as
 * text: decoding is done on the string here, never by handing stored text to the HTML parser.
 *
 *   BO.decode(value)      the text with its character references decoded ("" for null)
 *   BO.encodeAngles(text) "<" and ">" as "&#60;" and "&#62;", the form stored records hold them in
 */
(function (window) {
  'use strict';

  const BO = window.BO;

  const NAMED = Object.freeze({
    amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0',
  });
  const REFERENCE = /&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|([a-zA-Z]+));/g;

  function fromCode(code, whole) {
    // Outside Unicode, a surrogate or NUL: kept as written, as a browser would not make it.
    if (!(code > 0 && code <= 0x10ffff) || (code >= 0xd800 && code <= 0xdfff)) return whole;
    return String.fromCodePoint(code);
  }

  function decode(value) {
    if (value == null) return '';
    return String(value).replace(REFERENCE, (whole, dec, hex, name) => {
      if (dec !== undefined) return fromCode(parseInt(dec, 10), whole);
      if (hex !== undefined) return fromCode(parseInt(hex, 16), whole);
      return Object.prototype.hasOwnProperty.call(NAMED, name) ? NAMED[name] : whole;
    });
  }

  function encodeAngles(text) {
    return String(text).replace(/</g, '&#60;').replace(/>/g, '&#62;');
  }

  BO.decode = decode;
  BO.encodeAngles = encodeAngles;
})(window);
