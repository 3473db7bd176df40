// Golden vectors for the realtime frames, written by an encoder that is not ours.
//
//   node frames.mjs            writes frames.json beside this script
//
// frames.json holds three lists:
//   server: {name, hex, frame} or {name, hex, error}: a whole websocket message and either the
//           decoded frame in the canonical form below or the exact text of the codec error;
//   client: {name, hex}: the bytes that our encoder must produce for the frame the C++ test
//           builds under the same name;
//   client_reads: {name, hex, read} or {name, hex, error}: read-marker payloads (a value alone).
//
// Canonical form of a decoded value: records are objects keyed by their wire keys, identifiers
// are hyphenated lower-case texts, times are integer microseconds, absent optionals are null,
// enumerations are their wire texts, tagged bodies are {kind, data} and their catch-all is
// {unknown: kind}. A frame is {kind: <frame kind name>, r: <request id>, d: <payload or null>};
// the catch-all frame carries its type text as d.
//
// Plain objects are handed to @msgpack/msgpack whole. Where a vector needs what a JS object
// cannot hold (integer or binary keys, repeated keys, a chosen integer width, stray bytes), the
// few containers involved are assembled here and every scalar still comes from the library.

import { encode } from "@msgpack/msgpack";
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const enc = (v) => encode(v, { useBigInt64: true });

// ---- building blocks -------------------------------------------------------------------------

class MapOf {
  constructor(entries) {
    this.entries = entries;
  }
}
class Raw {
  constructor(bytes) {
    this.bytes = Uint8Array.from(bytes);
  }
}
const M = (...entries) => new MapOf(entries);
const raw = (...bytes) => new Raw(bytes.flat());
// Integers in a chosen width, for the cases that turn on the encoding.
const i8 = (v) => raw(0xd0, v & 0xff);
const u16 = (v) => raw(0xcd, (v >> 8) & 0xff, v & 0xff);
const u8 = (v) => raw(0xcc, v & 0xff);

function special(v) {
  if (v instanceof MapOf || v instanceof Raw) return true;
  if (v instanceof Uint8Array) return false;
  if (Array.isArray(v)) return v.some(special);
  if (v !== null && typeof v === "object") return Object.values(v).some(special);
  return false;
}

