'use strict';
// A small MessagePack codec that keeps the wire type of every value, so that tests can
// tell an int from a float32 or a float64, and a JSON notation for such values.
//
// Decoded values: integers as Number (BigInt outside the safe range), floats as Float32 /
// Float64 objects, bin as Buffer, str as string, nil as null, maps as Map when a key is
// not a string, else as plain objects; ext as Ext.
//
// JSON notation (what the driver scripts print and accept):
//   integer            5, -3, {"$int": "18446744073709551615"} outside the safe range
//   float32 / float64  {"$float32": 1.5}, {"$float64": 2}; non-finite as "NaN", "Infinity", "-Infinity"
//   bin                {"$bin": "00ff"}          (hex)
//   map, non-str keys  {"$map": [[key, value], ...]}
//   ext                {"$ext": [type, "hex"]}
//   str, bool, nil, array, map: as in JSON
// On input a plain JSON number that is not an integer is a float64.

class Float32 { constructor(v) { this.value = Number(v); } }
class Float64 { constructor(v) { this.value = Number(v); } }
class Ext { constructor(type, data) { this.type = type; this.data = Buffer.from(data); } }

class DecodeError extends Error {}

function decode(input) {
  const buf = Buffer.isBuffer(input) ? input : Buffer.from(input instanceof ArrayBuffer ? new Uint8Array(input) : input);
  let pos = 0;
  const need = (n) => {
    if (pos + n > buf.length) throw new DecodeError(`truncated at ${pos}`);
  };
  const bytes = (n) => { need(n); const b = buf.subarray(pos, pos + n); pos += n; return b; };
  const int64 = (signed) => {
    need(8);
    const v = signed ? buf.readBigInt64BE(pos) : buf.readBigUInt64BE(pos);
    pos += 8;
    return (v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER)) ? Number(v) : v;
  };
  const array = (n) => { const a = []; for (let i = 0; i < n; i++) a.push(value()); return a; };
  const map = (n) => {
    const entries = [];
    for (let i = 0; i < n; i++) { const k = value(); entries.push([k, value()]); }
    if (entries.every(([k]) => typeof k === 'string')) {
      const o = Object.create(null);  // no prototype: a "__proto__" key stays a key
      for (const [k, v] of entries) o[k] = v;
      return o;
    }
    return new Map(entries);
  };
  function value() {
    need(1);
    const b = buf[pos++];
    if (b <= 0x7f) return b;
    if (b >= 0xe0) return b - 0x100;
    if ((b & 0xf0) === 0x80) return map(b & 0x0f);
    if ((b & 0xf0) === 0x90) return array(b & 0x0f);
    if ((b & 0xe0) === 0xa0) return bytes(b & 0x1f).toString('utf8');
    let n;
    switch (b) {
      case 0xc0: return null;
      case 0xc2: return false;
      case 0xc3: return true;
      case 0xc4: need(1); n = buf.readUInt8(pos); pos += 1; return Buffer.from(bytes(n));
      case 0xc5: need(2); n = buf.readUInt16BE(pos); pos += 2; return Buffer.from(bytes(n));
      case 0xc6: need(4); n = buf.readUInt32BE(pos); pos += 4; return Buffer.from(bytes(n));
      case 0xc7: need(2); n = buf.readUInt8(pos); pos += 1; return ext(n);
      case 0xc8: need(3); n = buf.readUInt16BE(pos); pos += 2; return ext(n);
      case 0xc9: need(5); n = buf.readUInt32BE(pos); pos += 4; return ext(n);
      case 0xca: need(4); pos += 4; return new Float32(buf.readFloatBE(pos - 4));
      case 0xcb: need(8); pos += 8; return new Float64(buf.readDoubleBE(pos - 8));
      case 0xcc: need(1); pos += 1; return buf.readUInt8(pos - 1);
      case 0xcd: need(2); pos += 2; return buf.readUInt16BE(pos - 2);
      case 0xce: need(4); pos += 4; return buf.readUInt32BE(pos - 4);
      case 0xcf: return int64(false);
      case 0xd0: need(1); pos += 1; return buf.readInt8(pos - 1);
      case 0xd1: need(2); pos += 2; return buf.readInt16BE(pos - 2);
      case 0xd2: need(4); pos += 4; return buf.readInt32BE(pos - 4);
      case 0xd3: return int64(true);
      case 0xd4: return ext(1);
      case 0xd5: return ext(2);
      case 0xd6: return ext(4);
      case 0xd7: return ext(8);
      case 0xd8: return ext(16);
      case 0xd9: need(1); n = buf.readUInt8(pos); pos += 1; return bytes(n).toString('utf8');
      case 0xda: need(2); n = buf.readUInt16BE(pos); pos += 2; return bytes(n).toString('utf8');
      case 0xdb: need(4); n = buf.readUInt32BE(pos); pos += 4; return bytes(n).toString('utf8');
      case 0xdc: need(2); n = buf.readUInt16BE(pos); pos += 2; return array(n);
      case 0xdd: need(4); n = buf.readUInt32BE(pos); pos += 4; return array(n);
      case 0xde: need(2); n = buf.readUInt16BE(pos); pos += 2; return map(n);
      case 0xdf: need(4); n = buf.readUInt32BE(pos); pos += 4; return map(n);
      default: throw new DecodeError(`byte 0x${b.toString(16)} is not a MessagePack type`);
    }
  }
  function ext(n) {  // type byte, then n data bytes
    need(1);
    const type = buf.readInt8(pos); pos += 1;
    return new Ext(type, bytes(n));
  }
  const v = value();
  if (pos !== buf.length) throw new DecodeError(`${buf.length - pos} bytes after the value`);
  return v;
}

