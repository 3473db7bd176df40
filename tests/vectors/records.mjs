// Golden vectors for the shared records (channels, memberships, users, statuses, preferences,
// messages, attachments and cards), encoded by @msgpack/msgpack rather than by our own writer.
//
//   node records.mjs          writes records.json beside this script
//   node records.mjs --check  fails when records.json differs from what this script makes
//
// Each case holds the input bytes (hex), the reader that takes them ("record", "form") and either
// the value the reader must give, in the canonical JSON shape below, or its exact error text.
// Cases whose record has a writer also hold "written": the bytes our writer must produce for that
// value, built here from the writing rules with the same encoder.
//
// Canonical shape of a value: records as objects with every field (absent optionals as null),
// UUIDs as lower-case hyphenated text, timestamps as integer microseconds, enumerations as their
// text, attachments as {kind, data} (an unknown kind as {kind} alone), card blocks as {type, ...}.
import { encode } from "@msgpack/msgpack";
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const here = dirname(fileURLToPath(import.meta.url));
const outPath = join(here, "records.json");

// ---- encoding helpers -------------------------------------------------------------------------

class Raw {
  constructor(bytes) {
    this.bytes = bytes;
  }
}
class Entries {
  constructor(list) {
    this.list = list;
  }
}
const hexBytes = (hex) => Buffer.from(hex.replace(/\s+/g, ""), "hex");
const raw = (hex) => new Raw(hexBytes(hex));
// A map with its entries exactly as listed: any key kind, repeats allowed.
const entries = (...list) => new Entries(list);
const intOf = (marker, width, v, signed) => {
  const b = Buffer.alloc(1 + width);
  b[0] = marker;
  const big = BigInt(v);
  if (width === 1) signed ? b.writeInt8(Number(big), 1) : b.writeUInt8(Number(big), 1);
  if (width === 2) signed ? b.writeInt16BE(Number(big), 1) : b.writeUInt16BE(Number(big), 1);
  if (width === 4) signed ? b.writeInt32BE(Number(big), 1) : b.writeUInt32BE(Number(big), 1);
  if (width === 8) signed ? b.writeBigInt64BE(big, 1) : b.writeBigUInt64BE(big, 1);
  return new Raw(b);
};
const u8 = (v) => intOf(0xcc, 1, v, false);
const u16 = (v) => intOf(0xcd, 2, v, false);
const u32 = (v) => intOf(0xce, 4, v, false);
const u64 = (v) => intOf(0xcf, 8, v, false);
const i8 = (v) => intOf(0xd0, 1, v, true);
const i64 = (v) => intOf(0xd3, 8, v, true);
const bin = (text) => new Uint8Array(Buffer.from(text, "utf8"));
const binHex = (hex) => new Uint8Array(hexBytes(hex));

// Integers in the shortest form: numbers inside the 32-bit ranges as numbers, the rest as BigInt
// (the encoder writes those as uint 64 / int 64, which is then the shortest form too).
function norm(v) {
  if (typeof v === "bigint" || (typeof v === "number" && Number.isInteger(v))) {
    const big = BigInt(v);
    if (big >= -(2n ** 31n) && big < 2n ** 32n) return Number(big);
    return big;
  }
  if (Array.isArray(v)) return v.map(norm);
  if (v instanceof Uint8Array) return v;
  if (v && typeof v === "object") {
    const o = {};
    for (const k of Object.keys(v)) o[k] = norm(v[k]);
    return o;
  }
  return v;
}
const lib = (v) => Buffer.from(encode(norm(v), { useBigInt64: true }));

function special(v) {
  if (v instanceof Raw || v instanceof Entries) return true;
  if (Array.isArray(v)) return v.some(special);
  if (v instanceof Uint8Array) return false;
  if (v && typeof v === "object") return Object.values(v).some(special);
  return false;
}
function arrayHeader(n) {
  if (n < 16) return Buffer.from([0x90 + n]);
  const b = Buffer.alloc(3);
  b[0] = 0xdc;
  b.writeUInt16BE(n, 1);
  return b;
}
function mapHeader(n) {
  if (n < 16) return Buffer.from([0x80 + n]);
  const b = Buffer.alloc(3);
  b[0] = 0xde;
  b.writeUInt16BE(n, 1);
  return b;
}
// The encoder does the work; only containers holding hand-made parts get their header from here.
function pack(v) {
  if (v instanceof Raw) return v.bytes;
  if (!special(v)) return lib(v);
  if (v instanceof Entries)
    return Buffer.concat([mapHeader(v.list.length), ...v.list.flatMap(([k, x]) => [pack(k), pack(x)])]);
  if (Array.isArray(v)) return Buffer.concat([arrayHeader(v.length), ...v.map(pack)]);
  const keys = Object.keys(v);
  return Buffer.concat([mapHeader(keys.length), ...keys.flatMap((k) => [lib(k), pack(v[k])])]);
}

// ---- identifiers and times --------------------------------------------------------------------

const uuidText = (n) => `0190f0e0-7a1b-7c2d-8e3f-${n.toString(16).padStart(12, "0")}`;
const uuidBytes = (text) => new Uint8Array(Buffer.from(text.replace(/-/g, ""), "hex"));
const C = uuidText(0xc1);
const U = uuidText(0xa1);
const U2 = uuidText(0xa2);
const M = uuidText(0x111);
const N1 = uuidText(0xf1);
const V1 = uuidText(0xf2);
const [Cb, Ub, U2b, Mb, N1b, V1b] = [C, U, U2, M, N1, V1].map(uuidBytes);
const T = 1718000000123456; // 2024-06-10T06:13:20.123456Z
const T2 = 1718003600000000;
const T_RFC = "2024-06-10T06:13:20.123456Z";
const T_MAX = 253402300799999999n;

// ---- the cases --------------------------------------------------------------------------------

const cases = [];
const writtenOf = new Map(); // record name -> function(canonical value) -> plain value to encode
// The original bytes an unknown attachment keeps, by its canonical object.
const kept = new WeakMap();

function add(name, record, forms, input, outcome) {
  const list = forms === "both" ? ["msgpack", "decoded"] : [forms];
  const hex = pack(input).toString("hex");
  for (const form of list) {
    const c = { name, record, form, hex };
    if ("error" in outcome) {
      c.error = outcome.error;
    } else {
      c.value = outcome.value;
      const w = writtenOf.get(record);
      if (w && outcome.write !== false) c.written = pack(w(outcome.value)).toString("hex");
    }
    cases.push(c);
  }
}
const ok = (value, extra = {}) => ({ value, ...extra });
const err = (error) => ({ error });

// Canonical values with their defaults filled in declared order.
const channel = (o) => ({
  id: C, kind: "public", name: null, topic: null, created_by: null, created_at: T, archived_at: null,
  member_count: 3, has_guests: false, guest_project: null, last_seq: 0, retention_days: null,
  members: null, ...o,
});
const membership = (o) => ({
  role: "member", notify: "all", muted: false, hidden: false, sidebar_section: null, joined_seq: 10,
  last_read_seq: 12, mention_count: 0, joined_at: T, ...o,
});
const status = (o) => ({ text: null, emoji: null, until: null, ...o });
const user = (o) => ({
  id: U, display_name: "Ada", email: "ada@example.com", role: "member", status: null, timezone: null,
  avatar_url: null, enabled: true, ...o,
});
const prefs = (o) => ({ keywords: [], mail_digest: false, timezone: null, ...o });
const driveFile = (o) => ({
  drive: "https://drive.example.com", node_id: N1, version: V1, name: "plan.pdf", size: 2048,
  mime: "application/pdf", thumb: null, received: false, delete_after: null, ...o,
});
const callCard = (o) => ({ url: "https://meet.example.com/r/1", started_at: null, ...o });
const eventCard = (o) => ({
  uid: "evt-1@example.com", title: "Planning", starts_at: T, ends_at: T2, all_day: false,
  location: null, meet_url: null, organizer: null, ...o,
});
const mailCard = (o) => ({
  from: "bob@example.com", from_name: null, subject: "Hello", snippet: "Hi there", sent_at: T, eml: null,
  ...o,
});
const linkPreview = (o) => ({ url: "https://example.com/a", title: null, description: null, site_name: null, image: null, ...o });
const card = (o) => ({ stripe: null, fallback: null, blocks: [], ...o });
const image = (o) => ({ src: "https://img.example.com/1.png", alt: "a chart", ...o });
const button = (o) => ({ text: "Open", style: null, url: null, action_id: null, value: null, ...o });
const field = (o) => ({ title: null, text: "value", wide: false, ...o });
const blk = {
  header: (text) => ({ type: "header", text }),
  text: (o) => ({ type: "text", text: "para", image: null, button: null, block_id: null, ...o }),
  fields: (fields) => ({ type: "fields", fields }),
  image: (o) => ({ type: "image", image: image({}), title: null, ...o }),
  context: (o) => ({ type: "context", text: "small", time: null, ...o }),
  divider: () => ({ type: "divider" }),
  actions: (o) => ({ type: "actions", buttons: [], block_id: null, ...o }),
  unknown: () => ({ type: "unknown" }),
};
const att = (kind, data) => ({ kind, data });
function unknownAtt(kind, original) {
  const v = { kind };
  kept.set(v, original);
  return v;
}
const reaction = (o) => ({ emoji: "👍", count: 1, users: [U], ...o });
const message = (o) => ({
  channel: C, seq: 42, id: M, author_id: U, author_kind: "user", author_name: null, client_msg_id: null,
  body: "hello", thread_root_seq: null, reply_count: null, last_reply_at: null, attachments: [],
  reactions: [], pinned: false, edited_at: null, deleted_at: null, created_at: T, ...o,
});