function concat(parts) {
  const n = parts.reduce((s, p) => s + p.length, 0);
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function header(count, fix, b16, b32) {
  if (count < 16) return Uint8Array.of(fix | count);
  if (count < 65536) return Uint8Array.of(b16, count >> 8, count & 0xff);
  return Uint8Array.of(b32, count >>> 24, (count >> 16) & 0xff, (count >> 8) & 0xff, count & 0xff);
}

function pack(v) {
  if (!special(v)) return enc(v);
  if (v instanceof Raw) return v.bytes;
  if (Array.isArray(v)) return concat([header(v.length, 0x90, 0xdc, 0xdd), ...v.map(pack)]);
  const entries = v instanceof MapOf ? v.entries : Object.entries(v);
  const parts = [header(entries.length, 0x80, 0xde, 0xdf)];
  for (const [k, val] of entries) parts.push(pack(k), pack(val));
  return concat(parts);
}

const hex = (bytes) => Buffer.from(bytes instanceof Raw ? bytes.bytes : bytes).toString("hex");
const bytesOf = (text) => new TextEncoder().encode(text);

// Identifiers: U(n) is a fixed 16-byte value and T(n) the text the decoder must show for it.
function U(n) {
  const b = new Uint8Array(16);
  for (let i = 0; i < 16; i++) b[i] = (n * 17 + i * 7 + 1) & 0xff;
  b[6] = (b[6] & 0x0f) | 0x70;
  b[8] = (b[8] & 0x3f) | 0x80;
  return b;
}
function T(n) {
  const h = hex(U(n));
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Times: an instant in 2026 and its RFC 3339 text.
const AT = 1781000000123456n;
const AT_TEXT = "2026-06-09T10:13:20.123456Z";

// ---- canonical records -----------------------------------------------------------------------

const limitsWire = {
  message_max_bytes: 16384,
  attachments_max: 10,
  frame_max_bytes: 65536,
  warm_max: 50,
  presence_sub_max: 200,
  typing_interval_ms: 3000,
  typing_max_members: 50,
  read_interval_ms: 1000,
  send_per_sec: 5,
  send_burst: 20,
  mutate_per_sec: 10,
  mutate_burst: 40,
  events_page_max: 200,
  full_event_max_members: 100,
  edit_window_seconds: 900,
  heartbeat_ms: 25000,
  resend_window_ms: 6000000000n,
  dedup_window_ms: 86400000,
  team_drive: true,
  retention_months: 12,
};
const limitsExpect = { ...limitsWire };

const welcomeWire = {
  user_id: U(1),
  device_id: U(2),
  company_id: U(3),
  user_seq_now: 42,
  cell_epoch: 7,
  server_time: AT,
  server_version: "2026.6.1",
  refresh_deadline: AT + 3600000000n,
  limits: limitsWire,
};
const welcomeExpect = {
  user_id: T(1),
  device_id: T(2),
  company_id: T(3),
  user_seq_now: 42,
  cell_epoch: 7,
  server_time: AT,
  server_version: "2026.6.1",
  refresh_deadline: AT + 3600000000n,
  limits: limitsExpect,
};

const channelWire = {
  id: U(10),
  kind: "private",
  name: "design",
  topic: null,
  created_by: U(1),
  created_at: AT - 1000000n,
  member_count: 12,
  has_guests: true,
  last_seq: 900,
  members: [U(1), U(2)],
};
const channelExpect = {
  id: T(10),
  kind: "private",
  name: "design",
  topic: null,
  created_by: T(1),
  created_at: AT - 1000000n,
  archived_at: null,
  member_count: 12,
  has_guests: true,
  guest_project: null,
  last_seq: 900,
  retention_days: null,
  members: [T(1), T(2)],
};
const membershipWire = {
  role: "manager",
  notify: "mentions",
  muted: false,
  hidden: false,
  sidebar_section: "Work",
  joined_seq: 10,
  last_read_seq: 880,
  mention_count: 2,
  joined_at: AT - 500000n,
};
const membershipExpect = { ...membershipWire };

const userWire = {
  id: U(4),
  display_name: "Ada Lind",
  email: "ada@example.com",
  role: "admin",
  status: { text: "Travelling", emoji: ":airplane:" },
  timezone: "Europe/Oslo",
  enabled: true,
};
const userExpect = {
  id: T(4),
  display_name: "Ada Lind",
  email: "ada@example.com",
  role: "admin",
  status: { text: "Travelling", emoji: ":airplane:", until: null },
  timezone: "Europe/Oslo",
  avatar_url: null,
  enabled: true,
};

const driveFileWire = (n) => ({
  drive: "company",
  node_id: U(60 + n),
  version: U(70 + n),
  name: `report-${n}.pdf`,
  size: 120000 + n,
  mime: "application/pdf",
  thumb: "thumb/abc",
});
const driveFileExpect = (n) => ({
  drive: "company",
  node_id: T(60 + n),
  version: T(70 + n),
  name: `report-${n}.pdf`,
  size: 120000 + n,
  mime: "application/pdf",
  thumb: "thumb/abc",
  received: false,
  delete_after: null,
});

const messageWire = (seq, withExtras) => ({
  channel: U(10),
  seq,
  id: U(20 + seq),
  author_id: U(4),
  author_kind: "user",
  ...(withExtras ? { author_name: "Ada", client_msg_id: U(30) } : {}),
  body: `message number ${seq} with *some* markdown`,
  ...(withExtras ? { thread_root_seq: 5, reply_count: null } : {}),
  attachments: withExtras
    ? [{ kind: "file", data: driveFileWire(1) }, { kind: "hologram", data: { x: [1, 2] } }]
    : [],
  reactions: withExtras ? [{ emoji: ":+1:", count: 2, users: [U(1), U(4)] }] : [],
  pinned: false,
  created_at: AT + BigInt(seq),
});
const messageExpect = (seq, withExtras) => ({
  channel: T(10),
  seq,
  id: T(20 + seq),
  author_id: T(4),
  author_kind: "user",
  author_name: withExtras ? "Ada" : null,
  client_msg_id: withExtras ? T(30) : null,
  body: `message number ${seq} with *some* markdown`,
  thread_root_seq: withExtras ? 5 : null,
  reply_count: null,
  last_reply_at: null,
  attachments: withExtras
    ? [{ kind: "file", data: driveFileExpect(1) }, { unknown: "hologram" }]
    : [],
  reactions: withExtras ? [{ emoji: ":+1:", count: 2, users: [T(1), T(4)] }] : [],
  pinned: false,
  edited_at: null,
  deleted_at: null,
  created_at: AT + BigInt(seq),
});

// ---- vector lists ----------------------------------------------------------------------------

const server = [];
const client = [];
const clientReads = [];

const frameBytes = (t, d, r) => pack(r ? { t, r, d } : { t, d });
const ok = (name, bytes, kind, d, r = 0) =>
  server.push({ name, hex: hex(bytes), frame: { kind, r, d } });
const bad = (name, bytes, error) => server.push({ name, hex: hex(bytes), error });
const okFrame = (name, t, dWire, kind, dExpect, r = 0) =>
  ok(name, frameBytes(t, dWire, r), kind, dExpect, r);
const badFrame = (name, t, dWire, error) => bad(name, frameBytes(t, dWire), error);

// Envelope.
okFrame("ping with empty map", "ping", {}, "Ping", null);
okFrame("ping with request id", "ping", {}, "Ping", null, 7);
ok("ping with r as int 8", pack(M(["t", "ping"], ["r", i8(7)], ["d", {}])), "Ping", null, 7);
ok("ping with r = 4294967295", frameBytes("ping", {}, 4294967295), "Ping", null, 4294967295);
ok("integer keys", pack(M([0, "ping"], [1, 9], [2, {}])), "Ping", null, 9);
ok("binary keys", pack(M([bytesOf("t"), "pong"], [bytesOf("d"), {}])), "Pong", null);
ok("unknown keys skipped", pack(M(["x", [1, { a: [] }]], [3, "z"], ["t", "ping"], ["d", {}])), "Ping", null);
ok("binary type text", pack({ t: bytesOf("pong"), d: {} }), "Pong", null);
bad("empty message", new Uint8Array(0), "decode: IO error while reading marker: failed to fill whole buffer");
bad("envelope as array", pack(["ping", {}]), "decode: invalid type: sequence, expected a frame {t, r?, d}");
bad("envelope as integer", pack(5), "decode: invalid type: integer `5`, expected a frame {t, r?, d}");
bad("envelope reserved byte", raw(0xc1), "decode: wrong msgpack marker Reserved");
bad("d before t", pack(M(["d", {}], ["t", "ping"])), "decode: `d` before `t`");
bad("t alone", pack({ t: "ping" }), "decode: missing field `d`");
bad("empty envelope", pack({}), "decode: missing field `t`");
bad("negative key", pack(M([-1, 0], ["t", "ping"], ["d", {}])), "decode: invalid type: integer `-1`, expected field identifier");
bad("nil key", pack(M([null, 0], ["t", "ping"], ["d", {}])), "decode: invalid type: unit value, expected field identifier");
bad("r zero", pack(M(["t", "ping"], ["r", 0], ["d", {}])), "decode: invalid value: integer `0`, expected a nonzero u32");
bad("r nil", pack(M(["t", "ping"], ["r", null], ["d", {}])), "decode: invalid type: unit value, expected a nonzero u32");
bad("r negative", pack(M(["t", "ping"], ["r", -3], ["d", {}])), "decode: invalid value: integer `-3`, expected a nonzero u32");
bad("r too large", pack(M(["t", "ping"], ["r", 4294967296n], ["d", {}])), "decode: invalid value: integer `4294967296`, expected a nonzero u32");
bad("r text", pack(M(["t", "ping"], ["r", "7"], ["d", {}])), 'decode: invalid type: string "7", expected a nonzero u32');
bad("two t", pack(M(["t", "ping"], ["t", "ping"], ["d", {}])), "decode: duplicate field `t`");
bad("two r", pack(M(["t", "ping"], ["r", 1], ["r", 1], ["d", {}])), "decode: duplicate field `r`");
bad("two d", pack(M(["t", "ping"], ["d", {}], ["d", {}])), "decode: duplicate field `d`");
bad("t not text", pack({ t: 5, d: {} }), "decode: invalid type: integer `5`, expected a string");
bad("t invalid utf8 bin", pack({ t: Uint8Array.of(0xff), d: {} }), "decode: invalid value: byte array, expected a string");
bad("one trailing byte", concat([frameBytes("ping", {}), Uint8Array.of(0xc0)]), "1 trailing bytes");
bad("three trailing bytes", concat([frameBytes("ping", {}), Uint8Array.of(1, 2, 3)]), "3 trailing bytes");
bad("cut inside payload", frameBytes("moved", { url: "wss://x" }).slice(0, -2), "decode: IO error while reading data: failed to fill whole buffer");

// Empty payloads.
for (const [t, kind] of [["ping", "Ping"], ["pong", "Pong"], ["session.expired", "SessionExpired"]]) {
  okFrame(`${t} with empty array`, t, [], kind, null);
  okFrame(`${t} with entries skipped`, t, { a: [1, { b: 2 }] }, kind, null);
  ok(`${t} with integer key skipped`, frameBytes(t, M([0, 1], [bytesOf("z"), null])), kind, null);
  badFrame(`${t} with nil`, t, null, "decode: invalid type: unit value, expected struct Empty");
  badFrame(`${t} with [1]`, t, [1], "decode: array had incorrect length, expected 0");
  badFrame(`${t} with text`, t, "x", 'decode: invalid type: string "x", expected struct Empty');
  badFrame(`${t} with bin`, t, Uint8Array.of(), "decode: invalid type: byte array, expected struct Empty");
}
bad("empty payload with float key", frameBytes("ping", M([1.5, 1])), "decode: invalid type: floating point `1.5`, expected field identifier");

// Unknown types.
okFrame("Ping is unknown", "Ping", { anything: [1, 2, { x: null }] }, "Unknown", "Ping");
okFrame("ping with leading space", " ping", {}, "Unknown", " ping");
okFrame("ping with trailing space", "ping ", 5, "Unknown", "ping ");
okFrame("empty type", "", [1, [2, [3]]], "Unknown", "");
okFrame("welcome2 is unknown", "welcome2", "hello", "Unknown", "welcome2");
okFrame("16 byte type", "session.expired.", {}, "Unknown", "session.expired.");
okFrame("unknown with nil payload", "message.new", null, "Unknown", "message.new");
okFrame("unknown with bin payload", "x", new Uint8Array(0), "Unknown", "x");
ok("unknown with ext value", pack(M(["t", "future"], ["d", raw(0xd4, 0x01, 0x02)])), "Unknown", "future");
bad("unknown with reserved byte", pack(M(["t", "future"], ["d", raw(0xc1)])), "decode: wrong msgpack marker Reserved");
{
  // The envelope is one level: 30 more levels fit, 31 do not.
  const nest = (n) => (n === 0 ? 1 : [nest(n - 1)]);
  okFrame("unknown nested 31 levels", "future", nest(30), "Unknown", "future");
  badFrame("unknown nested 32 levels", "future", nest(31), "decode: depth limit exceeded");
  const nestMap = (n) => (n === 0 ? 1 : { k: nestMap(n - 1) });
  badFrame("unknown nested maps 32 levels", "future", nestMap(31), "decode: depth limit exceeded");
}

// Welcome and limits.
okFrame("welcome", "welcome", welcomeWire, "Welcome", welcomeExpect);
{
  const limitsArray = Object.values(limitsWire).slice(0, 18);
  const limitsArrayExpect = { ...limitsExpect, team_drive: null, retention_months: null };
  okFrame("welcome as array with 18 limits", "welcome", [...Object.values({ ...welcomeWire, limits: limitsArray })], "Welcome", { ...welcomeExpect, limits: limitsArrayExpect });
  const entries = Object.entries(welcomeWire).map(([k, v], i) => [i, v]).reverse();
  ok("welcome with index keys reversed", frameBytes("welcome", M(...entries, ["extra", [1]])), "Welcome", welcomeExpect);
  const { server_version, ...noVersion } = welcomeWire;
  badFrame("welcome without server_version", "welcome", noVersion, "decode: missing field `server_version`");
  const { edit_window_seconds, team_drive, retention_months, ...minimal } = limitsWire;
  okFrame("limits without optional fields", "welcome", { ...welcomeWire, limits: minimal }, "Welcome", { ...welcomeExpect, limits: { ...limitsExpect, edit_window_seconds: null, team_drive: null, retention_months: null } });
  const { heartbeat_ms, ...noHeartbeat } = limitsWire;
  badFrame("limits without heartbeat_ms", "welcome", { ...welcomeWire, limits: noHeartbeat }, "decode: missing field `heartbeat_ms`");
  badFrame("limits of 17 elements", "welcome", { ...welcomeWire, limits: limitsArray.slice(0, 17) }, "decode: invalid length 17, expected struct Limits with 20 elements");
  badFrame("limits of 21 elements", "welcome", { ...welcomeWire, limits: [...Object.values(limitsWire), 1] }, "decode: array had incorrect length, expected 20");
  for (const bad of [0, 7, 48]) badFrame(`retention_months ${bad}`, "welcome", { ...welcomeWire, limits: { ...limitsWire, retention_months: bad } }, `decode: retention_months must be 6, 12, 24 or 36, not ${bad}`);
  badFrame("retention_months 300", "welcome", { ...welcomeWire, limits: { ...limitsWire, retention_months: 300 } }, "decode: invalid value: integer `300`, expected u8");
  okFrame("retention_months nil", "welcome", { ...welcomeWire, limits: { ...limitsWire, retention_months: null } }, "Welcome", { ...welcomeExpect, limits: { ...limitsExpect, retention_months: null } });
  badFrame("message_max_bytes too large", "welcome", { ...welcomeWire, limits: { ...limitsWire, message_max_bytes: 4294967296n } }, "decode: invalid value: integer `4294967296`, expected u32");
  badFrame("message_max_bytes negative", "welcome", { ...welcomeWire, limits: { ...limitsWire, message_max_bytes: -1 } }, "decode: invalid value: integer `-1`, expected u32");
  badFrame("welcome as text", "welcome", "hello", 'decode: invalid type: string "hello", expected struct Welcome');
  badFrame("welcome of 8 elements", "welcome", Object.values(welcomeWire).slice(0, 8), "decode: invalid length 8, expected struct Welcome with 9 elements");
  badFrame("welcome with text uuid", "welcome", { ...welcomeWire, user_id: T(1) }, `decode: invalid type: string "${T(1)}", expected a 16 byte array`);
  badFrame("welcome with short uuid", "welcome", { ...welcomeWire, user_id: U(1).slice(0, 15) }, "decode: UUID parsing failed: invalid length: expected 16 bytes, found 15");
  okFrame("welcome with text times", "welcome", { ...welcomeWire, server_time: AT_TEXT }, "Welcome", welcomeExpect);
  badFrame("welcome time out of range", "welcome", { ...welcomeWire, server_time: 253402300800000000n }, "decode: timestamp outside the years 0 to 9999");
  badFrame("welcome with duplicate key", "welcome", M(...Object.entries(welcomeWire), ["cell_epoch", 1]), "decode: duplicate field `cell_epoch`");
}

// Error frame.
okFrame("error rate limited", "error", { code: "RATE_LIMITED", message: "slow down", details: { retry_after_ms: 1500 } }, "Error", { code: "RATE_LIMITED", message: "slow down", request_id: null, details: { reason: null, field: null, retry_after_ms: 1500, url: null, wipe: null, channel: null, limit: null } }, 12);
{
  const body = (code, extra = {}) => ({ code, message: "m", request_id: null, details: null, ...extra });
  for (const code of ["NOPE", "", "not_found", "NOT_FOUND "]) okFrame(`error code ${JSON.stringify(code)}`, "error", { code, message: "m", request_id: "rq" }, "Error", body("UNKNOWN", { request_id: "rq" }));
  okFrame("error code index 3", "error", { code: 3, message: "m" }, "Error", body("TALVENOR_NOT_ENABLED"));
  okFrame("error code index 20", "error", { code: 20, message: "m" }, "Error", body("UNKNOWN"));
  okFrame("error code index 255", "error", { code: 255, message: "m" }, "Error", body("UNKNOWN"));
  badFrame("error code -1", "error", { code: -1, message: "m" }, "decode: invalid type: integer `-1`, expected variant identifier");
  okFrame("error code as unit map", "error", { code: { NOT_FOUND: null }, message: "m" }, "Error", body("NOT_FOUND"));
  badFrame("error code map with value", "error", { code: { NOT_FOUND: 1 }, message: "m" }, "decode: wrong msgpack marker FixPos(1)");
  badFrame("error code empty map", "error", { code: {}, message: "m" }, "decode: array had incorrect length, expected 0");
  badFrame("error code two-entry map", "error", { code: { A: null, B: null }, message: "m" }, "decode: array had incorrect length, expected 2");
  okFrame("error as two-element array", "error", ["CONFLICT", "taken"], "Error", { ...body("CONFLICT"), message: "taken" });
  badFrame("error as one-element array", "error", ["CONFLICT"], "decode: invalid length 1, expected struct ErrorBody with 4 elements");
  badFrame("error as empty array", "error", [], "decode: invalid length 0, expected struct ErrorBody with 4 elements");
  badFrame("error as five-element array", "error", ["CONFLICT", "m", null, null, 1], "decode: array had incorrect length, expected 4");
  badFrame("error without message", "error", { code: "CONFLICT" }, "decode: missing field `message`");
  badFrame("error with code twice", "error", M(["code", "CONFLICT"], ["code", "CONFLICT"], ["message", "m"]), "decode: duplicate field `code`");
  ok("error with index keys", frameBytes("error", M([0, "MOVED"], [1, "gone"], [3, M([3, "wss://new"])], [9, [1, 2]])), "Error", { ...body("MOVED"), message: "gone", details: { reason: null, field: null, retry_after_ms: null, url: "wss://new", wipe: null, channel: null, limit: null } });
  const noDetails = { reason: null, field: null, retry_after_ms: null, url: null, wipe: null, channel: null, limit: null };
  okFrame("error details nil", "error", { code: "INTERNAL", message: "m", details: null }, "Error", body("INTERNAL"));
  okFrame("error details empty map", "error", { code: "INTERNAL", message: "m", details: {} }, "Error", body("INTERNAL", { details: noDetails }));
  okFrame("error details empty array", "error", { code: "INTERNAL", message: "m", details: [] }, "Error", body("INTERNAL", { details: noDetails }));
  okFrame("error details full", "error", { code: "FORBIDDEN", message: "m", details: { reason: "r", field: "f", retry_after_ms: 5000000000n, url: "u", wipe: true, channel: U(10), limit: 3, other: [[1]] } }, "Error", body("FORBIDDEN", { details: { reason: "r", field: "f", retry_after_ms: 5000000000n, url: "u", wipe: true, channel: T(10), limit: 3 } }));
  okFrame("error details short array", "error", { code: "FORBIDDEN", message: "m", details: ["why", null, i8(5)] }, "Error", body("FORBIDDEN", { details: { ...noDetails, reason: "why", retry_after_ms: 5 } }));
  badFrame("error details wipe 1", "error", { code: "INTERNAL", message: "m", details: { wipe: 1 } }, "decode: invalid type: integer `1`, expected a boolean");
  badFrame("error details limit -5", "error", { code: "INTERNAL", message: "m", details: { limit: -5 } }, "decode: invalid value: integer `-5`, expected u64");
  badFrame("error details eight elements", "error", { code: "INTERNAL", message: "m", details: [null, null, null, null, null, null, null, null] }, "decode: array had incorrect length, expected 7");
  badFrame("error body text", "error", "boom", 'decode: invalid type: string "boom", expected struct ErrorBody');
  badFrame("error body integer", "error", 5, "decode: invalid type: integer `5`, expected struct ErrorBody");
  badFrame("error body bin", "error", Uint8Array.of(1), "decode: invalid type: integer `1`, expected enum ErrorCode");
  badFrame("error details text", "error", { code: "INTERNAL", message: "m", details: "x" }, 'decode: invalid type: string "x", expected struct ErrorDetails');
}
for (const [text, code] of [["UNAUTHORIZED", 0], ["SESSION_EXPIRED", 1], ["SESSION_REVOKED", 2], ["TALVENOR_NOT_ENABLED", 3], ["ISSUER_NOT_TRUSTED", 4], ["FORBIDDEN", 5], ["NOT_A_MEMBER", 6], ["EDIT_WINDOW_CLOSED", 7], ["NOT_FOUND", 8], ["CHANNEL_ARCHIVED", 9], ["NAME_TAKEN", 10], ["CONFLICT", 11], ["RESYNC_REQUIRED", 12], ["MESSAGE_TOO_LARGE", 13], ["MOVED", 14], ["VALIDATION_ERROR", 15], ["RATE_LIMITED", 16], ["INTERNAL", 17], ["UPSTREAM_UNAVAILABLE", 18], ["TEAM_DRIVE_REQUIRED", 19], ["UNKNOWN", 20]]) {
  okFrame(`error code ${text}`, "error", { code: text, message: "m" }, "Error", { code: text, message: "m", request_id: null, details: null });
  if (code < 20) okFrame(`error code index ${code} as uint 16`, "error", { code: u16(code), message: "m" }, "Error", { code: text, message: "m", request_id: null, details: null });
}

// Session control.
okFrame("auth.refreshed", "auth.refreshed", { refresh_deadline: AT }, "AuthRefreshed", { refresh_deadline: AT });
okFrame("auth.refreshed with text time", "auth.refreshed", { refresh_deadline: AT_TEXT }, "AuthRefreshed", { refresh_deadline: AT });
okFrame("auth.refreshed as array", "auth.refreshed", [AT], "AuthRefreshed", { refresh_deadline: AT });
okFrame("auth.refreshed as bin", "auth.refreshed", Uint8Array.of(200), "AuthRefreshed", { refresh_deadline: 200 });
badFrame("auth.refreshed bad text", "auth.refreshed", { refresh_deadline: "yesterday" }, "decode: timestamp is not valid RFC 3339");
badFrame("auth.refreshed float", "auth.refreshed", { refresh_deadline: 1.5 }, "decode: invalid type: floating point `1.5`, expected an RFC 3339 timestamp or microseconds since the Unix epoch");
okFrame("session.revoked", "session.revoked", { wipe: true, because: { deep: [1] } }, "SessionRevoked", { wipe: true });
ok("session.revoked index key", frameBytes("session.revoked", M([0, false])), "SessionRevoked", { wipe: false });
bad("session.revoked only key 1", frameBytes("session.revoked", M([1, true])), "decode: missing field `wipe`");
badFrame("session.revoked wipe 0", "session.revoked", { wipe: 0 }, "decode: invalid type: integer `0`, expected a boolean");
badFrame("session.revoked wipe nil", "session.revoked", { wipe: null }, "decode: invalid type: unit value, expected a boolean");
badFrame("session.revoked two elements", "session.revoked", [true, true], "decode: array had incorrect length, expected 1");
badFrame("session.revoked empty map", "session.revoked", {}, "decode: missing field `wipe`");
badFrame("session.revoked empty array", "session.revoked", [], "decode: invalid length 0, expected struct SessionRevoked with 1 element");
badFrame("session.revoked bin", "session.revoked", Uint8Array.of(1), "decode: invalid type: integer `1`, expected a boolean");
badFrame("session.revoked nil", "session.revoked", null, "decode: invalid type: unit value, expected struct SessionRevoked");
okFrame("moved", "moved", { url: "wss://eu2.example.com/v1/ws" }, "Moved", { url: "wss://eu2.example.com/v1/ws" }, 3);
okFrame("moved empty url", "moved", { url: "" }, "Moved", { url: "" });
okFrame("moved url as bin", "moved", { url: bytesOf("wss://h") }, "Moved", { url: "wss://h" });
badFrame("moved url nil", "moved", { url: null }, "decode: invalid type: unit value, expected a string");
badFrame("moved empty array", "moved", [], "decode: invalid length 0, expected struct Moved with 1 element");
badFrame("moved text", "moved", "wss://x", 'decode: invalid type: string "wss://x", expected struct Moved');
badFrame("auth.refreshed empty array", "auth.refreshed", [], "decode: invalid length 0, expected struct AuthRefreshed with 1 element");
badFrame("auth.refreshed missing", "auth.refreshed", { x: 1 }, "decode: missing field `refresh_deadline`");
badFrame("auth.refreshed twice", "auth.refreshed", M(["refresh_deadline", 1], ["refresh_deadline", 2]), "decode: duplicate field `refresh_deadline`");

// Presence.
const presenceExpect = (n, state, extra = {}) => ({ user: T(n), state, status: null, in_meeting_until: null, dnd_until: null, ...extra });
okFrame("presence away", "presence", { user: U(5), state: "away" }, "Presence", presenceExpect(5, "away"));
okFrame("presence as array", "presence", [U(5), "away"], "Presence", presenceExpect(5, "away"));
okFrame("presence state index", "presence", [U(5), 1], "Presence", presenceExpect(5, "away"));
okFrame("presence full", "presence", { user: U(5), state: "active", status: { text: "Lunch", until: AT }, in_meeting_until: AT_TEXT, dnd_until: null, mood: "fine" }, "Presence", presenceExpect(5, "active", { status: { text: "Lunch", emoji: null, until: AT }, in_meeting_until: AT }));
okFrame("presence status empty map", "presence", { user: U(5), state: "offline", status: {} }, "Presence", presenceExpect(5, "offline", { status: { text: null, emoji: null, until: null } }));
okFrame("presence status empty array", "presence", { user: U(5), state: "offline", status: [] }, "Presence", presenceExpect(5, "offline", { status: { text: null, emoji: null, until: null } }));
okFrame("presence status one text", "presence", { user: U(5), state: "offline", status: ["Hi"] }, "Presence", presenceExpect(5, "offline", { status: { text: "Hi", emoji: null, until: null } }));
okFrame("presence state unit map", "presence", { user: U(5), state: { offline: null } }, "Presence", presenceExpect(5, "offline"));
badFrame("presence one element", "presence", [U(5)], "decode: invalid length 1, expected struct Presence with 5 elements");
badFrame("presence six elements", "presence", [U(5), "away", null, null, null, null], "decode: array had incorrect length, expected 5");
badFrame("presence no user", "presence", { state: "active" }, "decode: missing field `user`");
badFrame("presence no state", "presence", { user: U(5) }, "decode: missing field `state`");
badFrame("presence user twice", "presence", M(["user", U(5)], ["state", "active"], ["user", U(5)]), "decode: duplicate field `user`");
badFrame("presence state Away", "presence", { user: U(5), state: "Away" }, "decode: unknown variant `Away`, expected one of `active`, `away`, `offline`");
badFrame("presence state busy", "presence", { user: U(5), state: "busy" }, "decode: unknown variant `busy`, expected one of `active`, `away`, `offline`");
badFrame("presence state 3", "presence", { user: U(5), state: 3 }, "decode: invalid value: integer `3`, expected variant index 0 <= i < 3");
badFrame("presence state int 8", "presence", { user: U(5), state: i8(1) }, "decode: invalid type: integer `1`, expected variant identifier");
badFrame("presence state map value 1", "presence", { user: U(5), state: { offline: 1 } }, "decode: wrong msgpack marker FixPos(1)");
badFrame("presence state two-entry map", "presence", { user: U(5), state: { offline: null, away: null } }, "decode: array had incorrect length, expected 2");
badFrame("presence status two texts", "presence", { user: U(5), state: "away", status: M(["text", "a"], ["text", "b"]) }, "decode: duplicate field `text`");
badFrame("presence status four elements", "presence", { user: U(5), state: "away", status: ["a", "b", null, 1] }, "decode: array had incorrect length, expected 3");
badFrame("presence user as text", "presence", { user: T(5), state: "away" }, `decode: invalid type: string "${T(5)}", expected a 16 byte array`);
okFrame("presence.list", "presence.list", { users: [{ user: U(5), state: "away" }, [U(6), 0]] }, "PresenceList", { users: [presenceExpect(5, "away"), presenceExpect(6, "active")] });
okFrame("presence.list empty", "presence.list", { users: [] }, "PresenceList", { users: [] });
okFrame("presence.list array form", "presence.list", [[]], "PresenceList", { users: [] });
okFrame("presence.list users empty bin", "presence.list", { users: new Uint8Array(0) }, "PresenceList", { users: [] });
badFrame("presence.list empty map", "presence.list", {}, "decode: missing field `users`");
badFrame("presence.list bad second", "presence.list", { users: [{ user: U(5), state: "away" }, { user: U(6) }] }, "decode: missing field `state`");
badFrame("presence.list users map", "presence.list", { users: {} }, "decode: invalid type: map, expected a sequence");
badFrame("presence.list empty array", "presence.list", [], "decode: invalid length 0, expected struct PresenceList with 1 element");
badFrame("presence.list two elements", "presence.list", [[], 1], "decode: array had incorrect length, expected 1");

// Typing and calls.
const typingExpect = (thread) => ({ channel: T(10), user: T(5), thread_root_seq: thread });
okFrame("typing", "typing", { channel: U(10), user: U(5) }, "Typing", typingExpect(null));
okFrame("typing as array", "typing", [U(10), U(5)], "Typing", typingExpect(null));
okFrame("typing in thread", "typing", [U(10), U(5), 7], "Typing", typingExpect(7));
okFrame("typing thread nil", "typing", { channel: U(10), user: U(5), thread_root_seq: null }, "Typing", typingExpect(null));
okFrame("typing thread int 8", "typing", { channel: U(10), user: U(5), thread_root_seq: i8(5) }, "Typing", typingExpect(5));
okFrame("typing thread uint 64", "typing", { channel: U(10), user: U(5), thread_root_seq: 5n }, "Typing", typingExpect(5));
okFrame("typing thread max", "typing", { channel: U(10), user: U(5), thread_root_seq: 18446744073709551615n }, "Typing", typingExpect(18446744073709551615n));
badFrame("typing one element", "typing", [U(10)], "decode: invalid length 1, expected struct Typing with 3 elements");
badFrame("typing four elements", "typing", [U(10), U(5), 7, 8], "decode: array had incorrect length, expected 3");
badFrame("typing no channel", "typing", { user: U(5) }, "decode: missing field `channel`");
badFrame("typing thread -1", "typing", { channel: U(10), user: U(5), thread_root_seq: -1 }, "decode: invalid value: integer `-1`, expected u64");
badFrame("typing thread -1 int 64", "typing", { channel: U(10), user: U(5), thread_root_seq: -1n }, "decode: invalid value: integer `-1`, expected u64");
badFrame("typing empty bin", "typing", new Uint8Array(0), "decode: invalid length 0, expected struct Typing with 3 elements");
const ringExpect = (url) => ({ channel: T(10), call_id: T(40), url, from: T(5) });
okFrame("call.ring", "call.ring", { channel: U(10), call_id: U(40), url: "https://meet.example.com/r/abc", from: U(5) }, "CallRing", ringExpect("https://meet.example.com/r/abc"));
okFrame("call.ring empty url", "call.ring", { channel: U(10), call_id: U(40), url: "", from: U(5) }, "CallRing", ringExpect(""));
badFrame("call.ring without url", "call.ring", { channel: U(10), call_id: U(40), from: U(5) }, "decode: missing field `url`");
badFrame("call.ring three elements", "call.ring", [U(10), U(40), "u"], "decode: invalid length 3, expected struct CallRinging with 4 elements");
badFrame("call.ring five elements", "call.ring", [U(10), U(40), "u", U(5), 1], "decode: array had incorrect length, expected 4");
badFrame("call.ring text call id", "call.ring", { channel: U(10), call_id: T(40), url: "", from: U(5) }, `decode: invalid type: string "${T(40)}", expected a 16 byte array`);
const updateExpect = (reply) => ({ channel: T(10), call_id: T(40), user: T(5), reply });
for (const [t, kind] of [["call.answer", "CallAnswer"], ["call.decline", "CallDecline"], ["call.cancel", "CallCancel"]]) {
  okFrame(`${t}`, t, { channel: U(10), call_id: U(40), user: U(5) }, kind, updateExpect(null));
  okFrame(`${t} array with nil reply`, t, [U(10), U(40), U(5), null], kind, updateExpect(null));
  okFrame(`${t} with reply`, t, [U(10), U(40), U(5), "busy"], kind, updateExpect("busy"));
}
ok("call.decline index keys", frameBytes("call.decline", M([0, U(10)], [1, U(40)], [2, U(5)], [9, "x"])), "CallDecline", updateExpect(null));
badFrame("call.cancel five elements", "call.cancel", [U(10), U(40), U(5), null, 1], "decode: array had incorrect length, expected 4");
badFrame("call.answer two elements", "call.answer", [U(10), U(40)], "decode: invalid length 2, expected struct CallUpdate with 4 elements");
badFrame("call.answer no user", "call.answer", { channel: U(10), call_id: U(40) }, "decode: missing field `user`");

// Acknowledgements.
const msgAckExpect = { channel: T(10), seq: 901, id: T(21), created_at: AT };
okFrame("msg.ack", "msg.ack", { channel: U(10), seq: 901, id: U(21), created_at: AT }, "MsgAck", msgAckExpect, 5);
okFrame("msg.ack as array", "msg.ack", [U(10), 901, U(21), AT], "MsgAck", msgAckExpect, 5);
okFrame("msg.ack text time and extra key", "msg.ack", { channel: U(10), seq: 901, id: U(21), created_at: AT_TEXT, x: [] }, "MsgAck", msgAckExpect);
badFrame("msg.ack without created_at", "msg.ack", { channel: U(10), seq: 901, id: U(21) }, "decode: missing field `created_at`");
badFrame("msg.ack two elements", "msg.ack", [U(10), 901], "decode: invalid length 2, expected struct MessageAck with 4 elements");
badFrame("msg.ack five elements", "msg.ack", [U(10), 901, U(21), AT, 0], "decode: array had incorrect length, expected 4");
badFrame("msg.ack bin", "msg.ack", Uint8Array.of(3), "decode: invalid type: integer `3`, expected a formatted UUID string");
badFrame("msg.ack empty bin", "msg.ack", new Uint8Array(0), "decode: invalid length 0, expected struct MessageAck with 4 elements");
badFrame("msg.ack nil", "msg.ack", null, "decode: invalid type: unit value, expected struct MessageAck");
okFrame("ack empty map", "ack", {}, "Ack", { seq: null }, 8);
okFrame("ack nil seq", "ack", { seq: null }, "Ack", { seq: null });
okFrame("ack empty array", "ack", [], "Ack", { seq: null });
okFrame("ack empty bin", "ack", new Uint8Array(0), "Ack", { seq: null });
okFrame("ack [5]", "ack", [5], "Ack", { seq: 5 });
okFrame("ack seq", "ack", { seq: 6000000000n }, "Ack", { seq: 6000000000n });
badFrame("ack [5, 6]", "ack", [5, 6], "decode: array had incorrect length, expected 1");
badFrame("ack bin", "ack", Uint8Array.of(5), "decode: invalid type: integer `5`, expected option");
badFrame("ack negative", "ack", { seq: -1 }, "decode: invalid value: integer `-1`, expected u64");
badFrame("ack text", "ack", "x", 'decode: invalid type: string "x", expected struct Ack');
badFrame("ack seq twice", "ack", M(["seq", 1], ["seq", 2]), "decode: duplicate field `seq`");

// Sync frames.
const row = (c, a, b, m) => ({ channel: T(c), last_seq: a, last_read_seq: b, mention_count: m });
okFrame("channels.state", "channels.state", { channels: [[U(10), 10, 8, 2], [U(11), 5000000000n, 0, 4294967295]], more: true }, "ChannelsState", { channels: [row(10, 10, 8, 2), row(11, 5000000000n, 0, 4294967295)], more: true });
okFrame("channels.state empty", "channels.state", { channels: [], more: false }, "ChannelsState", { channels: [], more: false });
okFrame("channels.state reordered", "channels.state", { more: false, channels: [], x: 1 }, "ChannelsState", { channels: [], more: false });
ok("channels.state index keys", frameBytes("channels.state", M([0, [[U(10), 10, 8, 2]]], [1, true])), "ChannelsState", { channels: [row(10, 10, 8, 2)], more: true });
okFrame("channels.state row int 8", "channels.state", { channels: [[U(10), i8(10), 8, 2]], more: false }, "ChannelsState", { channels: [row(10, 10, 8, 2)], more: false });
badFrame("channels.state no more", "channels.state", { channels: [[U(10), 10, 8, 2]] }, "decode: missing field `more`");
badFrame("channels.state one element", "channels.state", [[[U(10), 10, 8, 2]]], "decode: invalid length 1, expected struct ChannelsState with 2 elements");
badFrame("row of three", "channels.state", { channels: [[U(10), 10, 8]], more: false }, "decode: invalid length 3, expected tuple struct ChannelStateRow with 4 elements");
badFrame("row nil mentions", "channels.state", { channels: [[U(10), 10, 8, null]], more: false }, "decode: invalid type: unit value, expected u32");
badFrame("row mentions too large", "channels.state", { channels: [[U(10), 10, 8, 4294967296n]], more: false }, "decode: invalid value: integer `4294967296`, expected u32");
badFrame("row of five", "channels.state", { channels: [[U(10), 10, 8, 2, 0]], more: false }, "decode: array had incorrect length, expected 4");
badFrame("row as map", "channels.state", { channels: [M([0, U(10)], [1, 10], [2, 8], [3, 2])], more: false }, "decode: invalid type: map, expected tuple struct ChannelStateRow");
badFrame("row negative seq", "channels.state", { channels: [[U(10), -10, 8, 2]], more: false }, "decode: invalid value: integer `-10`, expected u64");
badFrame("channels.state text", "channels.state", "x", 'decode: invalid type: string "x", expected struct ChannelsState');
badFrame("channels.state nil", "channels.state", null, "decode: invalid type: unit value, expected struct ChannelsState");
okFrame("channel.bump", "channel.bump", [U(10), 5, true], "ChannelBump", { channel: T(10), seq: 5, mention: true });
badFrame("channel.bump no mention", "channel.bump", { channel: U(10), seq: 5 }, "decode: missing field `mention`");
badFrame("channel.bump mention 1", "channel.bump", [U(10), 5, 1], "decode: invalid type: integer `1`, expected a boolean");
badFrame("channel.bump four elements", "channel.bump", [U(10), 5, true, 0], "decode: array had incorrect length, expected 3");
badFrame("channel.bump text", "channel.bump", "x", 'decode: invalid type: string "x", expected struct ChannelBump');
okFrame("resync user_seq_gone", "resync.required", { reason: "user_seq_gone" }, "ResyncRequired", { reason: "user_seq_gone" });
okFrame("resync index 0", "resync.required", { reason: 0 }, "ResyncRequired", { reason: "user_seq_gone" });
okFrame("resync index 0 uint 16", "resync.required", { reason: u16(0) }, "ResyncRequired", { reason: "user_seq_gone" });
okFrame("resync unit map", "resync.required", { reason: { user_seq_gone: null } }, "ResyncRequired", { reason: "user_seq_gone" });
okFrame("resync capitals", "resync.required", { reason: "USER_SEQ_GONE" }, "ResyncRequired", { reason: "other" });
okFrame("resync index 7", "resync.required", { reason: 7 }, "ResyncRequired", { reason: "other" });
okFrame("resync other unit map", "resync.required", { reason: { maintenance: null } }, "ResyncRequired", { reason: "other" });
okFrame("resync bin text", "resync.required", { reason: bytesOf("user_seq_gone") }, "ResyncRequired", { reason: "user_seq_gone" });
okFrame("resync invalid utf8 text", "resync.required", { reason: raw(0xa2, 0xff, 0xfe) }, "ResyncRequired", { reason: "other" });
okFrame("resync array", "resync.required", ["user_seq_gone"], "ResyncRequired", { reason: "user_seq_gone" });
badFrame("resync -1", "resync.required", { reason: -1 }, "decode: invalid type: integer `-1`, expected variant identifier");
badFrame("resync true", "resync.required", { reason: true }, "decode: invalid type: boolean `true`, expected variant identifier");
badFrame("resync nil", "resync.required", { reason: null }, "decode: invalid type: unit value, expected variant identifier");
badFrame("resync int 8 zero", "resync.required", { reason: i8(0) }, "decode: invalid type: integer `0`, expected variant identifier");
badFrame("resync map value 1", "resync.required", { reason: { user_seq_gone: 1 } }, "decode: wrong msgpack marker FixPos(1)");
badFrame("resync empty map", "resync.required", { reason: {} }, "decode: array had incorrect length, expected 0");
badFrame("resync empty payload", "resync.required", {}, "decode: missing field `reason`");
badFrame("resync empty array", "resync.required", [], "decode: invalid length 0, expected struct ResyncRequired with 1 element");
badFrame("resync bin payload", "resync.required", Uint8Array.of(0), "decode: invalid type: integer `0`, expected enum ResyncReason");
badFrame("resync text payload", "resync.required", "x", 'decode: invalid type: string "x", expected struct ResyncRequired');

// User events.
const ue = (seq, body) => ({ user_seq: seq, at: AT, event: body });
const ueExpect = (seq, body) => ({ user_seq: seq, at: AT, event: body });
const userBodies = [
  ["channel.joined", { channel: channelWire, membership: membershipWire }, { channel: channelExpect, membership: membershipExpect }],
  ["channel.left", { channel: U(10), reason: "removed" }, { channel: T(10), reason: "removed" }],
  ["channel.updated", [channelWire, Object.values(membershipWire)], { channel: channelExpect, membership: membershipExpect }],
  ["read", { channel: U(10), seq: 7, mention_count: 0 }, { channel: T(10), seq: 7, mention_count: 0, unread: false }],
  ["thread.read", { channel: U(10), root_seq: 3, seq: 9 }, { channel: T(10), root_seq: 3, seq: 9 }],
  ["mention.new", { channel: U(10), seq: 7, kind: "keyword" }, { channel: T(10), seq: 7, kind: "keyword" }],
  ["prefs.changed", { prefs: { keywords: ["deploy", "ada"], mail_digest: true, timezone: "Europe/Oslo" } }, { prefs: { keywords: ["deploy", "ada"], mail_digest: true, timezone: "Europe/Oslo" } }],
  ["saved.changed", { channel: U(10), seq: 7, saved: true }, { channel: T(10), seq: 7, saved: true, remind_at: null }],
  ["profile.changed", [userWire], { user: userExpect, dnd_until: null }],
];
userBodies.forEach(([kind, data, expect], i) => {
  okFrame(`user.event ${kind}`, "user.event", ue(100 + i, { kind, data }), "UserEvent", ueExpect(100 + i, { kind, data: expect }));
  okFrame(`user.event ${kind} data first`, "user.event", ue(100 + i, { data, kind }), "UserEvent", ueExpect(100 + i, { kind, data: expect }));
});
{
  const readData = { channel: U(10), seq: 7, mention_count: 0 };
  const readExpect = { channel: T(10), seq: 7, mention_count: 0, unread: false };
  const body = (b) => ue(1, b);
  const okBody = (name, b, expect) => okFrame(`user event body: ${name}`, "user.event", body(b), "UserEvent", ueExpect(1, expect));
  const badBody = (name, b, error = "decode: data did not match any variant of untagged enum UserEventBody") => badFrame(`user event body: ${name}`, "user.event", body(b), error);
  okBody("extra entry", { kind: "read", data: { ...readData, zzz: 1 }, x: 1 }, { kind: "read", data: readExpect });
  okBody("unknown kind", { kind: "message.new", data: { a: 1 } }, { unknown: "message.new" });
  okBody("read without mention_count", { kind: "read", data: { channel: U(10), seq: 7 } }, { unknown: "read" });
  okBody("read alone", { kind: "read" }, { unknown: "read" });
  okBody("read with nil data", { kind: "read", data: null }, { unknown: "read" });
  okBody("mention of unknown kind", { kind: "mention.new", data: { channel: U(10), seq: 7, kind: "everyone" } }, { unknown: "mention.new" });
  okBody("kind as unit map", { kind: { read: null }, data: readData }, { kind: "read", data: readExpect });
  badBody("kind as integer in map", { kind: 3, data: readData });
  okBody("array form", ["read", [U(10), 7, 0]], { kind: "read", data: readExpect });
  okBody("array form with index", [3, [U(10), 7, 0, true]], { kind: "read", data: { ...readExpect, unread: true } });
  badBody("array form short payload", ["read", [U(10), 7]]);
  badBody("array form unknown kind", ["message.new", {}]);
  okBody("array of kind alone", ["message.new"], { unknown: "message.new" });
  badBody("bare text", "read");
  badBody("keyed by kind", { read: readData });
  badBody("kind twice", M(["kind", "read"], ["kind", "read"], ["data", readData]));
  okBody("data twice", M(["kind", "read"], ["data", readData], ["data", readData]), { unknown: "read" });
  okBody("saved without remind_at", { kind: "saved.changed", data: [U(10), 7, false] }, { kind: "saved.changed", data: { channel: T(10), seq: 7, saved: false, remind_at: null } });
  okBody("uint 16 index key", { kind: "read", data: M([u16(0), U(10)], [1, 7], [2, 0]) }, { unknown: "read" });
  okBody("uint 8 index keys", { kind: "read", data: M([u8(0), U(10)], [1n, 7], [2, 0]) }, { kind: "read", data: readExpect });
  okBody("text uuid in payload", { kind: "read", data: { ...readData, channel: T(10) } }, { kind: "read", data: readExpect });
  okBody("braced uuid in payload", { kind: "read", data: { ...readData, channel: `{${T(10).toUpperCase()}}` } }, { kind: "read", data: readExpect });
  okBody("bin kind in map", { kind: bytesOf("read"), data: readData }, { unknown: "read" });
  okBody("left reason unit map", { kind: "channel.left", data: { channel: U(10), reason: { left: null } } }, { kind: "channel.left", data: { channel: T(10), reason: "left" } });
  okBody("left reason index", { kind: "channel.left", data: { channel: U(10), reason: 0 } }, { unknown: "channel.left" });
  okBody("left reason empty map after data", { data: { channel: U(10), reason: { removed: {} } }, kind: "channel.left" }, { kind: "channel.left", data: { channel: T(10), reason: "removed" } });
  okBody("left reason empty map before data", { kind: "channel.left", data: { channel: U(10), reason: { removed: {} } } }, { unknown: "channel.left" });
  okBody("mention_count too large", { kind: "read", data: { ...readData, mention_count: 4294967296n } }, { unknown: "read" });
  okBody("channel kind bare index", { kind: "channel.joined", data: { channel: { ...channelWire, kind: 2 }, membership: membershipWire } }, { unknown: "channel.joined" });
  okBody("channel kind unit map", { kind: "channel.joined", data: { channel: { ...channelWire, kind: { dm: null } }, membership: membershipWire } }, { kind: "channel.joined", data: { channel: { ...channelExpect, kind: "dm" }, membership: membershipExpect } });
  okBody("profile with dnd", { kind: "profile.changed", data: { user: userWire, dnd_until: AT_TEXT } }, { kind: "profile.changed", data: { user: userExpect, dnd_until: AT } });
  okBody("prefs keywords nil", { kind: "prefs.changed", data: { prefs: { keywords: null, mail_digest: true } } }, { unknown: "prefs.changed" });
  okBody("extra key named like kind", { kind: "read", data: readData, kind2: 1 }, { kind: "read", data: readExpect });
  badBody("kind nil", { kind: null, data: readData });
  badBody("integer key in body", M([true, 1], ["kind", "read"]));
  badFrame("user event body nested too deep", "user.event", ue(1, { kind: "x", data: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]] }), "decode: depth limit exceeded");
}
badFrame("user event two elements", "user.event", [1, AT], "decode: invalid length 2, expected struct UserEvent with 3 elements");
badFrame("user event without event", "user.event", { user_seq: 1, at: AT }, "decode: missing field `event`");
badFrame("user event without at", "user.event", { user_seq: 1, event: { kind: "x" } }, "decode: missing field `at`");
badFrame("user event text", "user.event", "x", 'decode: invalid type: string "x", expected struct UserEvent');
okFrame("user event as array", "user.event", [5, AT, ["x.y"]], "UserEvent", { user_seq: 5, at: AT, event: { unknown: "x.y" } });
okFrame("user.events", "user.events", { events: [ue(1, { kind: "read", data: { channel: U(10), seq: 7, mention_count: 1, unread: true } }), ue(2, { kind: "call.missed", data: {} }), [3, AT_TEXT, ["thread.read", [U(10), 3, 4]]]], more: true }, "UserEvents", { events: [ueExpect(1, { kind: "read", data: { channel: T(10), seq: 7, mention_count: 1, unread: true } }), ueExpect(2, { unknown: "call.missed" }), ueExpect(3, { kind: "thread.read", data: { channel: T(10), root_seq: 3, seq: 4 } })], more: true });
okFrame("user.events empty", "user.events", { events: [], more: false }, "UserEvents", { events: [], more: false });
badFrame("user.events events map", "user.events", { events: {}, more: false }, "decode: invalid type: map, expected a sequence");
badFrame("user.events one bad event", "user.events", { events: [ue(1, { kind: "x" }), ue(2, "bad")], more: false }, "decode: data did not match any variant of untagged enum UserEventBody");
badFrame("user.events text", "user.events", "x", 'decode: invalid type: string "x", expected struct UserEvents');
badFrame("user event seq as text", "user.event", { user_seq: T(1), at: AT, event: ["x"] }, `decode: invalid type: string "${T(1)}", expected u64`);

