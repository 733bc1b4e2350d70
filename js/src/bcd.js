// Packed binary-coded decimal: two decimal digits a byte, tens digit in the high nibble, most
// significant byte first.
'use strict';

// Buffer is looked up at call time: this module is loaded before the buffer module.
function newBuffer(size) {
  return require('buffer').Buffer.alloc(size);
}

// Writes the digits of n into out from its last byte backwards; leading bytes stay zero and digits
// that do not fit are cut off at the front.
function fill(out, n) {
  for (let i = out.length - 1; i >= 0; i--) {
    out[i] = ((Math.floor(n / 10) % 10) << 4) | (n % 10);
    n = Math.floor(n / 100);
  }
  return out;
}

function pairs(n) {
  let count = 0;
  while (n > 0) {
    count++;
    n = Math.floor(n / 100);
  }
  return count;
}

// encode(num[, length]): num as an unsigned 32-bit integer; length a byte count or a Buffer to fill.
function encode(num, length) {
  const n = num >>> 0;
  if (length !== undefined && length !== null && typeof length === 'object' && typeof length.length === 'number') {
    return fill(length, n);
  }
  const size = length === undefined || length === null ? pairs(n) : Math.max(0, Math.floor(Number(length)) || 0);
  return fill(newBuffer(size), n);
}

function decode(buf) {
  let n = 0;
  for (let i = 0; i < buf.length; i++) {
    const hi = buf[i] >> 4;
    const lo = buf[i] & 0x0f;
    if (hi > 9 || lo > 9) throw new Error('wrong buffer');
    n = n * 100 + hi * 10 + lo;
  }
  return n;
}

module.exports = { encode, decode };