// ---- the writing rules, as plain objects for the encoder --------------------------------------

const present = (v) => v !== null && v !== undefined;
function fromPairs(pairs) {
  const o = {};
  for (const [k, v] of pairs) o[k] = v;
  return o;
}
// Keeps fields in declared order, leaving out those the rule drops.
function recordOf(value, order, omit, conv = {}) {
  const pairs = [];
  for (const k of order) {
    const v = value[k];
    if (omit.includes(k) && !present(v)) continue;
    if (k === "received" && v === false) continue;
    if (k === "wide" && v === false) continue;
    pairs.push([k, conv[k] ? conv[k](v) : v === undefined ? null : v]);
  }
  return fromPairs(pairs);
}
const optUuid = (v) => (present(v) ? uuidBytes(v) : null);
const wStatus = (s) => recordOf(s, ["text", "emoji", "until"], ["text", "emoji", "until"]);
const wUser = (v) =>
  recordOf(v, ["id", "display_name", "email", "role", "status", "timezone", "avatar_url", "enabled"],
    ["status", "timezone", "avatar_url"], { id: uuidBytes, status: wStatus });
const wPrefs = (v) => recordOf(v, ["keywords", "mail_digest", "timezone"], ["timezone"]);
const wDrive = (v) =>
  recordOf(v, ["drive", "node_id", "version", "name", "size", "mime", "thumb", "received", "delete_after"],
    ["thumb", "delete_after"], { node_id: uuidBytes, version: uuidBytes });
const wCall = (v) => recordOf(v, ["url", "started_at"], ["started_at"]);
const wEvent = (v) =>
  recordOf(v, ["uid", "title", "starts_at", "ends_at", "all_day", "location", "meet_url", "organizer"],
    ["location", "meet_url", "organizer"]);
const wMail = (v) =>
  recordOf(v, ["from", "from_name", "subject", "snippet", "sent_at", "eml"], ["from_name", "eml"], { eml: wDrive });
const wLink = (v) =>
  recordOf(v, ["url", "title", "description", "site_name", "image"], ["title", "description", "site_name", "image"]);
const wImage = (v) => recordOf(v, ["src", "alt"], []);
const wButton = (v) => recordOf(v, ["text", "style", "url", "action_id", "value"], ["style", "url", "action_id", "value"]);
const wField = (v) => recordOf(v, ["title", "text", "wide"], ["title"]);
function wBlock(b) {
  const rest = { ...b };
  switch (b.type) {
    case "header": return recordOf(rest, ["type", "text"], []);
    case "text": return recordOf(rest, ["type", "text", "image", "button", "block_id"], ["image", "button", "block_id"], { image: wImage, button: wButton });
    case "fields": return { type: "fields", fields: b.fields.map(wField) };
    case "image": return recordOf(rest, ["type", "image", "title"], ["title"], { image: wImage });
    case "context": return recordOf(rest, ["type", "text", "time"], ["time"]);
    case "actions": return recordOf(rest, ["type", "buttons", "block_id"], ["block_id"], { buttons: (l) => l.map(wButton) });
    default: return { type: b.type };
  }
}
const wCard = (v) => recordOf(v, ["stripe", "fallback", "blocks"], ["stripe", "fallback"], { blocks: (l) => l.map(wBlock) });
const payloadWriters = { file: wDrive, call: wCall, event: wEvent, mail: wMail, unfurl: wLink, card: wCard };
function wAttachment(a) {
  // An attachment this client could not read goes back out exactly as it came.
  if (kept.has(a)) return kept.get(a);
  if (!("data" in a)) return { kind: a.kind };
  return { kind: a.kind, data: payloadWriters[a.kind](a.data) };
}
const wReaction = (r) => ({ emoji: r.emoji, count: r.count, users: r.users.map(uuidBytes) });
const wMessage = (v) =>
  recordOf(v,
    ["channel", "seq", "id", "author_id", "author_kind", "author_name", "client_msg_id", "body", "thread_root_seq",
      "reply_count", "last_reply_at", "attachments", "reactions", "pinned", "edited_at", "deleted_at", "created_at"],
    ["author_name", "client_msg_id", "thread_root_seq", "reply_count", "last_reply_at", "edited_at", "deleted_at"],
    { channel: uuidBytes, id: uuidBytes, author_id: uuidBytes, client_msg_id: optUuid,
      attachments: (l) => l.map(wAttachment), reactions: (l) => l.map(wReaction) });

writtenOf.set("User", wUser);
writtenOf.set("UserStatus", (s) => (s === null ? null : wStatus(s)));
writtenOf.set("Prefs", wPrefs);
writtenOf.set("DriveFile", wDrive);
writtenOf.set("CallCard", wCall);
writtenOf.set("EventCard", wEvent);
writtenOf.set("MailCard", wMail);
writtenOf.set("LinkPreview", wLink);
writtenOf.set("MessageCard", wCard);
writtenOf.set("CardBlock", wBlock);
writtenOf.set("Attachment", wAttachment);
writtenOf.set("AttachmentList", (l) => l.map(wAttachment));
writtenOf.set("OptAttachmentList", (l) => (l === null ? null : l.map(wAttachment)));
writtenOf.set("Message", wMessage);

// ---- Channel ----------------------------------------------------------------------------------

const chMin = { id: Cb, kind: "public", created_at: T, member_count: 3, last_seq: 0 };
add("channel: required keys only", "Channel", "both", chMin, ok(channel({})));
add("channel: unknown key is skipped", "Channel", "both", { ...chMin, color: { a: [1, 2] } }, ok(channel({})));
add("channel: index keys", "Channel", "both", entries([0, Cb], [1, "public"], [5, T], [7, 3], [10, 0]), ok(channel({})));
add("channel: missing last_seq", "Channel", "both", { id: Cb, kind: "public", created_at: T, member_count: 3 }, err("missing field `last_seq`"));
add("channel: missing id and kind reports id", "Channel", "both", { created_at: T, member_count: 3, last_seq: 0 }, err("missing field `id`"));
add("channel: has_guests nil", "Channel", "both", { ...chMin, has_guests: null }, err("invalid type: unit value, expected a boolean"));
add("channel: has_guests true", "Channel", "both", { ...chMin, has_guests: true }, ok(channel({ has_guests: true })));
add("channel: members nil", "Channel", "both", { ...chMin, members: null }, ok(channel({})));
add("channel: members empty", "Channel", "both", { ...chMin, members: [] }, ok(channel({ members: [] })));
add("channel: one member", "Channel", "both", { ...chMin, members: [Ub] }, ok(channel({ members: [U] })));
add("channel: every field", "Channel", "both",
  { id: Cb, kind: "private", name: "general", topic: "", created_by: Ub, created_at: T, archived_at: T2,
    member_count: 4294967295, has_guests: true, guest_project: U2b, last_seq: 2n ** 64n - 1n, retention_days: 30,
    members: [Ub, U2b] },
  ok(channel({ kind: "private", name: "general", topic: "", created_by: U, archived_at: T2,
    member_count: 4294967295, has_guests: true, guest_project: U2, last_seq: "18446744073709551615",
    retention_days: 30, members: [U, U2] })));
add("channel: 11-element array", "Channel", "both", [Cb, "dm", null, null, null, T, null, 2, false, null, 17],
  ok(channel({ kind: "dm", member_count: 2, last_seq: 17 })));
add("channel: 13-element array", "Channel", "both", [Cb, "group", "g", null, null, T, null, 5, false, null, 1, 7, []],
  ok(channel({ kind: "group", name: "g", member_count: 5, last_seq: 1, retention_days: 7, members: [] })));