// Channel events.
const ce = (seq, body, actor = U(4)) => ({ channel: U(10), seq, at: AT, actor, event: body });
const ceExpect = (seq, body, actor = T(4)) => ({ channel: T(10), seq, at: AT, actor, event: body });
const channelBodies = [
  ["message.new", { message: messageWire(901, true) }, { message: messageExpect(901, true) }],
  ["message.edit", { msg_seq: 901, body: "edited", attachments: [{ kind: "file", data: driveFileWire(2) }], edited_at: AT }, { msg_seq: 901, body: "edited", attachments: [{ kind: "file", data: driveFileExpect(2) }], edited_at: AT }],
  ["message.delete", { msg_seq: 901, deleted_at: AT_TEXT }, { msg_seq: 901, deleted_at: AT }],
  ["reaction.add", { msg_seq: 901, emoji: ":tada:", user: U(5) }, { msg_seq: 901, emoji: ":tada:", user: T(5) }],
  ["reaction.remove", [901, ":tada:", U(5)], { msg_seq: 901, emoji: ":tada:", user: T(5) }],
  ["pin.add", { msg_seq: 901, by: U(5), note: "x" }, { msg_seq: 901, by: T(5) }],
  ["pin.remove", { msg_seq: 901, by: T(5) }, { msg_seq: 901, by: T(5) }],
  ["channel.update", { channel: channelWire }, { channel: channelExpect }],
  ["member.join", { user: U(6), role: "member" }, { user: T(6), role: "member" }],
  ["member.update", { user: U(6), role: { manager: null } }, { user: T(6), role: "manager" }],
  ["member.leave", { user: U(6), removed_by: U(4) }, { user: T(6), removed_by: T(4) }],
];
channelBodies.forEach(([kind, data, expect], i) => {
  okFrame(`channel.event ${kind}`, "channel.event", ce(200 + i, { kind, data }), "ChannelEvent", ceExpect(200 + i, { kind, data: expect }));
  okFrame(`channel.event ${kind} data first`, "channel.event", ce(200 + i, { data, kind }), "ChannelEvent", ceExpect(200 + i, { kind, data: expect }));
  okFrame(`channel.event ${kind} array body`, "channel.event", ce(200 + i, [kind, data]), "ChannelEvent", ceExpect(200 + i, { kind, data: expect }));
});
{
  const del = { msg_seq: 9, deleted_at: AT };
  const delExpect = { kind: "message.delete", data: { msg_seq: 9, deleted_at: AT } };
  const okEv = (name, wire, expect) => okFrame(`channel event: ${name}`, "channel.event", wire, "ChannelEvent", expect);
  const badEv = (name, wire, error) => badFrame(`channel event: ${name}`, "channel.event", wire, error);
  const okBody = (name, b, expect) => okEv(`body ${name}`, ce(1, b), ceExpect(1, expect));
  const badBody = (name, b) => badEv(`body ${name}`, ce(1, b), "decode: data did not match any variant of untagged enum ChannelEventBody");
  okEv("keys reversed", M(["event", { kind: "message.delete", data: del }], ["actor", U(4)], ["at", AT], ["seq", 1], ["channel", U(10)]), ceExpect(1, delExpect));
  okEv("extra keys", M(["channel", U(10)], ["x", { a: { b: 1 } }], [7, [1]], ["seq", 1], ["at", AT], ["event", { kind: "message.delete", data: del }]), ceExpect(1, delExpect, null));
  okEv("index keys without actor", M([0, U(10)], [1, 1], [2, AT], [4, { kind: "message.delete", data: del }]), ceExpect(1, delExpect, null));
  okEv("actor nil", ce(1, { kind: "message.delete", data: del }, null), ceExpect(1, delExpect, null));
  okEv("array form", [U(10), 1, AT, null, { kind: "message.delete", data: del }], ceExpect(1, delExpect, null));
  okEv("text uuids accepted", { channel: T(10), seq: 1, at: AT, actor: T(4), event: { kind: "message.delete", data: del } }, ceExpect(1, delExpect));
  badEv("three elements", [U(10), 1, AT], "decode: invalid length 4, expected struct ChannelEvent with 5 elements");
  badEv("two elements", [U(10), 1], "decode: invalid length 2, expected struct ChannelEvent with 5 elements");
  badEv("six elements", [U(10), 1, AT, null, ["x"], 1], "decode: array had incorrect length, expected 5");
  badEv("seq twice", M(["channel", U(10)], ["seq", 1], ["seq", 1], ["at", AT], ["event", ["x"]]), "decode: duplicate field `seq`");
  badEv("without event", { channel: U(10), seq: 1, at: AT }, "decode: missing field `event`");
  badEv("without seq and event", { channel: U(10), at: AT }, "decode: missing field `seq`");
  badEv("text", "x", 'decode: invalid type: string "x", expected struct ChannelEvent');
  badEv("empty bin", new Uint8Array(0), "decode: invalid length 0, expected struct ChannelEvent with 5 elements");
  badEv("bad uuid text", { channel: "abcd", seq: 1, at: AT, event: ["x"] }, "decode: UUID parsing failed: invalid length: expected length 32 for simple format, found 4");
  badEv("integer channel", { channel: 5, seq: 1, at: AT, event: ["x"] }, "decode: invalid type: integer `5`, expected a formatted UUID string");
  badEv("float key", M([1.5, 1], ["channel", U(10)]), "decode: invalid type: floating point `1.5`, expected field identifier");
  okBody("message.new without data", { kind: "message.new" }, { unknown: "message.new" });
  okBody("edit without attachments", { kind: "message.edit", data: { msg_seq: 1, body: "b", edited_at: AT } }, { unknown: "message.edit" });
  okBody("unknown kind", { kind: "poll.vote", data: [1, 2, 3] }, { unknown: "poll.vote" });
  okBody("kind in capitals", { kind: "PIN.ADD", data: { msg_seq: 1, by: U(5) } }, { unknown: "PIN.ADD" });
  okBody("member.leave array", ["member.leave", { user: U(6) }], { kind: "member.leave", data: { user: T(6), removed_by: null } });
  okBody("member.leave one-element payload", ["member.leave", [U(6)]], { kind: "member.leave", data: { user: T(6), removed_by: null } });
  badBody("array with unknown kind", ["poll.vote", {}]);
  okBody("kind alone in array", ["message.new"], { unknown: "message.new" });
  okBody("index kind in array", [3, { msg_seq: 1, emoji: "e", user: U(5) }], { kind: "reaction.add", data: { msg_seq: 1, emoji: "e", user: T(5) } });
  badBody("index 11 in array", [11, {}]);
  badBody("integer kind in map", { kind: 3, data: { msg_seq: 1, emoji: "e", user: U(5) } });
  okBody("kind unit map", { kind: { "pin.add": null }, data: { msg_seq: 1, by: U(5) } }, { kind: "pin.add", data: { msg_seq: 1, by: T(5) } });
  badBody("kind twice", M(["data", { msg_seq: 1, by: U(5) }], ["kind", "pin.add"], ["kind", "pin.remove"]));
  badBody("bare text", "message.new");
  badBody("empty array", []);
  okBody("role owner", { kind: "member.update", data: { user: U(6), role: "owner" } }, { unknown: "member.update" });
  okBody("role empty unit after data", { data: { user: U(6), role: { manager: {} } }, kind: "member.update" }, { kind: "member.update", data: { user: T(6), role: "manager" } });
  okBody("role empty unit before data", { kind: "member.update", data: { user: U(6), role: { manager: {} } } }, { unknown: "member.update" });
  okBody("author kind empty unit after data", { data: { message: { ...messageWire(3, false), author_kind: { bot: {} } } }, kind: "message.new" }, { kind: "message.new", data: { message: { ...messageExpect(3, false), author_kind: "bot" } } });
  okBody("role bare index", { kind: "member.join", data: { user: U(6), role: 1 } }, { unknown: "member.join" });
  okBody("message without created_at", { kind: "message.new", data: { message: (({ created_at, ...m }) => m)(messageWire(3, false)) } }, { unknown: "message.new" });
  okBody("message minimal", { kind: "message.new", data: { message: messageWire(3, false) } }, { kind: "message.new", data: { message: messageExpect(3, false) } });
  okBody("message as array", { kind: "message.new", data: [Object.values({ ...messageExpect(3, false) }).map((v, i) => (i === 0 ? U(10) : i === 2 ? U(23) : i === 3 ? U(4) : v))] }, { kind: "message.new", data: { message: messageExpect(3, false) } });
  okBody("author kind unit map index", { kind: "message.new", data: { message: { ...messageWire(3, false), author_kind: M([2, null]) } } }, { kind: "message.new", data: { message: { ...messageExpect(3, false), author_kind: "bot" } } });
  okBody("author kind bare integer", { kind: "message.new", data: { message: { ...messageWire(3, false), author_kind: 2 } } }, { unknown: "message.new" });
  okBody("reaction index keys", { kind: "reaction.add", data: M([0, 1], [1, "e"], [2, U(5)], [3, "skip"]) }, { kind: "reaction.add", data: { msg_seq: 1, emoji: "e", user: T(5) } });
  okBody("edit with empty attachments", { kind: "message.edit", data: { msg_seq: 1, body: "b", attachments: [], edited_at: AT } }, { kind: "message.edit", data: { msg_seq: 1, body: "b", attachments: [], edited_at: AT } });
  okBody("edit two elements", { kind: "message.edit", data: [1, "b"] }, { unknown: "message.edit" });
  okBody("attachment data first and unknown", { kind: "message.edit", data: { msg_seq: 1, body: "b", attachments: [{ data: driveFileWire(3), kind: "file" }, ["sticker"], { kind: "file", data: {} }], edited_at: AT } }, { kind: "message.edit", data: { msg_seq: 1, body: "b", attachments: [{ kind: "file", data: driveFileExpect(3) }, { unknown: "sticker" }, { unknown: "file" }], edited_at: AT } });
  okBody("bad attachment element", { kind: "message.edit", data: { msg_seq: 1, body: "b", attachments: [7], edited_at: AT } }, { unknown: "message.edit" });
}
{
  const batch = [ce(300, { kind: "message.new", data: { message: messageWire(300, true) } }), ce(301, { kind: "reaction.add", data: { msg_seq: 300, emoji: ":+1:", user: U(5) } }), ce(302, { kind: "typing.start", data: null }, null)];
  okFrame("channel.events", "channel.events", { channel: U(10), events: batch, more: true }, "ChannelEvents", { channel: T(10), events: [ceExpect(300, { kind: "message.new", data: { message: messageExpect(300, true) } }), ceExpect(301, { kind: "reaction.add", data: { msg_seq: 300, emoji: ":+1:", user: T(5) } }), ceExpect(302, { unknown: "typing.start" }, null)], more: true });
  okFrame("channel.events empty", "channel.events", { channel: U(10), events: [], more: false }, "ChannelEvents", { channel: T(10), events: [], more: false });
  okFrame("channel.events array", "channel.events", [U(10), [], false], "ChannelEvents", { channel: T(10), events: [], more: false });
  badFrame("channel.events two elements", "channel.events", [U(10), []], "decode: invalid length 2, expected struct ChannelEvents with 3 elements");
  badFrame("channel.events channel twice", "channel.events", M(["channel", U(10)], ["events", []], ["more", false], ["channel", U(10)]), "decode: duplicate field `channel`");
  badFrame("channel.events one bad event", "channel.events", { channel: U(10), events: [batch[0], ce(5, "bad")], more: false }, "decode: data did not match any variant of untagged enum ChannelEventBody");
  badFrame("channel.events text channel", "channel.events", { channel: T(10), events: [], more: false }, `decode: invalid type: string "${T(10)}", expected a 16 byte array`);
  badFrame("channel.events nil", "channel.events", null, "decode: invalid type: unit value, expected struct ChannelEvents");
}

