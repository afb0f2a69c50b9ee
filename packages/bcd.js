// Binary-coded decimal for device protocols: numbers to packed BCD bytes (two digits a byte, most
// significant first) and back. Defines the global `bcd`; under require it is the module's exports.
(function (root) {
  'use strict';

  function digitsOf(value) {
    var text = typeof value === 'string' ? value.trim() : String(value);
    if (typeof value === 'number' && (!isFinite(value) || value < 0 || Math.floor(value) !== value)) {
      throw new RangeError('bcd: not a non-negative integer: ' + value);
    }
    if (!/^[0-9]+$/.test(text)) throw new RangeError('bcd: not a non-negative integer: ' + value);
    return text;
  }

  // encode(1234) -> [0x12, 0x34]; encode(7, 2) -> [0x00, 0x07]. size: byte count, zero-padded.
  function encode(value, size) {
    var digits = digitsOf(value);
    if (digits.length % 2) digits = '0' + digits;
    if (size !== undefined) {
      if (digits.length > size * 2) throw new RangeError('bcd: ' + digits + ' needs more than ' + size + ' bytes');
      while (digits.length < size * 2) digits = '00' + digits;
    }
    var out = [];
    for (var i = 0; i < digits.length; i += 2) {
      out.push(((digits.charCodeAt(i) - 48) << 4) | (digits.charCodeAt(i + 1) - 48));
    }
    return out;
  }

  // decodeString([0x01, 0x23]) -> "0123": every byte gives two digits.
  function decodeString(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i] & 0xff, hi = b >> 4, lo = b & 0x0f;
      if (hi > 9 || lo > 9) throw new RangeError('bcd: byte 0x' + b.toString(16) + ' is not decimal');
      text += String(hi) + String(lo);
    }
    return text;
  }

  // decode([0x12, 0x34]) -> 1234.
  function decode(bytes) {
    var text = decodeString(bytes);
    return text.length ? parseInt(text, 10) : 0;
  }

  var bcd = { encode: encode, decode: decode, decodeString: decodeString };
  root.bcd = bcd;
  if (typeof module === 'object' && module) module.exports = bcd;
})(typeof globalThis !== 'undefined' ? globalThis : this);