function encode(v) {
  const parts = [];
  const head = (b, size, write) => { const x = Buffer.alloc(1 + size); x[0] = b; if (size) write(x); parts.push(x); };
  function int(n) {
    if (typeof n === 'bigint') {
      if (n >= 0n) head(0xcf, 8, (x) => x.writeBigUInt64BE(n, 1));
      else head(0xd3, 8, (x) => x.writeBigInt64BE(n, 1));
      return;
    }
    if (n >= 0) {
      if (n <= 0x7f) head(n, 0);
      else if (n <= 0xff) head(0xcc, 1, (x) => x.writeUInt8(n, 1));
      else if (n <= 0xffff) head(0xcd, 2, (x) => x.writeUInt16BE(n, 1));
      else if (n <= 0xffffffff) head(0xce, 4, (x) => x.writeUInt32BE(n, 1));
      else head(0xcf, 8, (x) => x.writeBigUInt64BE(BigInt(n), 1));
    } else {
      if (n >= -32) head(n + 0x100, 0);
      else if (n >= -0x80) head(0xd0, 1, (x) => x.writeInt8(n, 1));
      else if (n >= -0x8000) head(0xd1, 2, (x) => x.writeInt16BE(n, 1));
      else if (n >= -0x80000000) head(0xd2, 4, (x) => x.writeInt32BE(n, 1));
      else head(0xd3, 8, (x) => x.writeBigInt64BE(BigInt(n), 1));
    }
  }
  function sized(len, small, fix, codes) {
    if (small !== null && len <= small) return head(fix + len, 0);
    if (codes[0] && len <= 0xff) return head(codes[0], 1, (x) => x.writeUInt8(len, 1));
    if (len <= 0xffff) return head(codes[1], 2, (x) => x.writeUInt16BE(len, 1));
    head(codes[2], 4, (x) => x.writeUInt32BE(len, 1));
  }
  function value(x) {
    if (x === null || x === undefined) return head(0xc0, 0);
    if (x === true) return head(0xc3, 0);
    if (x === false) return head(0xc2, 0);
    if (typeof x === 'bigint') return int(x);
    if (typeof x === 'number') {
      if (Number.isSafeInteger(x)) return int(x);
      return head(0xcb, 8, (b) => b.writeDoubleBE(x, 1));
    }
    if (x instanceof Float32) return head(0xca, 4, (b) => b.writeFloatBE(x.value, 1));
    if (x instanceof Float64) return head(0xcb, 8, (b) => b.writeDoubleBE(x.value, 1));
    if (typeof x === 'string') {
      const s = Buffer.from(x, 'utf8');
      sized(s.length, 31, 0xa0, [0xd9, 0xda, 0xdb]);
      return parts.push(s);
    }
    if (x instanceof Uint8Array) {
      sized(x.length, null, 0, [0xc4, 0xc5, 0xc6]);
      return parts.push(Buffer.from(x));
    }
    if (x instanceof Ext) {
      const fixed = { 1: 0xd4, 2: 0xd5, 4: 0xd6, 8: 0xd7, 16: 0xd8 }[x.data.length];
      if (fixed) head(fixed, 0); else sized(x.data.length, null, 0, [0xc7, 0xc8, 0xc9]);
      parts.push(Buffer.from([x.type & 0xff]), x.data);
      return;
    }
    if (Array.isArray(x)) {
      sized(x.length, 15, 0x90, [0, 0xdc, 0xdd]);
      return x.forEach(value);
    }
    const entries = x instanceof Map ? [...x.entries()] : Object.entries(x);
    sized(entries.length, 15, 0x80, [0, 0xde, 0xdf]);
    for (const [k, e] of entries) { value(k); value(e); }
  }
  value(v);
  return Buffer.concat(parts);
}