add("channel: 10-element array", "Channel", "both", [Cb, "dm", null, null, null, T, null, 2, false, null], err("invalid length 10, expected struct Channel with 13 elements"));
add("channel: 8-element array", "Channel", "both", [Cb, "dm", null, null, null, T, null, 2], err("invalid length 10, expected struct Channel with 13 elements"));
add("channel: 3-element array", "Channel", "both", [Cb, "dm", null], err("invalid length 5, expected struct Channel with 13 elements"));
add("channel: empty array", "Channel", "both", [], err("invalid length 0, expected struct Channel with 13 elements"));
add("channel: 14-element array", "Channel", "msgpack", [Cb, "dm", null, null, null, T, null, 2, false, null, 17, null, null, 1], err("array had incorrect length, expected 13"));
add("channel: 14-element array", "Channel", "decoded", [Cb, "dm", null, null, null, T, null, 2, false, null, 17, null, null, 1], err("invalid length 14, expected 13 elements in sequence"));
add("channel: kind case differs", "Channel", "both", { ...chMin, kind: "Public" }, err("unknown variant `Public`, expected one of `public`, `private`, `dm`, `group`"));
add("channel: kind group", "Channel", "both", { ...chMin, kind: "group" }, ok(channel({ kind: "group" })));
add("channel: member_count above u32", "Channel", "both", { ...chMin, member_count: 4294967296 }, err("invalid value: integer `4294967296`, expected u32"));
add("channel: retention_days negative", "Channel", "both", { ...chMin, retention_days: -1 }, err("invalid value: integer `-1`, expected u32"));
add("channel: last_seq negative", "Channel", "both", { ...chMin, last_seq: -5 }, err("invalid value: integer `-5`, expected u64"));
add("channel: kind as single-entry map", "Channel", "decoded", { ...chMin, kind: { dm: null } }, ok(channel({ kind: "dm" })));
add("channel: kind as bare index", "Channel", "decoded", { ...chMin, kind: 2 }, err("invalid type: integer `2`, expected string or map"));
add("channel: kind as bare index", "Channel", "msgpack", { ...chMin, kind: 2 }, ok(channel({ kind: "dm" })));
add("channel: kind index out of range", "Channel", "msgpack", { ...chMin, kind: 4 }, err("invalid value: integer `4`, expected variant index 0 <= i < 4"));
add("channel: a text", "Channel", "both", "general", err("invalid type: string \"general\", expected struct Channel"));
add("channel: duplicate id", "Channel", "both", entries(["id", Cb], ["kind", "public"], ["id", Cb]), err("duplicate field `id`"));
add("channel: id as text in a buffered payload", "Channel", "decoded", { ...chMin, id: C }, ok(channel({})));
add("channel: id as bin key", "Channel", "both", entries([bin("id"), Cb], ["kind", "public"], ["created_at", T], ["member_count", 3], ["last_seq", 0]), ok(channel({})));
add("channel: uint16 index key in a buffered payload", "Channel", "decoded", entries([u16(0), Cb], [1, "public"], [5, T], [7, 3], [10, 0]), err("invalid type: integer `0`, expected field identifier"));
add("channel: uint16 index key read directly", "Channel", "msgpack", entries([u16(0), Cb], [1, "public"], [5, T], [7, 3], [10, 0]), ok(channel({})));
add("channel: created_at as RFC 3339 text", "Channel", "both", { ...chMin, created_at: T_RFC }, ok(channel({})));

// ---- Membership -------------------------------------------------------------------------------

const mbMin = { role: "member", notify: "all", muted: false, hidden: false, joined_seq: 10, last_read_seq: 12, mention_count: 0, joined_at: T };
add("membership: required keys", "Membership", "both", mbMin, ok(membership({})));
add("membership: sidebar section", "Membership", "both", { ...mbMin, sidebar_section: "Work" }, ok(membership({ sidebar_section: "Work" })));
add("membership: empty sidebar section", "Membership", "both", { ...mbMin, sidebar_section: "" }, ok(membership({ sidebar_section: "" })));
add("membership: sidebar section nil", "Membership", "both", { ...mbMin, sidebar_section: null }, ok(membership({})));
const { muted: _m, ...mbNoMuted } = mbMin;
add("membership: missing muted", "Membership", "both", mbNoMuted, err("missing field `muted`"));
add("membership: muted nil", "Membership", "both", { ...mbMin, muted: null }, err("invalid type: unit value, expected a boolean"));
add("membership: 9-element array", "Membership", "both", ["manager", "mentions", true, false, null, 10, 12, 1, T],
  ok(membership({ role: "manager", notify: "mentions", muted: true, mention_count: 1 })));
add("membership: 4-element array", "Membership", "both", ["manager", "mentions", true, false], err("invalid length 5, expected struct Membership with 9 elements"));
add("membership: 5-element array", "Membership", "both", ["manager", "mentions", true, false, "s"], err("invalid length 5, expected struct Membership with 9 elements"));
add("membership: notify case differs", "Membership", "both", { ...mbMin, notify: "Mentions" }, err("unknown variant `Mentions`, expected one of `all`, `mentions`, `none`"));
add("membership: notify none", "Membership", "both", { ...mbMin, notify: "none" }, ok(membership({ notify: "none" })));
add("membership: company role text", "Membership", "both", { ...mbMin, role: "owner" }, err("unknown variant `owner`, expected `member` or `manager`"));
add("membership: notify as single-entry map", "Membership", "decoded", { ...mbMin, notify: { none: null } }, ok(membership({ notify: "none" })));
add("membership: notify as bare index", "Membership", "decoded", { ...mbMin, notify: 2 }, err("invalid type: integer `2`, expected string or map"));
add("membership: notify index out of range", "Membership", "msgpack", { ...mbMin, notify: 3 }, err("invalid value: integer `3`, expected variant index 0 <= i < 3"));
add("membership: role index out of range", "Membership", "msgpack", { ...mbMin, role: 2 }, err("invalid value: integer `2`, expected variant index 0 <= i < 2"));
add("membership: mention_count above u32", "Membership", "both", { ...mbMin, mention_count: 4294967296 }, err("invalid value: integer `4294967296`, expected u32"));
add("membership: a boolean", "Membership", "both", true, err("invalid type: boolean `true`, expected struct Membership"));

// ---- UserStatus and User ----------------------------------------------------------------------

add("status: nil is no status", "UserStatus", "msgpack", null, ok(null));
add("status: empty map", "UserStatus", "msgpack", {}, ok(status({})));
add("status: empty array", "UserStatus", "msgpack", [], ok(status({})));
add("status: one-element array", "UserStatus", "msgpack", ["in a meeting"], ok(status({ text: "in a meeting" })));
add("status: text and end", "UserStatus", "msgpack", { text: "away", until: T }, ok(status({ text: "away", until: T })));
add("status: every field", "UserStatus", "msgpack", { until: T, emoji: "🌴", text: "holiday" }, ok(status({ text: "holiday", emoji: "🌴", until: T })));
add("status: end as RFC 3339 text", "UserStatus", "msgpack", { until: T_RFC }, ok(status({ until: T })));
add("status: nil fields", "UserStatus", "msgpack", { text: null, emoji: null, until: null }, ok(status({})));
add("status: duplicate text", "UserStatus", "msgpack", entries(["text", "a"], ["text", "b"]), err("duplicate field `text`"));
add("status: four elements", "UserStatus", "msgpack", ["a", "b", T, 1], err("array had incorrect length, expected 3"));

const usMin = { id: Ub, display_name: "Ada", email: "ada@example.com", role: "member", enabled: true };
add("user: required keys", "User", "both", usMin, ok(user({})));
add("user: every field", "User", "both",
  { ...usMin, status: { text: "busy", emoji: ":x:", until: T }, timezone: "Europe/Oslo", avatar_url: "https://a.example.com/u.png" },
  ok(user({ status: status({ text: "busy", emoji: ":x:", until: T }), timezone: "Europe/Oslo", avatar_url: "https://a.example.com/u.png" })));
add("user: only a time zone", "User", "both", { ...usMin, timezone: "UTC" }, ok(user({ timezone: "UTC" })));
add("user: empty status", "User", "both", { ...usMin, status: {} }, ok(user({ status: status({}) })));
add("user: empty time zone text", "User", "both", { ...usMin, timezone: "" }, ok(user({ timezone: "" })));
const { enabled: _e, ...usNoEnabled } = usMin;
add("user: missing enabled", "User", "both", usNoEnabled, err("missing field `enabled`"));
add("user: status nil", "User", "both", { ...usMin, status: null }, ok(user({})));
add("user: enabled nil", "User", "both", { ...usMin, enabled: null }, err("invalid type: unit value, expected a boolean"));
add("user: 8-element array", "User", "both", [Ub, "Ada", "ada@example.com", "guest", null, null, null, false], ok(user({ role: "guest", enabled: false })));
add("user: 4-element array", "User", "both", [Ub, "Ada", "ada@example.com", "guest"], err("invalid length 7, expected struct User with 8 elements"));
add("user: 2-element array", "User", "both", [Ub, "Ada"], err("invalid length 2, expected struct User with 8 elements"));
add("user: role case differs", "User", "both", { ...usMin, role: "Admin" }, err("unknown variant `Admin`, expected one of `owner`, `admin`, `member`, `guest`"));
add("user: channel role text", "User", "both", { ...usMin, role: "manager" }, err("unknown variant `manager`, expected one of `owner`, `admin`, `member`, `guest`"));
add("user: role as single-entry map", "User", "decoded", { ...usMin, role: { owner: null } }, ok(user({ role: "owner" })));
add("user: role as bare index", "User", "decoded", { ...usMin, role: 0 }, err("invalid type: integer `0`, expected string or map"));
add("user: role as bare index", "User", "msgpack", { ...usMin, role: 3 }, ok(user({ role: "guest" })));
add("user: role index out of range", "User", "msgpack", { ...usMin, role: 4 }, err("invalid value: integer `4`, expected variant index 0 <= i < 4"));
add("user: unknown key", "User", "both", { ...usMin, pronouns: ["she", { x: 1 }] }, ok(user({})));
add("user: status that is no status", "User", "decoded", { ...usMin, status: ["a", "b", T, 1] }, err("invalid length 4, expected 3 elements in sequence"));
add("user: status that is no status", "User", "msgpack", { ...usMin, status: ["a", "b", T, 1] }, err("array had incorrect length, expected 3"));

// ---- Prefs ------------------------------------------------------------------------------------

