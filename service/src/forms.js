// Records in their two wire forms: 'mp' (identifiers as 16 bytes, instants as integer
// microseconds) and 'json' (hyphenated identifiers, RFC 3339 instants). Absent optional
// fields are left out in both forms.
import { uuidToBytes, bytesToUuid, formatRfc3339, timeFromAny, parseUuidText } from './wire.js';

export class WireError extends Error {
  constructor(code, message, details, status) {
    super(message);
    this.code = code;
    this.details = details;
    this.status = status;
  }
}

export const invalid = (message, field) =>
  new WireError('VALIDATION_ERROR', message, field ? { field } : undefined, 400);

const u = (form, v) => (v == null ? undefined : form === 'mp' ? uuidToBytes(v) : v);
const t = (form, v) => (v == null ? undefined : form === 'mp' ? v : formatRfc3339(v));
const o = (v) => (v == null ? undefined : v);

export function clean(obj) {
  for (const k of Object.keys(obj)) if (obj[k] === undefined) delete obj[k];
  return obj;
}

export function channelRecord(ch, form, opts = {}) {
  const listMembers = opts.listMembers === 'all' || ch.kind === 'dm' || ch.kind === 'group';
  return clean({
    id: u(form, ch.id),
    kind: ch.kind,
    name: o(ch.name),
    topic: o(ch.topic),
    created_by: u(form, ch.created_by),
    created_at: t(form, ch.created_at),
    archived_at: t(form, ch.archived_at),
    member_count: ch.members.size,
    has_guests: ch.has_guests ?? false,
    guest_project: u(form, ch.guest_project),
    last_seq: ch.last_seq,
    retention_days: o(ch.retention_days),
    members: listMembers ? [...ch.members.keys()].map((m) => u(form, m)) : undefined,
  });
}

export function membershipRecord(m, form) {
  return clean({
    role: m.role,
    notify: m.notify,
    muted: m.muted,
    hidden: m.hidden,
    sidebar_section: o(m.sidebar_section),
    joined_seq: m.joined_seq,
    last_read_seq: m.last_read_seq,
    mention_count: m.mention_count,
    joined_at: t(form, m.joined_at),
  });
}

export function statusRecord(s, form) {
  if (!s) return undefined;
  return clean({ text: o(s.text), emoji: o(s.emoji), until: t(form, s.until) });
}

export function userRecord(us, form) {
  return clean({
    id: u(form, us.id),
    display_name: us.display_name,
    email: us.email,
    role: us.role,
    status: statusRecord(us.status, form),
    timezone: o(us.timezone),
    avatar_url: o(us.avatar_url),
    enabled: us.enabled,
  });
}

export function prefsRecord(p) {
  return clean({ keywords: [...p.keywords], mail_digest: p.mail_digest, timezone: o(p.timezone) });
}

export function companyRecord(c) {
  return clean({ id: c.id, slug: c.slug, name: c.name, logo: o(c.logo) });
}

// How deep attachment data may nest, as the client reads it: 32 levels in a MessagePack frame, 128
// in a JSON body. Deeper data is refused where it comes in; everything that handles a message
// later (packing, JSON, the log) may then recurse.
export const FRAME_DATA_DEPTH = 32;
export const JSON_DATA_DEPTH = 128;

// Whether a decoded value nests more arrays and maps than `limit` (the value itself counts).
export function nestsDeeper(value, limit) {
  const stack = [[value, 1]];
  while (stack.length) {
    const [v, depth] = stack.pop();
    if (v === null || typeof v !== 'object' || v instanceof Uint8Array) continue;
    if (depth > limit) return true;
    const children = Array.isArray(v) ? v : v instanceof Map ? [...v.values()] : Object.values(v);
    for (const c of children) stack.push([c, depth + 1]);
  }
  return false;
}

// Attachment payload shapes: which fields hold identifiers, instants or nested files.
const ATT = {
  file: { uuids: ['node_id', 'version'], times: ['delete_after'] },
  call: { times: ['started_at'] },
  event: { times: ['starts_at', 'ends_at'] },
  mail: { times: ['sent_at'], file: 'eml' },
  unfurl: {},
  card: {},
};

function convertFields(data, shape, fu, ft) {
  const out = { ...data };
  for (const k of shape.uuids || []) if (out[k] != null) out[k] = fu(out[k], k);
  for (const k of shape.times || []) if (out[k] != null) out[k] = ft(out[k], k);
  if (shape.file && out[shape.file] != null) out[shape.file] = convertFields(out[shape.file], ATT.file, fu, ft);
  return clean(out);
}

function convertCard(card, ft) {
  const out = { ...card };
  if (Array.isArray(out.blocks)) {
    out.blocks = out.blocks.map((b) => (b && b.type === 'context' && b.time != null ? { ...b, time: ft(b.time, 'time') } : b));
  }
  return clean(out);
}

function plainJson(v) {
  if (v instanceof Uint8Array) return v.length === 16 ? bytesToUuid(v) : Buffer.from(v).toString('base64');
  if (typeof v === 'bigint') return Number(v);
  if (Array.isArray(v)) return v.map(plainJson);
  if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [String(k), plainJson(x)]));
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plainJson(x)]));
  return v;
}