// Own enumerable property, also for the key "__proto__".
function setKey(o, k, v) {
  Object.defineProperty(o, k, { value: v, enumerable: true, writable: true, configurable: true });
}

function floatToJson(v) {
  return Number.isFinite(v) ? v : String(v);
}

// Decoded value -> JSON notation. Plain numbers from another decoder (no wire type
// known) print as integers when integral, else as float64.
function toJson(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return { $int: v.toString() };
  if (typeof v === 'number') return Number.isInteger(v) ? v : { $float64: floatToJson(v) };
  if (v instanceof Float32) return { $float32: floatToJson(v.value) };
  if (v instanceof Float64) return { $float64: floatToJson(v.value) };
  if (v instanceof Ext) return { $ext: [v.type, v.data.toString('hex')] };
  if (v instanceof Uint8Array) return { $bin: Buffer.from(v).toString('hex') };
  if (v instanceof ArrayBuffer) return { $bin: Buffer.from(v).toString('hex') };
  if (Array.isArray(v)) return v.map(toJson);
  if (v instanceof Map) return { $map: [...v.entries()].map(([k, e]) => [toJson(k), toJson(e)]) };
  if (typeof v === 'object') {
    const o = {};
    for (const [k, e] of Object.entries(v)) setKey(o, k, toJson(e));
    return o;
  }
  return v;
}

// JSON notation -> value for encode().
function fromJson(v) {
  if (Array.isArray(v)) return v.map(fromJson);
  if (v === null || typeof v !== 'object') return v;
  const keys = Object.keys(v);
  if (keys.length === 1 && keys[0].startsWith('$')) {
    const x = v[keys[0]];
    switch (keys[0]) {
      case '$int': return BigInt(x);
      case '$float32': return new Float32(x);
      case '$float64': return new Float64(x);
      case '$bin': return Buffer.from(x, 'hex');
      case '$ext': return new Ext(x[0], Buffer.from(x[1], 'hex'));
      case '$map': return new Map(x.map(([k, e]) => [fromJson(k), fromJson(e)]));
      default: break;
    }
  }
  const o = {};
  for (const [k, e] of Object.entries(v)) setKey(o, k, fromJson(e));
  return o;
}

// Whether a value holds anything that a JSON-minded encoder would change (explicit
// float types, BigInt, Map, Ext).
function needsExactEncoding(v) {
  if (v instanceof Float32 || v instanceof Float64 || v instanceof Ext || v instanceof Map) return true;
  if (typeof v === 'bigint') return true;
  if (v instanceof Uint8Array || v === null || typeof v !== 'object') return false;
  return Object.values(v).some(needsExactEncoding);
}

module.exports = { Float32, Float64, Ext, DecodeError, decode, encode, toJson, fromJson, needsExactEncoding };