add("prefs: empty keywords", "Prefs", "both", { keywords: [], mail_digest: false }, ok(prefs({})));
add("prefs: with time zone", "Prefs", "both", { keywords: ["deploy"], mail_digest: true, timezone: "Europe/Oslo" }, ok(prefs({ keywords: ["deploy"], mail_digest: true, timezone: "Europe/Oslo" })));
add("prefs: time zone nil", "Prefs", "both", { keywords: ["deploy"], mail_digest: true, timezone: null }, ok(prefs({ keywords: ["deploy"], mail_digest: true })));
add("prefs: keywords keep their order", "Prefs", "both", { mail_digest: false, keywords: ["b", "a", "b"] }, ok(prefs({ keywords: ["b", "a", "b"] })));
add("prefs: missing keywords", "Prefs", "both", { mail_digest: true }, err("missing field `keywords`"));
add("prefs: keywords nil", "Prefs", "both", { keywords: null, mail_digest: true }, err("invalid type: unit value, expected a sequence"));
add("prefs: keyword not a text", "Prefs", "both", { keywords: ["a", 1], mail_digest: true }, err("invalid type: integer `1`, expected a string"));
add("prefs: 2-element array", "Prefs", "both", [["deploy"], true], ok(prefs({ keywords: ["deploy"], mail_digest: true })));
add("prefs: 1-element array", "Prefs", "both", [["deploy"]], err("invalid length 1, expected struct Prefs with 3 elements"));
add("prefs: 4-element array", "Prefs", "msgpack", [["deploy"], true, "Z", 1], err("array had incorrect length, expected 3"));
add("prefs: 4-element array", "Prefs", "decoded", [["deploy"], true, "Z", 1], err("invalid length 4, expected 3 elements in sequence"));
add("prefs: unknown key", "Prefs", "both", { keywords: [], mail_digest: false, theme: "dark" }, ok(prefs({})));

// ---- PresenceState ----------------------------------------------------------------------------

add("presence state: text", "PresenceState", "msgpack", "away", ok("away"));
add("presence state: index", "PresenceState", "msgpack", 1, ok("away"));
add("presence state: uint 64 index", "PresenceState", "msgpack", u64(2), ok("offline"));
add("presence state: case differs", "PresenceState", "msgpack", "Away", err("unknown variant `Away`, expected one of `active`, `away`, `offline`"));
add("presence state: index out of range", "PresenceState", "msgpack", 3, err("invalid value: integer `3`, expected variant index 0 <= i < 3"));
add("presence state: single-entry map", "PresenceState", "msgpack", { offline: null }, ok("offline"));
add("presence state: two-entry map", "PresenceState", "msgpack", { offline: null, away: null }, err("array had incorrect length, expected 2"));
add("presence state: int 8 holding 1", "PresenceState", "msgpack", i8(1), err("invalid type: integer `1`, expected variant identifier"));
add("presence state: bin", "PresenceState", "msgpack", bin("active"), ok("active"));

// ---- payload records --------------------------------------------------------------------------

const DF = { drive: "https://drive.example.com", node_id: N1b, version: V1b, name: "plan.pdf", size: 2048, mime: "application/pdf" };
add("drive file: required keys", "DriveFile", "decoded", DF, ok(driveFile({})));
add("drive file: every field", "DriveFile", "decoded", { ...DF, thumb: "data:image/png;base64,AA==", received: true, delete_after: T },
  ok(driveFile({ thumb: "data:image/png;base64,AA==", received: true, delete_after: T })));
add("drive file: received only", "DriveFile", "decoded", { ...DF, received: true }, ok(driveFile({ received: true })));
add("drive file: received false", "DriveFile", "decoded", { ...DF, received: false }, ok(driveFile({})));
add("drive file: size 0", "DriveFile", "decoded", { ...DF, size: 0 }, ok(driveFile({ size: 0 })));
add("drive file: size 2^32", "DriveFile", "decoded", { ...DF, size: 2n ** 32n }, ok(driveFile({ size: 4294967296 })));
add("drive file: delete_after at the epoch", "DriveFile", "decoded", { ...DF, delete_after: 0 }, ok(driveFile({ delete_after: 0 })));
add("drive file: delete_after before the epoch", "DriveFile", "decoded", { ...DF, delete_after: -1 }, ok(driveFile({ delete_after: -1 })));
add("drive file: thumb and delete_after nil", "DriveFile", "decoded", { ...DF, thumb: null, delete_after: null }, ok(driveFile({})));
add("drive file: received nil", "DriveFile", "decoded", { ...DF, received: null }, err("invalid type: unit value, expected a boolean"));
const { drive: _d, ...DFnoDrive } = DF;
add("drive file: key case differs", "DriveFile", "decoded", { Drive: "x", ...DFnoDrive }, err("missing field `drive`"));
add("drive file: unknown key with nested value", "DriveFile", "decoded", { ...DF, extra: { a: [1, { b: 2 }] } }, ok(driveFile({})));
add("drive file: thumb twice, both nil", "DriveFile", "decoded", entries(["thumb", null], ["thumb", null]), err("duplicate field `thumb`"));
add("drive file: node_id as text then index key", "DriveFile", "decoded", entries(["node_id", N1], [1, N1b]), err("duplicate field `node_id`"));
add("drive file: missing version and size", "DriveFile", "decoded", { drive: "d", node_id: N1b, name: "n", mime: "m" }, err("missing field `version`"));
add("drive file: node_id as text", "DriveFile", "decoded", { ...DF, node_id: N1.toUpperCase() }, ok(driveFile({})));
add("drive file: node_id of 15 bytes", "DriveFile", "decoded", { ...DF, node_id: N1b.slice(0, 15) }, err("UUID parsing failed: invalid length: expected 16 bytes, found 15"));
add("drive file: node_id not a UUID text", "DriveFile", "decoded", { ...DF, node_id: "abc" }, err("UUID parsing failed: invalid length: expected length 32 for simple format, found 3"));
add("drive file: node_id a number", "DriveFile", "decoded", { ...DF, node_id: 7 }, err("invalid type: integer `7`, expected a formatted UUID string"));
add("drive file: delete_after as RFC 3339 text", "DriveFile", "decoded", { ...DF, delete_after: T_RFC }, ok(driveFile({ delete_after: T })));
add("drive file: delete_after past year 9999", "DriveFile", "decoded", { ...DF, delete_after: T_MAX + 1n }, err("timestamp outside the years 0 to 9999"));
add("drive file: delete_after a boolean", "DriveFile", "decoded", { ...DF, delete_after: true }, err("invalid type: boolean `true`, expected an RFC 3339 timestamp or microseconds since the Unix epoch"));
add("drive file: size as int 64", "DriveFile", "decoded", { ...DF, size: i64(5) }, ok(driveFile({ size: 5 })));
add("drive file: size negative", "DriveFile", "decoded", { ...DF, size: -1 }, err("invalid value: integer `-1`, expected u64"));
add("drive file: size a float", "DriveFile", "decoded", { ...DF, size: 1.5 }, err("invalid type: floating point `1.5`, expected u64"));
add("drive file: name as bin", "DriveFile", "decoded", { ...DF, name: bin("plan.pdf") }, ok(driveFile({})));
add("drive file: name as bin that is not UTF-8", "DriveFile", "decoded", { ...DF, name: binHex("ff fe") }, err("invalid value: byte array, expected a string"));
const DFarr = ["https://drive.example.com", N1b, V1b, "plan.pdf", 2048, "application/pdf"];
add("drive file: 5-element array", "DriveFile", "decoded", DFarr.slice(0, 5), err("invalid length 5, expected struct DriveFile with 9 elements"));
add("drive file: 6-element array", "DriveFile", "decoded", DFarr, ok(driveFile({})));
add("drive file: 7-element array", "DriveFile", "decoded", [...DFarr, "t"], ok(driveFile({ thumb: "t" })));
add("drive file: 8-element array", "DriveFile", "decoded", [...DFarr, null, true], ok(driveFile({ received: true })));
add("drive file: 9-element array", "DriveFile", "decoded", [...DFarr, null, false, T], ok(driveFile({ delete_after: T })));
add("drive file: 10-element array", "DriveFile", "decoded", [...DFarr, null, false, T, 1], err("invalid length 10, expected 9 elements in sequence"));
add("drive file: a text", "DriveFile", "decoded", "plan.pdf", err("invalid type: string \"plan.pdf\", expected struct DriveFile"));
add("drive file: nil", "DriveFile", "decoded", null, err("invalid type: unit value, expected struct DriveFile"));
add("drive file: boolean key", "DriveFile", "decoded", entries([true, 1]), err("invalid type: boolean `true`, expected field identifier"));

add("call card: url only", "CallCard", "decoded", { url: "x" }, ok(callCard({ url: "x" })));
add("call card: with start", "CallCard", "decoded", { url: "x", started_at: T }, ok(callCard({ url: "x", started_at: T })));
add("call card: start nil", "CallCard", "decoded", { url: "x", started_at: null }, ok(callCard({ url: "x" })));
add("call card: start twice, both nil", "CallCard", "decoded", entries(["url", "x"], ["started_at", null], ["started_at", null]), err("duplicate field `started_at`"));
add("call card: missing url", "CallCard", "decoded", { started_at: 0 }, err("missing field `url`"));
add("call card: 1-element array", "CallCard", "decoded", ["x"], ok(callCard({ url: "x" })));
add("call card: empty array", "CallCard", "decoded", [], err("invalid length 0, expected struct CallCard with 2 elements"));
add("call card: 3-element array", "CallCard", "decoded", ["x", 0, 1], err("invalid length 3, expected 2 elements in sequence"));
add("call card: index keys and one past the end", "CallCard", "decoded", entries([0, "x"], [1, T], [2, { any: [] }]), ok(callCard({ url: "x", started_at: T })));
add("call card: nil key", "CallCard", "decoded", entries([null, 1], ["url", "x"]), err("invalid type: unit value, expected field identifier"));
add("call card: float key", "CallCard", "decoded", entries([0.5, 1], ["url", "x"]), err("invalid type: floating point `0.5`, expected field identifier"));
add("call card: key case differs", "CallCard", "decoded", { URL: "x" }, err("missing field `url`"));
add("call card: bin key", "CallCard", "decoded", entries([bin("url"), "x"]), ok(callCard({ url: "x" })));
add("call card: a text", "CallCard", "decoded", "x", err("invalid type: string \"x\", expected struct CallCard"));

