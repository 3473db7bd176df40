// Value forms shared by both wires: identifiers, instants, MessagePack packing.
import { encode, decode } from '@msgpack/msgpack';
import { randomBytes } from 'node:crypto';

const HEX = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function isUuidText(s) {
  return typeof s === 'string' && HEX.test(s);
}

// Lenient parse of the accepted text forms; null when the text is no UUID.
export function parseUuidText(s) {
  if (typeof s !== 'string') return null;
  let t = s.toLowerCase();
  if (t.startsWith('urn:uuid:')) t = t.slice(9);
  else if (t.startsWith('{') && t.endsWith('}')) t = t.slice(1, -1);
  if (/^[0-9a-f]{32}$/.test(t)) {
    t = `${t.slice(0, 8)}-${t.slice(8, 12)}-${t.slice(12, 16)}-${t.slice(16, 20)}-${t.slice(20)}`;
  }
  return HEX.test(t) ? t : null;
}

export function uuidToBytes(s) {
  return Uint8Array.from(Buffer.from(s.replace(/-/g, ''), 'hex'));
}

export function bytesToUuid(b) {
  const h = Buffer.from(b).toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A UUID out of a decoded frame value: 16 bytes only, as the realtime wire carries them.
// A UUID out of a decoded frame value: 16 bytes only, as the realtime wire carries them.
export function uuidFromWire(v) {
  if (v instanceof Uint8Array && v.length === 16) return bytesToUuid(v);
  return null;
}

let lastV7 = 0n;
export function uuidV7() {
  const r = randomBytes(10);
  // Keep identifiers made within one millisecond increasing.
  let stamp = (BigInt(Date.now()) << 12n) | BigInt(((r[0] & 0x0f) << 8) | r[1]);
  if (stamp <= lastV7) stamp = lastV7 + 1n;
  lastV7 = stamp;
  const b = Buffer.alloc(16);
  b.writeUIntBE(Number(stamp >> 12n), 0, 6);
  b[6] = 0x70 | Number((stamp >> 8n) & 0x0fn);
  b[7] = Number(stamp & 0xffn);
  r.copy(b, 8, 2, 10);
  b[8] = (b[8] & 0x3f) | 0x80;
  return bytesToUuid(b);
}

// Deterministic identifiers for seeded workspaces, so runs are reproducible.
export function uuidFrom(namespace, n) {
  const b = Buffer.alloc(16);
  b.writeUInt32BE(namespace >>> 0, 0);
  b.writeUInt16BE(0, 4);
  b.writeUInt16BE(0x7000, 6);
  b.writeUInt32BE(0x80000000, 8);
  b.writeUInt32BE(n >>> 0, 12);
  return bytesToUuid(b);
}

// The service's clock: the wall clock moved by an offset that the test controls set, so that tests
// can reach edit windows, session expiry and reminders without waiting. It keeps running.
let clockOffsetMicros = 0;
let lastWallMicros = 0;

// Date.now() counts milliseconds; the microseconds come from performance.now(), which is not in
// step with it, so their sum could step back by up to a millisecond: it is kept from going back.
function wallMicros() {
  const t = Date.now() * 1000 + Math.floor((performance.now() % 1) * 1000);
  if (t > lastWallMicros) lastWallMicros = t;
  return lastWallMicros;
}

export function nowMicros() {
  return wallMicros() + clockOffsetMicros;
}

export function setClock(us) { clockOffsetMicros = us - wallMicros(); }
export function advanceClock(us) { clockOffsetMicros += us; }
export function resetClock() { clockOffsetMicros = 0; }
export function clockOffset() { return clockOffsetMicros; }

const MIN_TS = -62167219200000000;
const MAX_TS = 253402300799999999;

// RFC 3339 in UTC: whole seconds, milliseconds or microseconds, whichever is exact.
export function formatRfc3339(us) {
  const n = BigInt(us);
  let secs = n / 1000000n;
  let frac = n % 1000000n;
  if (frac < 0n) { frac += 1000000n; secs -= 1n; }
  const d = new Date(Number(secs) * 1000);
  const y = d.getUTCFullYear();
  const pad = (v, w = 2) => String(v).padStart(w, '0');
  let s = `${pad(y, 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  if (frac !== 0n) {
    s += frac % 1000n === 0n ? '.' + pad(Number(frac / 1000n), 3) : '.' + pad(Number(frac), 6);
  }
  return s + 'Z';
}

const RFC = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
export function parseRfc3339(s) {
  const m = RFC.exec(s);
  if (!m) return null;
  const [, y, mo, d, h, mi, se, fr, tz] = m;
  const ms = Date.UTC(+y, +mo - 1, +d, +h, +mi, +se);
  if (Number.isNaN(ms)) return null;
  let us = BigInt(ms) * 1000n + BigInt(Math.floor(Number('0' + (fr || '')) * 1e6 + 1e-7));
  if (tz !== 'Z' && tz !== 'z') {
    const sign = tz[0] === '-' ? -1n : 1n;
    us -= sign * (BigInt(+tz.slice(1, 3)) * 3600n + BigInt(+tz.slice(4, 6)) * 60n) * 1000000n;
  }
  return Number(us);
}

// An instant as either wire may send it: integer microseconds or RFC 3339 text.
export function timeFromAny(v) {
  if (typeof v === 'bigint') v = Number(v);
  if (typeof v === 'number' && Number.isInteger(v)) return v >= MIN_TS && v <= MAX_TS ? v : null;
  if (typeof v === 'string') return parseRfc3339(v);
  return null;
}

// Unsigned integer out of a decoded value, as a Number when exact, else a BigInt.
export function uintFrom(v) {
  if (typeof v === 'number' && Number.isInteger(v) && v >= 0) return v;
  if (typeof v === 'bigint' && v >= 0n) return v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
  return null;
}

// Integers that do not fit 32 bits must be BigInt, or the packer would write them as floats.
function prepare(v) {
  if (typeof v === 'number') {
    if (Number.isInteger(v) && (v > 0xffffffff || v < -0x80000000)) return BigInt(v);
    return v;
  }
  if (typeof v === 'bigint') {
    if (v >= -0x80000000n && v <= 0xffffffffn) return Number(v);
    return v;
  }
  if (v === null || typeof v !== 'object') return v;
  if (v instanceof Uint8Array) return v;
  if (Array.isArray(v)) return v.map(prepare);
  if (v instanceof Map) {
    const m = new Map();
    for (const [k, x] of v) m.set(k, prepare(x));
    return m;
  }
  const o = {};
  for (const k of Object.keys(v)) {
    if (v[k] !== undefined) o[k] = prepare(v[k]);
  }
  return o;
}

export function pack(value) {
  return encode(prepare(value), { useBigInt64: true, ignoreUndefined: true });
}

export function unpack(bytes) {
  return decode(bytes, { useBigInt64: true });
}

// The frame envelope with its keys in the order t, r, d; r only when non-zero.
export function packFrame(t, d, r) {
  const env = r ? { t, r, d: d ?? {} } : { t, d: d ?? {} };
  return pack(env);
}

export const B = uuidToBytes;
export const optB = (s) => (s == null ? null : uuidToBytes(s));