// Only the kinds named above: a kind such as "constructor" is no shape of the object prototype.
const shapeOf = (kind) => (Object.hasOwn(ATT, kind) ? ATT[kind] : undefined);

// Stored form (identifiers as text, instants as micros) to a wire form.
export function attachmentRecord(a, form) {
  const shape = shapeOf(a.kind);
  if (!shape || a.data === undefined) {
    return a.data === undefined ? { kind: a.kind } : { kind: a.kind, data: form === 'json' ? plainJson(a.data) : a.data };
  }
  const fu = (v) => (form === 'mp' ? uuidToBytes(v) : v);
  const ft = (v) => (form === 'mp' ? v : formatRfc3339(v));
  const data = a.kind === 'card' ? convertCard(a.data, ft) : convertFields(a.data, shape, fu, ft);
  return { kind: a.kind, data };
}

// A client-sent attachment (decoded MessagePack or JSON) to the stored form; `maxDepth` is the
// nesting its data may have (FRAME_DATA_DEPTH or JSON_DATA_DEPTH).
export function attachmentFromWire(v, maxDepth) {
  if (!v || typeof v !== 'object' || Array.isArray(v) || v instanceof Uint8Array) {
    throw invalid('attachment must be a {kind, data} map', 'attachments');
  }
  if (typeof v.kind !== 'string') throw invalid('attachment kind must be text', 'attachments');
  if (nestsDeeper(v.data, maxDepth)) throw invalid(`attachment data nests deeper than ${maxDepth} levels`, 'attachments');
  const shape = shapeOf(v.kind);
  if (!shape) return v.data === undefined ? { kind: v.kind } : { kind: v.kind, data: v.data };
  if (!v.data || typeof v.data !== 'object' || Array.isArray(v.data)) {
    throw invalid(`attachment ${v.kind} needs a data map`, 'attachments');
  }
  const fu = (x, k) => {
    if (x instanceof Uint8Array && x.length === 16) return bytesToUuid(x);
    const s = parseUuidText(x);
    if (s) return s;
    throw invalid(`attachment field ${k} must be a UUID`, 'attachments');
  };
  const ft = (x, k) => {
    const r = timeFromAny(x);
    if (r == null) throw invalid(`attachment field ${k} must be a timestamp`, 'attachments');
    return r;
  };
  const data = v.kind === 'card' ? convertCard(v.data, ft) : convertFields(v.data, shape, fu, ft);
  for (const [k, x] of Object.entries(data)) if (typeof x === 'bigint') data[k] = Number(x);
  return { kind: v.kind, data };
}

export function reactionList(m, form) {
  const out = [];
  for (const [emoji, users] of m.reactions) {
    if (users.length) out.push({ emoji, count: users.length, users: users.map((x) => u(form, x)) });
  }
  return out;
}

export function messageRecord(m, form) {
  return clean({
    channel: u(form, m.channel),
    seq: m.seq,
    id: u(form, m.id),
    author_id: u(form, m.author_id),
    author_kind: m.author_kind,
    author_name: o(m.author_name),
    client_msg_id: u(form, m.client_msg_id),
    body: m.body,
    thread_root_seq: o(m.thread_root_seq),
    reply_count: m.thread_root_seq == null && m.reply_count ? m.reply_count : undefined,
    last_reply_at: t(form, m.last_reply_at),
    attachments: m.attachments.map((a) => attachmentRecord(a, form)),
    reactions: reactionList(m, form),
    pinned: !!m.pinned,
    edited_at: t(form, m.edited_at),
    deleted_at: t(form, m.deleted_at),
    created_at: t(form, m.created_at),
  });
}

// Channel event data, stored with text identifiers, to its MessagePack form.
export function channelEventRecord(ev, ctx) {
  const d = ev.data;
  let data;
  switch (ev.kind) {
    case 'message.new':
      data = { message: messageRecord(d.message, 'mp') };
      break;
    case 'message.edit':
      data = { msg_seq: d.msg_seq, body: d.body, attachments: d.attachments.map((a) => attachmentRecord(a, 'mp')), edited_at: d.edited_at };
      break;
    case 'message.delete':
      data = { msg_seq: d.msg_seq, deleted_at: d.deleted_at };
      break;
    case 'reaction.add':
    case 'reaction.remove':
      data = { msg_seq: d.msg_seq, emoji: d.emoji, user: uuidToBytes(d.user) };
      break;
    case 'pin.add':
    case 'pin.remove':
      data = { msg_seq: d.msg_seq, by: uuidToBytes(d.by) };
      break;
    case 'channel.update':
      data = { channel: channelRecord(d.channel, 'mp', ctx) };
      break;
    case 'member.join':
    case 'member.update':
      data = { user: uuidToBytes(d.user), role: d.role };
      break;
    case 'member.leave':
      data = clean({ user: uuidToBytes(d.user), removed_by: d.removed_by ? uuidToBytes(d.removed_by) : undefined });
      break;
    default:
      data = d ?? {};
  }
  return {
    channel: uuidToBytes(ev.channel),
    seq: ev.seq,
    at: ev.at,
    actor: ev.actor ? uuidToBytes(ev.actor) : null,
    event: { kind: ev.kind, data },
  };
}