const EV = { uid: "evt-1@example.com", title: "Planning", starts_at: T, ends_at: T2, all_day: false };
const { all_day: _a, ...EVnoAllDay } = EV;
add("event card: required keys", "EventCard", "decoded", EV, ok(eventCard({})));
add("event card: missing all_day", "EventCard", "decoded", EVnoAllDay, err("missing field `all_day`"));
add("event card: all_day nil", "EventCard", "decoded", { ...EV, all_day: null }, err("invalid type: unit value, expected a boolean"));
add("event card: all_day 1", "EventCard", "decoded", { ...EV, all_day: 1 }, err("invalid type: integer `1`, expected a boolean"));
add("event card: 5-element array", "EventCard", "decoded", ["evt-1@example.com", "Planning", T, T2, true], ok(eventCard({ all_day: true })));
add("event card: 4-element array", "EventCard", "decoded", ["evt-1@example.com", "Planning", T, T2], err("invalid length 4, expected struct EventCard with 8 elements"));
add("event card: 9-element array", "EventCard", "decoded", ["u", "t", T, T2, true, null, null, null, 1], err("invalid length 9, expected 8 elements in sequence"));
add("event card: missing title and ends_at", "EventCard", "decoded", { uid: "u", starts_at: T, all_day: false }, err("missing field `title`"));
add("event card: only meet_url", "EventCard", "decoded", { ...EV, meet_url: "https://meet.example.com/x" }, ok(eventCard({ meet_url: "https://meet.example.com/x" })));
add("event card: every field", "EventCard", "decoded", { ...EV, location: "Room 1", meet_url: "m", organizer: "o@example.com" }, ok(eventCard({ location: "Room 1", meet_url: "m", organizer: "o@example.com" })));
add("event card: start as RFC 3339 text", "EventCard", "decoded", { ...EV, starts_at: T_RFC }, ok(eventCard({})));
add("event card: start past year 9999", "EventCard", "decoded", { ...EV, starts_at: T_MAX + 1n }, err("timestamp outside the years 0 to 9999"));
add("event card: start nil", "EventCard", "decoded", { ...EV, starts_at: null }, err("invalid type: unit value, expected an RFC 3339 timestamp or microseconds since the Unix epoch"));
add("event card: start as bad text", "EventCard", "decoded", { ...EV, starts_at: "yesterday" }, err("timestamp is not valid RFC 3339"));

const MC = { from: "bob@example.com", subject: "Hello", snippet: "Hi there", sent_at: T };
add("mail card: required keys", "MailCard", "decoded", MC, ok(mailCard({})));
add("mail card: 1-element array", "MailCard", "decoded", ["a"], err("invalid length 2, expected struct MailCard with 6 elements"));
add("mail card: empty array", "MailCard", "decoded", [], err("invalid length 0, expected struct MailCard with 6 elements"));
add("mail card: 3-element array", "MailCard", "decoded", ["a", null, "s"], err("invalid length 3, expected struct MailCard with 6 elements"));
add("mail card: 5-element array", "MailCard", "decoded", ["bob@example.com", "Bob", "Hello", "Hi there", T], ok(mailCard({ from_name: "Bob" })));
add("mail card: 5-element array with nil name", "MailCard", "decoded", ["bob@example.com", null, "Hello", "Hi there", T], ok(mailCard({})));
add("mail card: 7-element array", "MailCard", "decoded", ["bob@example.com", null, "Hello", "Hi there", T, null, 1], err("invalid length 7, expected 6 elements in sequence"));
add("mail card: eml nil", "MailCard", "decoded", { ...MC, eml: null }, ok(mailCard({})));
add("mail card: eml without drive", "MailCard", "decoded", { ...MC, eml: DFnoDrive }, err("missing field `drive`"));
add("mail card: with eml and name", "MailCard", "decoded", { ...MC, from_name: "Bob", eml: { ...DF, received: true } }, ok(mailCard({ from_name: "Bob", eml: driveFile({ received: true }) })));

add("link preview: url only", "LinkPreview", "decoded", { url: "x" }, ok(linkPreview({ url: "x" })));
add("link preview: every field", "LinkPreview", "decoded", { url: "x", title: "t", description: "d", site_name: "s", image: "data:image/png;base64,AA==" },
  ok(linkPreview({ url: "x", title: "t", description: "d", site_name: "s", image: "data:image/png;base64,AA==" })));
add("link preview: site_name twice", "LinkPreview", "decoded", entries(["url", "x"], ["site_name", "a"], ["site_name", "b"]), err("duplicate field `site_name`"));
add("link preview: 6-element array", "LinkPreview", "decoded", ["x", null, null, null, null, 1], err("invalid length 6, expected 5 elements in sequence"));
add("link preview: empty array", "LinkPreview", "decoded", [], err("invalid length 0, expected struct LinkPreview with 5 elements"));
add("link preview: a text", "LinkPreview", "decoded", "x", err("invalid type: string \"x\", expected struct LinkPreview"));

// ---- cards ------------------------------------------------------------------------------------

const B = { text: "Open" };
const P = { src: "https://img.example.com/1.png", alt: "a chart" };
add("block: divider", "CardBlock", "decoded", { type: "divider" }, ok(blk.divider()));
add("block: unknown type with entries", "CardBlock", "decoded", entries(["type", "poll"], ["q", [1, { a: 2 }]], [true, null]), ok(blk.unknown()));
add("block: written unknown reads as unknown", "CardBlock", "decoded", { type: "unknown" }, ok(blk.unknown()));
add("block: tag after the fields", "CardBlock", "decoded", { text: "hi", type: "context" }, ok(blk.context({ text: "hi" })));
add("block: tag case differs", "CardBlock", "decoded", { type: "Context", text: "hi" }, ok(blk.unknown()));
add("block: empty tag text", "CardBlock", "decoded", { type: "" }, ok(blk.unknown()));
add("block: tag index 4", "CardBlock", "decoded", { type: 4, text: "hi" }, ok(blk.context({ text: "hi" })));
add("block: tag index 7", "CardBlock", "decoded", { type: 7 }, ok(blk.unknown()));
add("block: tag index 9", "CardBlock", "decoded", { type: 9, x: 1 }, ok(blk.unknown()));
add("block: tag true", "CardBlock", "decoded", { type: true }, err("invalid type: boolean `true`, expected variant identifier"));
add("block: tag twice", "CardBlock", "decoded", entries(["type", "divider"], ["type", "divider"]), err("duplicate field `type`"));
add("block: no tag", "CardBlock", "decoded", { text: "hi" }, err("missing field `type`"));
add("block: tag as bin", "CardBlock", "decoded", entries([bin("type"), bin("header")], ["text", "T"]), ok(blk.header("T")));
add("block: context array", "CardBlock", "decoded", ["context", "hi"], ok(blk.context({ text: "hi" })));
add("block: context array with time", "CardBlock", "decoded", ["context", "hi", T], ok(blk.context({ text: "hi", time: T })));
add("block: context array too long", "CardBlock", "decoded", ["context", "hi", T, 1], err("invalid length 3, expected 2 elements in sequence"));
add("block: context empty array", "CardBlock", "decoded", ["context"], err("invalid length 0, expected struct variant CardBlock::Context with 2 elements"));
add("block: divider array", "CardBlock", "decoded", ["divider"], ok(blk.divider()));
add("block: divider array with an element", "CardBlock", "decoded", ["divider", 1], err("invalid length 1, expected 0 elements in sequence"));
add("block: unknown array with an element", "CardBlock", "decoded", ["poll", 1, 2], err("invalid length 2, expected 0 elements in sequence"));
add("block: empty array", "CardBlock", "decoded", [], err("missing field `type`"));
add("block: a text", "CardBlock", "decoded", "header", err("invalid type: string \"header\", expected internally tagged enum CardBlock"));
add("block: context time nil", "CardBlock", "decoded", { type: "context", text: "hi", time: null }, ok(blk.context({ text: "hi" })));
add("block: context with time", "CardBlock", "decoded", { type: "context", text: "hi", time: T }, ok(blk.context({ text: "hi", time: T })));
add("block: context text twice", "CardBlock", "decoded", entries(["type", "context"], ["text", "a"], ["text", "b"]), err("duplicate field `text`"));
add("block: context without text", "CardBlock", "decoded", { type: "context" }, err("missing field `text`"));
add("block: header", "CardBlock", "decoded", { type: "header", text: "Title" }, ok(blk.header("Title")));
add("block: header empty text", "CardBlock", "decoded", { type: "header", text: "" }, ok(blk.header("")));
add("block: header without text", "CardBlock", "decoded", { type: "header" }, err("missing field `text`"));
add("block: text with only block_id", "CardBlock", "decoded", { type: "text", block_id: "b" }, err("missing field `text`"));
add("block: text only", "CardBlock", "decoded", { type: "text", text: "para" }, ok(blk.text({})));
add("block: text with nils", "CardBlock", "decoded", { type: "text", text: "para", image: null, button: null, block_id: null }, ok(blk.text({})));
add("block: text with picture", "CardBlock", "decoded", { type: "text", text: "para", image: P }, ok(blk.text({ image: image({}) })));
add("block: text with block_id", "CardBlock", "decoded", { type: "text", text: "para", block_id: "b1" }, ok(blk.text({ block_id: "b1" })));
add("block: text with everything", "CardBlock", "decoded", { type: "text", text: "para", image: P, button: { text: "Go", style: "primary", url: "u" }, block_id: "b1" },
  ok(blk.text({ image: image({}), button: button({ text: "Go", style: "primary", url: "u" }), block_id: "b1" })));