// Client frames: the bytes our encoder must write. The C++ test builds the frame of each name.
const cf = (name, t, d, r = 0) => client.push({ name, hex: hex(pack(r ? { t, r, d } : { t, d })) });
const fileAtt = { kind: "file", data: { drive: "company", node_id: U(60), version: U(70), name: "a.pdf", size: 1234, mime: "application/pdf" } };
cf("hello", "hello", { session: "sess-token", device_id: U(2), user_seq: 42, client_version: "0.1.0", capabilities: ["presence", "calls"] }, 1);
cf("hello large user_seq", "hello", { session: "", device_id: U(2), user_seq: 18446744073709551615n, client_version: "0.1.0", capabilities: [] });
cf("auth.refresh", "auth.refresh", { token: "t0k3n" }, 2);
cf("channels.warm", "channels.warm", { ids: [U(10), U(11), U(12)] });
cf("channels.warm empty", "channels.warm", { ids: [] });
cf("channel.events_since", "channel.events_since", { channel: U(10), seq: 300, limit: 200 }, 3);
cf("channel.events_since without limit", "channel.events_since", { channel: U(10), seq: 0 });
cf("msg.send minimal", "msg.send", { channel: U(10), client_msg_id: U(30), body: "hello" }, 4);
cf("msg.send full", "msg.send", { channel: U(10), client_msg_id: U(30), body: "reply", thread_root_seq: 5, attachments: [fileAtt, { kind: "sticker" }] }, 5);
cf("msg.send empty attachments", "msg.send", { channel: U(10), client_msg_id: U(30), body: "x", attachments: [] });
cf("msg.edit", "msg.edit", { channel: U(10), seq: 901, body: "edited" }, 6);
cf("msg.edit empty attachments", "msg.edit", { channel: U(10), seq: 901, body: "edited", attachments: [] });
cf("msg.delete", "msg.delete", { channel: U(10), seq: 70000 });
cf("reaction.add", "reaction.add", { channel: U(10), seq: 901, emoji: ":tada:" }, 4294967295);
cf("reaction.remove", "reaction.remove", { channel: U(10), seq: 901, emoji: ":tada:" });
cf("read", "read", { channel: U(10), seq: 901 });
cf("read in thread unread", "read", { channel: U(10), seq: 901, thread_root_seq: 5, unread: true });
cf("read unread only", "read", { channel: U(10), seq: 901, unread: true });
cf("typing", "typing", { channel: U(10) });
cf("typing in thread", "typing", { channel: U(10), thread_root_seq: 5 });
cf("presence.sub", "presence.sub", { users: [U(5), U(6)] });
cf("call.ring", "call.ring", { channel: U(10), call_id: U(40), url: "https://meet.example.com/r/abc" });
cf("call.answer", "call.answer", { channel: U(10), call_id: U(40) });
cf("call.decline", "call.decline", { channel: U(10), call_id: U(40) });
cf("call.decline with reply", "call.decline", { channel: U(10), call_id: U(40), reply: "In a meeting" });
cf("call.cancel", "call.cancel", { channel: U(10), call_id: U(40) });
cf("ping", "ping", {});
cf("ping with request id", "ping", {}, 7);
cf("pong", "pong", {});
cf("other", "presence.unsub", {});