add("block: text picture without alt", "CardBlock", "decoded", { type: "text", text: "t", image: { src: "s" } }, err("missing field `alt`"));
add("block: text empty picture", "CardBlock", "decoded", { type: "text", text: "t", image: {} }, err("missing field `src`"));
add("block: picture keys reversed", "CardBlock", "decoded", { type: "image", image: { alt: "a chart", src: "https://img.example.com/1.png" } }, ok(blk.image({})));
add("block: image nil", "CardBlock", "decoded", { type: "image", image: null }, err("invalid type: unit value, expected struct CardImage"));
add("block: image without picture", "CardBlock", "decoded", { type: "image", title: "t" }, err("missing field `image`"));
add("block: image title nil", "CardBlock", "decoded", { type: "image", image: P, title: null }, ok(blk.image({})));
add("block: image with title", "CardBlock", "decoded", { type: "image", image: P, title: "Chart" }, ok(blk.image({ title: "Chart" })));
add("block: text index keys", "CardBlock", "decoded", entries(["type", "text"], [0, "para"], [3, "b3"], [4, "x"], ["style", "y"]), ok(blk.text({ block_id: "b3" })));
add("block: text block_id twice", "CardBlock", "decoded", entries(["type", "text"], ["text", "t"], ["block_id", "a"], ["block_id", "b"]), err("duplicate field `block_id`"));
add("block: image title twice", "CardBlock", "decoded", entries(["type", "image"], ["image", P], ["title", "a"], ["title", "b"]), err("duplicate field `title`"));
add("block: text image nil then picture", "CardBlock", "decoded", entries(["type", "text"], ["text", "t"], ["image", null], ["image", P]), err("duplicate field `image`"));
add("block: text array", "CardBlock", "decoded", ["text", "para"], ok(blk.text({})));
add("block: text array with button", "CardBlock", "decoded", ["text", "para", null, B], ok(blk.text({ button: button({}) })));
add("block: image empty array", "CardBlock", "decoded", ["image"], err("invalid length 0, expected struct variant CardBlock::Image with 2 elements"));
add("block: header array too long", "CardBlock", "decoded", ["header", "t", "t"], err("invalid length 2, expected 1 element in sequence"));
add("block: picture array", "CardBlock", "decoded", ["image", ["https://img.example.com/1.png", "a chart"]], ok(blk.image({})));
add("block: picture array of one", "CardBlock", "decoded", ["image", ["s"]], err("invalid length 1, expected struct CardImage with 2 elements"));
add("block: picture array of three", "CardBlock", "decoded", ["image", ["s", "a", "t"]], err("invalid length 3, expected 2 elements in sequence"));
add("block: empty alt", "CardBlock", "decoded", { type: "image", image: { src: "s", alt: "" } }, ok(blk.image({ image: image({ src: "s", alt: "" }) })));
add("block: fields empty", "CardBlock", "decoded", { type: "fields", fields: [] }, ok(blk.fields([])));
add("block: fields missing", "CardBlock", "decoded", { type: "fields" }, err("missing field `fields`"));
add("block: fields nil", "CardBlock", "decoded", { type: "fields", fields: null }, err("invalid type: unit value, expected a sequence"));
add("block: fields array too long", "CardBlock", "decoded", ["fields", [], 1], err("invalid length 2, expected 1 element in sequence"));
add("block: fields empty body array", "CardBlock", "decoded", ["fields"], err("invalid length 0, expected struct variant CardBlock::Fields with 1 element"));
add("block: actions", "CardBlock", "decoded", { type: "actions", buttons: [B] }, ok(blk.actions({ buttons: [button({})] })));
add("block: actions with block_id", "CardBlock", "decoded", { type: "actions", buttons: [B], block_id: "a1" }, ok(blk.actions({ buttons: [button({})], block_id: "a1" })));
add("block: actions without buttons", "CardBlock", "decoded", { type: "actions", block_id: "a1" }, err("missing field `buttons`"));
add("block: actions empty body array", "CardBlock", "decoded", ["actions"], err("invalid length 0, expected struct variant CardBlock::Actions with 2 elements"));
add("block: actions body array", "CardBlock", "decoded", ["actions", [["Go"]]], ok(blk.actions({ buttons: [button({ text: "Go" })] })));
const fieldsBlock = (...fs) => ({ type: "fields", fields: fs });
add("field: text only", "CardBlock", "decoded", fieldsBlock({ text: "v" }), ok(blk.fields([field({ text: "v" })])));
add("field: title, text and wide", "CardBlock", "decoded", fieldsBlock({ title: "t", text: "v", wide: true }), ok(blk.fields([field({ title: "t", text: "v", wide: true })])));
add("field: wide false", "CardBlock", "decoded", fieldsBlock({ title: "t", text: "v", wide: false }), ok(blk.fields([field({ title: "t", text: "v" })])));
add("field: wide nil", "CardBlock", "decoded", fieldsBlock({ text: "v", wide: null }), err("invalid type: unit value, expected a boolean"));
add("field: title nil", "CardBlock", "decoded", fieldsBlock({ text: "v", title: null }), ok(blk.fields([field({ text: "v" })])));
add("field: array of two", "CardBlock", "decoded", fieldsBlock(["t", "v"]), ok(blk.fields([field({ title: "t", text: "v" })])));
add("field: array with nil title", "CardBlock", "decoded", fieldsBlock([null, "v", true]), ok(blk.fields([field({ text: "v", wide: true })])));
add("field: empty array", "CardBlock", "decoded", fieldsBlock([]), err("invalid length 1, expected struct CardField with 3 elements"));
add("field: array of one", "CardBlock", "decoded", fieldsBlock(["t"]), err("invalid length 1, expected struct CardField with 3 elements"));
add("field: array of four", "CardBlock", "decoded", fieldsBlock(["t", "v", true, true]), err("invalid length 4, expected 3 elements in sequence"));
add("field: a number", "CardBlock", "decoded", fieldsBlock(5), err("invalid type: integer `5`, expected struct CardField"));
add("field: second lacks text", "CardBlock", "decoded", fieldsBlock({ text: "a" }, { title: "b" }), err("missing field `text`"));
const actionsWith = (...bs) => ({ type: "actions", buttons: bs });
add("button: label only", "CardBlock", "decoded", actionsWith({ text: "t" }), ok(blk.actions({ buttons: [button({ text: "t" })] })));
add("button: all nil", "CardBlock", "decoded", actionsWith({ text: "t", style: null, url: null, action_id: null, value: null }), ok(blk.actions({ buttons: [button({ text: "t" })] })));
add("button: style and action", "CardBlock", "decoded", actionsWith({ text: "t", style: "danger", action_id: "u" }), ok(blk.actions({ buttons: [button({ text: "t", style: "danger", action_id: "u" })] })));
add("button: every field", "CardBlock", "decoded", actionsWith({ value: "v", action_id: "a", url: "u", style: "primary", text: "t" }), ok(blk.actions({ buttons: [button({ text: "t", style: "primary", url: "u", action_id: "a", value: "v" })] })));
add("button: style warning", "CardBlock", "decoded", actionsWith({ text: "t", style: "warning" }), err("unknown variant `warning`, expected `primary` or `danger`"));
add("button: style case differs", "CardBlock", "decoded", actionsWith({ text: "t", style: "Danger" }), err("unknown variant `Danger`, expected `primary` or `danger`"));
add("button: style map with nil", "CardBlock", "decoded", actionsWith({ text: "t", style: { primary: null } }), ok(blk.actions({ buttons: [button({ text: "t", style: "primary" })] })));
add("button: style map with empty map", "CardBlock", "decoded", actionsWith({ text: "t", style: { primary: {} } }), ok(blk.actions({ buttons: [button({ text: "t", style: "primary" })] })));
add("button: style map keyed 1", "CardBlock", "decoded", actionsWith({ text: "t", style: entries([1, null]) }), ok(blk.actions({ buttons: [button({ text: "t", style: "danger" })] })));
add("button: style map keyed 2", "CardBlock", "decoded", actionsWith({ text: "t", style: entries([2, null]) }), err("invalid value: integer `2`, expected variant index 0 <= i < 2"));
add("button: style bare 1", "CardBlock", "decoded", actionsWith({ text: "t", style: 1 }), err("invalid type: integer `1`, expected string or map"));
add("button: style map value 1", "CardBlock", "decoded", actionsWith({ text: "t", style: { primary: 1 } }), err("invalid type: integer `1`, expected unit"));
add("button: style empty map", "CardBlock", "decoded", actionsWith({ text: "t", style: {} }), err("invalid value: map, expected map with a single key"));
add("button: style map with boolean key", "CardBlock", "decoded", actionsWith({ text: "t", style: entries([true, null]) }), err("invalid type: boolean `true`, expected variant identifier"));
add("button: array of one", "CardBlock", "decoded", actionsWith(["t"]), ok(blk.actions({ buttons: [button({ text: "t" })] })));
add("button: array with style and url", "CardBlock", "decoded", actionsWith(["t", "primary", "u"]), ok(blk.actions({ buttons: [button({ text: "t", style: "primary", url: "u" })] })));
add("button: empty array", "CardBlock", "decoded", actionsWith([]), err("invalid length 0, expected struct CardButton with 5 elements"));
add("button: url twice, first nil", "CardBlock", "decoded", actionsWith(entries(["text", "t"], ["url", null], ["url", "u"])), err("duplicate field `url`"));
add("button: index keys", "CardBlock", "decoded", actionsWith(entries(["text", "t"], [3, "a"], [5, "x"], ["title", "y"])), ok(blk.actions({ buttons: [button({ text: "t", action_id: "a" })] })));
add("button: a text", "CardBlock", "decoded", actionsWith("Go"), err("invalid type: string \"Go\", expected struct CardButton"));

add("card: blocks only", "MessageCard", "decoded", { blocks: [] }, ok(card({})));
add("card: every field", "MessageCard", "decoded",
  { stripe: "good", fallback: "A card", blocks: [{ type: "header", text: "H" }, { type: "divider" }, { type: "poll" }] },
  ok(card({ stripe: "good", fallback: "A card", blocks: [blk.header("H"), blk.divider(), blk.unknown()] })));
add("card: one bad block fails the card", "MessageCard", "decoded", { blocks: [{ type: "header", text: "H" }, { type: "context" }] }, err("missing field `text`"));
add("card: missing blocks", "MessageCard", "decoded", { stripe: "good" }, err("missing field `blocks`"));
add("card: blocks nil", "MessageCard", "decoded", { blocks: null }, err("invalid type: unit value, expected a sequence"));
add("card: stripe nil", "MessageCard", "decoded", { stripe: null, blocks: [] }, ok(card({})));
add("card: unknown key", "MessageCard", "decoded", { blocks: [], theme: [1] }, ok(card({})));
add("card: stripe twice", "MessageCard", "decoded", entries(["stripe", "a"], ["stripe", "b"]), err("duplicate field `stripe`"));
add("card: array of two", "MessageCard", "decoded", [null, null], err("invalid length 2, expected struct MessageCard with 3 elements"));
add("card: array of three", "MessageCard", "decoded", ["danger", null, []], ok(card({ stripe: "danger" })));
add("card: array of four", "MessageCard", "decoded", [null, null, [], 1], err("invalid length 4, expected 3 elements in sequence"));
add("card: a text", "MessageCard", "decoded", "card", err("invalid type: string \"card\", expected struct MessageCard"));
add("card: index keys", "MessageCard", "decoded", entries([2, [["divider"]]], [1, "fb"], [3, "skipped"]), ok(card({ fallback: "fb", blocks: [blk.divider()] })));

// ---- attachments ------------------------------------------------------------------------------

const CALL = { url: "https://meet.example.com/r/1", started_at: T };
const callV = callCard({ started_at: T });
const LP = { url: "https://example.com/a", title: "A" };
const lpV = linkPreview({ title: "A" });
const EVENT = { ...EV, location: "Room 1" };
const eventV = eventCard({ location: "Room 1" });
add("attachment: call", "Attachment", "decoded", { kind: "call", data: CALL }, ok(att("call", callV)));
add("attachment: call, data first", "Attachment", "decoded", { data: CALL, kind: "call" }, ok(att("call", callV)));
add("attachment: call with other entries", "Attachment", "decoded", { x: 1, kind: "call", y: [null], data: CALL, z: { a: 1 } }, ok(att("call", callV)));
add("attachment: call array", "Attachment", "decoded", ["call", CALL], ok(att("call", callV)));
add("attachment: call array by index", "Attachment", "decoded", [1, CALL], ok(att("call", callV)));
add("attachment: file array by index", "Attachment", "decoded", [0, DF], ok(att("file", driveFile({}))));
add("attachment: index 6", "Attachment", "decoded", [6, { any: 1 }], err("data did not match any variant of untagged enum Attachment"));
{
  const input = { kind: "poll", data: { q: "lunch?", options: [1, 2] } };
  add("attachment: unknown kind keeps its data", "Attachment", "decoded", input, ok(unknownAtt("poll", input)));
}
{
  const input = { kind: "file", data: {} };
  add("attachment: file without its fields", "Attachment", "decoded", input, ok(unknownAtt("file", input)));
}
add("attachment: call without data", "Attachment", "decoded", { kind: "call" }, ok(unknownAtt("call", { kind: "call" })));
{
  const input = entries(["kind", "call"], ["data", CALL], ["data", CALL]);
  add("attachment: data twice", "Attachment", "decoded", input, ok(unknownAtt("call", input)));
}
add("attachment: kind twice", "Attachment", "decoded", entries(["kind", "call"], ["kind", "call"], ["data", CALL]), err("data did not match any variant of untagged enum Attachment"));
add("attachment: unknown kind array of two", "Attachment", "decoded", ["poll", {}], err("data did not match any variant of untagged enum Attachment"));
add("attachment: unknown kind array of one", "Attachment", "decoded", ["poll"], ok(unknownAtt("poll", ["poll"])));
add("attachment: known kind array of one", "Attachment", "decoded", ["call"], ok(unknownAtt("call", ["call"])));
add("attachment: empty array", "Attachment", "decoded", [], err("data did not match any variant of untagged enum Attachment"));
{
  const input = { kind: "CALL", data: CALL };
  add("attachment: kind in capitals", "Attachment", "decoded", input, ok(unknownAtt("CALL", input)));
}
add("attachment: kind as single-entry map", "Attachment", "decoded", { kind: { unfurl: null }, data: LP }, ok(att("unfurl", lpV)));
add("attachment: kind map with value 1", "Attachment", "decoded", { kind: { unfurl: 1 }, data: LP }, err("data did not match any variant of untagged enum Attachment"));
add("attachment: kind as index in a map", "Attachment", "decoded", { kind: 4, data: LP }, err("data did not match any variant of untagged enum Attachment"));
add("attachment: kind as bin in an array", "Attachment", "decoded", [bin("event"), EVENT], ok(att("event", eventV)));
{
  const input = { kind: bin("event"), data: EVENT };
  add("attachment: kind as bin in a map", "Attachment", "decoded", input, ok(unknownAtt("event", input)));
}
add("attachment: kind as bin that is not UTF-8", "Attachment", "decoded", { kind: binHex("ff"), data: EVENT }, err("data did not match any variant of untagged enum Attachment"));
add("attachment: index keys", "Attachment", "decoded", entries([0, "unfurl"], [1, LP]), ok(att("unfurl", lpV)));
add("attachment: uint16 index key", "Attachment", "decoded", entries([u16(0), "unfurl"], [1, LP]), err("data did not match any variant of untagged enum Attachment"));
add("attachment: boolean key", "Attachment", "decoded", entries([true, 1], ["kind", "call"], ["data", CALL]), err("data did not match any variant of untagged enum Attachment"));
add("attachment: a text", "Attachment", "decoded", "call", err("data did not match any variant of untagged enum Attachment"));
{
  const input = { kind: "mail", data: { ...MC, eml: { name: "x" } } };
  add("attachment: mail whose eml is no file", "Attachment", "decoded", input, ok(unknownAtt("mail", input)));
}
{
  const input = { kind: "event", data: EVnoAllDay };
  add("attachment: event without all_day", "Attachment", "decoded", input, ok(unknownAtt("event", input)));
}
{
  const input = { kind: "card", data: { blocks: [{ type: "actions", buttons: [{ text: "t", style: "warning" }] }] } };
  add("attachment: card with an unknown button style", "Attachment", "decoded", input, ok(unknownAtt("card", input)));
}
add("attachment: card", "Attachment", "decoded", { kind: "card", data: { fallback: "fb", blocks: [{ type: "poll", q: 1 }, ["text", "p"]] } },
  ok(att("card", card({ fallback: "fb", blocks: [blk.unknown(), blk.text({ text: "p" })] }))));
add("attachment: mail", "Attachment", "decoded", { kind: "mail", data: { ...MC, eml: DF } }, ok(att("mail", mailCard({ eml: driveFile({}) }))));
add("attachment: file with every field", "Attachment", "decoded", { kind: "file", data: { ...DF, thumb: "t", received: true, delete_after: T } },
  ok(att("file", driveFile({ thumb: "t", received: true, delete_after: T }))));