// Read marker payloads read back (the store reads them; the frame writes them).
const rd = (name, v, read) => clientReads.push({ name, hex: hex(pack(v)), read });
const rdBad = (name, v, error) => clientReads.push({ name, hex: hex(pack(v)), error });
rd("map unread false", { channel: U(10), seq: 7, unread: false }, { channel: T(10), seq: 7, thread_root_seq: null, unread: false });
rd("map thread nil", { channel: U(10), seq: 7, thread_root_seq: null }, { channel: T(10), seq: 7, thread_root_seq: null, unread: false });
rd("array of two", [U(10), 7], { channel: T(10), seq: 7, thread_root_seq: null, unread: false });
rd("array of four", [U(10), 7, 3, true], { channel: T(10), seq: 7, thread_root_seq: 3, unread: true });
rdBad("array of one", [U(10)], "invalid length 1, expected struct Read with 4 elements");
rdBad("array of five", [U(10), 7, null, false, 1], "array had incorrect length, expected 4");
rdBad("unread 1", { channel: U(10), seq: 7, unread: 1 }, "invalid type: integer `1`, expected a boolean");
rdBad("unread nil", { channel: U(10), seq: 7, unread: null }, "invalid type: unit value, expected a boolean");
rdBad("empty bin", new Uint8Array(0), "invalid length 0, expected struct Read with 4 elements");
rdBad("boolean", true, "invalid type: boolean `true`, expected struct Read");
rdBad("text channel", { channel: T(10), seq: 7 }, `invalid type: string "${T(10)}", expected a 16 byte array`);

// ---- output ----------------------------------------------------------------------------------

// JSON has no 64-bit integers: BigInts are written as bare digits, which the C++ reader takes
// exactly.
function stringify(v) {
  return JSON.stringify(v, (_, x) => (typeof x === "bigint" ? `@@${x}@@` : x), 1).replace(
    /"@@(-?\d+)@@"/g,
    "$1",
  );
}

for (const list of [server, client, clientReads]) {
  const names = new Set();
  for (const c of list) {
    if (names.has(c.name)) throw new Error(`duplicate vector name: ${c.name}`);
    names.add(c.name);
  }
}

const out = join(dirname(fileURLToPath(import.meta.url)), "frames.json");
writeFileSync(out, stringify({ server, client, client_reads: clientReads }) + "\n");
console.log(`${server.length} server, ${client.length} client, ${clientReads.length} read vectors -> ${out}`);