const ALL = [
  { kind: "file", data: DF }, { kind: "call", data: CALL }, { kind: "event", data: EVENT },
  { kind: "mail", data: MC }, { kind: "unfurl", data: LP }, { kind: "card", data: { blocks: [{ type: "divider" }] } },
];
const allV = [
  att("file", driveFile({})), att("call", callV), att("event", eventV), att("mail", mailCard({})), att("unfurl", lpV),
  att("card", card({ blocks: [blk.divider()] })),
];
add("attachment list: every kind", "AttachmentList", "both", ALL, ok(allV));
add("attachment list: empty", "AttachmentList", "both", [], ok([]));
add("attachment list: nil", "AttachmentList", "both", null, err("invalid type: unit value, expected a sequence"));
add("attachment list: a map", "AttachmentList", "both", {}, err("invalid type: map, expected a sequence"));
add("attachment list: empty bin", "AttachmentList", "msgpack", new Uint8Array(0), ok([]));
add("attachment list: bin", "AttachmentList", "msgpack", binHex("07"), err("data did not match any variant of untagged enum Attachment"));
add("attachment list: bin in a buffered value", "AttachmentList", "decoded", new Uint8Array(0), err("invalid type: byte array, expected a sequence"));
add("attachment list: second element is 7", "AttachmentList", "both", [ALL[1], 7, ALL[4]], err("data did not match any variant of untagged enum Attachment"));
{
  const poll = { kind: "poll", data: { q: 1 } };
  add("attachment list: unknown kind among known ones", "AttachmentList", "both", [ALL[1], poll, ALL[4]], ok([allV[1], unknownAtt("poll", poll), allV[4]]));
}
add("attachment list: element cut short", "AttachmentList", "msgpack", raw("91 82 a4 6b696e64 a4 63616c6c a4 64617461 81 a3 75726c a5 6869"), err("IO error while reading data: failed to fill whole buffer"));
add("attachment list: input ends before an element", "AttachmentList", "msgpack", raw("92 81 a4 6b696e64 a4 706f6c6c"), err("IO error while reading marker: failed to fill whole buffer"));
add("optional attachment list: nil", "OptAttachmentList", "msgpack", null, ok(null));
add("optional attachment list: empty", "OptAttachmentList", "msgpack", [], ok([]));
add("optional attachment list: one", "OptAttachmentList", "msgpack", [ALL[1]], ok([allV[1]]));

// ---- Message ----------------------------------------------------------------------------------

const MSG = { channel: Cb, seq: 42, id: Mb, author_id: Ub, author_kind: "user", body: "hello", attachments: [], reactions: [], pinned: false, created_at: T };
const msgAll = {
  ...MSG, author_name: "Ada", client_msg_id: U2b, thread_root_seq: 7, reply_count: 3, last_reply_at: T2,
  attachments: ALL, reactions: [{ emoji: "👍", count: 2, users: [Ub, U2b] }], pinned: true, edited_at: T2, deleted_at: T2,
};
const msgAllV = message({
  author_name: "Ada", client_msg_id: U2, thread_root_seq: 7, reply_count: 3, last_reply_at: T2, attachments: allV,
  reactions: [reaction({ count: 2, users: [U, U2] })], pinned: true, edited_at: T2, deleted_at: T2,
});
const msgArray = (m) => ["channel", "seq", "id", "author_id", "author_kind", "author_name", "client_msg_id", "body", "thread_root_seq",
  "reply_count", "last_reply_at", "attachments", "reactions", "pinned", "edited_at", "deleted_at", "created_at"].map((k) => (k in m ? m[k] : null));
add("message: required keys", "Message", "both", MSG, ok(message({})));
add("message: every optional nil", "Message", "both",
  { ...MSG, author_name: null, client_msg_id: null, thread_root_seq: null, reply_count: null, last_reply_at: null, edited_at: null, deleted_at: null },
  ok(message({})));
add("message: every field", "Message", "both", msgAll, ok(msgAllV));
for (const k of ["attachments", "reactions", "pinned"]) {
  const { [k]: _x, ...rest } = MSG;
  add(`message: missing ${k}`, "Message", "both", rest, err(`missing field \`${k}\``));
}
{
  const { body: _b, created_at: _c, ...rest } = MSG;
  add("message: missing body and created_at", "Message", "both", rest, err("missing field `body`"));
}
add("message: unknown key and key 17 skipped", "Message", "both", entries(...Object.entries(MSG), ["x", { y: [1] }], [17, [1, 2]]), ok(message({})));
{
  const { reactions: _r, ...rest } = MSG;
  add("message: key 12 is reactions", "Message", "both", entries(...Object.entries(rest), [12, [{ emoji: "🎉", count: 1, users: [Ub] }]]), ok(message({ reactions: [reaction({ emoji: "🎉" })] })));
}
add("message: 17-element array", "Message", "both", msgArray(msgAll), ok(msgAllV));
add("message: 5-element array", "Message", "both", msgArray(MSG).slice(0, 5), err("invalid length 7, expected struct Message with 17 elements"));
add("message: 16-element array", "Message", "both", msgArray(MSG).slice(0, 16), err("invalid length 16, expected struct Message with 17 elements"));
add("message: 18-element array", "Message", "decoded", [...msgArray(MSG), 1], err("invalid length 18, expected 17 elements in sequence"));
add("message: 18-element array", "Message", "msgpack", [...msgArray(MSG), 1], err("array had incorrect length, expected 17"));
add("message: author kind case differs", "Message", "both", { ...MSG, author_kind: "Bot" }, err("unknown variant `Bot`, expected one of `user`, `webhook`, `bot`, `system`"));
add("message: author kind bot", "Message", "both", { ...MSG, author_kind: "bot" }, ok(message({ author_kind: "bot" })));
add("message: author kind map", "Message", "decoded", { ...MSG, author_kind: { bot: null } }, ok(message({ author_kind: "bot" })));
add("message: author kind map keyed 2", "Message", "decoded", { ...MSG, author_kind: entries([2, null]) }, ok(message({ author_kind: "bot" })));
add("message: author kind map keyed 4", "Message", "decoded", { ...MSG, author_kind: entries([4, null]) }, err("invalid value: integer `4`, expected variant index 0 <= i < 4"));
add("message: author kind bare index", "Message", "decoded", { ...MSG, author_kind: 2 }, err("invalid type: integer `2`, expected string or map"));
add("message: author kind map with empty map", "Message", "decoded", { ...MSG, author_kind: { bot: {} } }, err("invalid type: map, expected unit"));
add("message: author kind empty map", "Message", "decoded", { ...MSG, author_kind: {} }, err("invalid value: map, expected map with a single key"));
add("message: reply_count at u32 max", "Message", "both", { ...MSG, reply_count: 4294967295 }, ok(message({ reply_count: 4294967295 })));
add("message: reply_count above u32", "Message", "both", { ...MSG, reply_count: 4294967296 }, err("invalid value: integer `4294967296`, expected u32"));
add("message: reaction without users", "Message", "both", { ...MSG, reactions: [{ emoji: "👍", count: 1 }] }, err("missing field `users`"));
add("message: reaction count not checked", "Message", "both", { ...MSG, reactions: [{ emoji: "👍", count: 3, users: [Ub] }] }, ok(message({ reactions: [reaction({ count: 3 })] })));
add("message: reaction array", "Message", "both", { ...MSG, reactions: [["👍", 1, [Ub]]] }, ok(message({ reactions: [reaction({})] })));
add("message: reaction array too short", "Message", "both", { ...MSG, reactions: [["👍", 1]] }, err("invalid length 2, expected struct ReactionSummary with 3 elements"));
add("message: reaction a text", "Message", "both", { ...MSG, reactions: ["👍"] }, err("invalid type: string \"👍\", expected struct ReactionSummary"));
add("message: reaction users nil", "Message", "both", { ...MSG, reactions: [{ emoji: "👍", count: 1, users: null }] }, err("invalid type: unit value, expected a sequence"));
add("message: reactions nil", "Message", "both", { ...MSG, reactions: null }, err("invalid type: unit value, expected a sequence"));
{
  const poll = { kind: "poll", data: { q: 1 } };
  add("message: unknown attachment kind", "Message", "both", { ...MSG, attachments: [poll] }, ok(message({ attachments: [unknownAtt("poll", poll)] })));
}
add("message: bad attachment fails the message", "Message", "both", { ...MSG, attachments: [["poll", 1]] }, err("data did not match any variant of untagged enum Attachment"));
add("message: ids as text", "Message", "decoded", { ...MSG, channel: C, id: M, author_id: U, client_msg_id: `{${U2}}` }, ok(message({ client_msg_id: U2 })));
add("message: a number", "Message", "both", 5, err("invalid type: integer `5`, expected struct Message"));
add("message: seq twice", "Message", "both", entries(["seq", 1], ["seq", 2]), err("duplicate field `seq`"));
add("message: created_at as RFC 3339 text", "Message", "both", { ...MSG, created_at: T_RFC }, ok(message({})));

// ---- output -----------------------------------------------------------------------------------

const text = JSON.stringify({ generator: "tests/vectors/records.mjs with @msgpack/msgpack 3.1.2", cases }, null, 1) + "\n";
if (process.argv.includes("--check")) {
  let old = "";
  try {
    old = readFileSync(outPath, "utf8");
  } catch {}
  if (old !== text) {
    console.error("records.json is out of date: run `node tests/vectors/records.mjs`");
    process.exit(1);
  }
  console.log(`records.json matches (${cases.length} cases)`);
} else {
  writeFileSync(outPath, text);
  console.log(`wrote ${cases.length} cases to ${outPath}`);
}
