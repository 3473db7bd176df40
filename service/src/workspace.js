// The workspace: companies, people, channels, memberships, messages and the two event
// streams (per channel and per user). Every change goes through a method here, which
// records the event and hands it to the listeners (the realtime hub).
import { uuidV7, nowMicros } from './wire.js';
import { WireError, invalid, userRecord, channelRecord, membershipRecord, prefsRecord } from './forms.js';

const err = (code, message, status, details) => new WireError(code, message, details, status);
export const notFound = (what) => err('NOT_FOUND', `${what} not found`, 404);

export class Workspace {
  constructor(settings) {
    this.settings = settings;
    this.companies = new Map();
    this.users = new Map();
    this.tokens = new Map(); // token -> {user, device, expires_at}
    this.devices = new Map();
    this.channels = new Map();
    this.groups = new Map();
    this.bots = new Map();
    this.webhooks = new Map();
    this.saved = new Map(); // user -> Map "channel:seq" -> item
    this.userEvents = new Map(); // user -> [event]
    this.sent = new Map(); // "user:client_msg_id" -> {channel, seq}
    this.meetings = new Map();
    this.cellEpoch = 1;
    this.listeners = { channel: [], user: [], presence: [] };
  }

  on(kind, fn) { this.listeners[kind].push(fn); }

  // People and sessions.

  addCompany(c) { this.companies.set(c.id, c); return c; }

  addUser(us) {
    const full = {
      role: 'member', enabled: true, status: null, timezone: null, avatar_url: null,
      prefs: { keywords: [], mail_digest: false, timezone: null }, dnd_until: null,
      presence: null, ...us,
    };
    this.users.set(full.id, full);
    this.userEvents.set(full.id, []);
    this.saved.set(full.id, new Map());
    return full;
  }

  addDevice(d) {
    const full = { platform: 'linux', client_version: null, created_at: nowMicros(), last_seen_at: null, ...d };
    this.devices.set(full.id, full);
    return full;
  }

  addToken(token, user, device, ttlSeconds = 3600 * 24) {
    this.tokens.set(token, { user, device, expires_at: nowMicros() + ttlSeconds * 1e6 });
  }

  session(token) {
    const s = token && this.tokens.get(token);
    if (!s) return null;
    const us = this.users.get(s.user);
    if (!us || !us.enabled) return null;
    return { ...s, userObj: us };
  }

  user(id) {
    const us = this.users.get(id);
    if (!us) throw notFound('user');
    return us;
  }

  // Channels.

  addChannel(c) {
    const ch = {
      name: null, topic: null, created_by: null, archived_at: null, has_guests: false,
      guest_project: null, retention_days: null, last_seq: 0, created_at: nowMicros(),
      ...c, members: new Map(), events: [], messages: new Map(),
    };
    this.channels.set(ch.id, ch);
    return ch;
  }

  // Adds a member without events (seeding).
  putMember(ch, userId, role = 'member', at = ch.created_at) {
    const m = {
      role, notify: ch.kind === 'dm' || ch.kind === 'group' ? 'all' : 'mentions', muted: false, hidden: false,
      sidebar_section: null, joined_seq: ch.last_seq, last_read_seq: ch.last_seq, mention_count: 0,
      joined_at: at, mentions: [], threadReads: new Map(),
    };
    ch.members.set(userId, m);
    return m;
  }

  channel(id) {
    const ch = this.channels.get(id);
    if (!ch) throw notFound('channel');
    return ch;
  }

  visibleChannel(id, userId) {
    const ch = this.channel(id);
    if (ch.kind !== 'public' && !ch.members.has(userId)) throw notFound('channel');
    return ch;
  }

  member(ch, userId) {
    const m = ch.members.get(userId);
    if (!m) throw err('NOT_A_MEMBER', 'not a member of this channel', 403, { channel: ch.id });
    return m;
  }

  writable(ch, userId) {
    const m = this.member(ch, userId);
    if (ch.archived_at != null) throw err('CHANNEL_ARCHIVED', 'channel is archived', 409, { channel: ch.id });
    return m;
  }

  canManage(ch, userId) {
    const m = ch.members.get(userId);
    const us = this.users.get(userId);
    return (m && m.role === 'manager') || (us && (us.role === 'owner' || us.role === 'admin'));
  }

  // Event streams.

  channelEvent(ch, kind, data, actor, at = nowMicros()) {
    ch.last_seq += 1;
    const ev = { channel: ch.id, seq: ch.last_seq, at, actor: actor ?? null, kind, data };
    ch.events.push(ev);
    for (const fn of this.listeners.channel) fn(ch, ev);
    return ev;
  }

  userEvent(userId, kind, data, at = nowMicros()) {
    const list = this.userEvents.get(userId);
    if (!list) return null;
    const ev = { user_seq: list.length + 1, at, kind, data };
    list.push(ev);
    for (const fn of this.listeners.user) fn(userId, ev);
    return ev;
  }

  userSeqNow(userId) { return this.userEvents.get(userId)?.length ?? 0; }

  eventsAfter(ch, seq, limit) {
    // events[i] carries seq i+1
    const start = Math.max(0, Number(seq));
    const list = ch.events.slice(start, start + limit);
    return { events: list, more: start + list.length < ch.events.length };
  }

  // Messages.

  mentionsOf(body, ch, authorId) {
    const out = new Map();
    const text = String(body).replace(/```[\s\S]*?```/g, '').replace(/`[^`]*`/g, '');
    for (const m of text.matchAll(/<@([0-9a-fA-F-]{36})>/g)) {
      const id = m[1].toLowerCase();
      if (ch.members.has(id)) out.set(id, 'direct');
    }
    for (const m of text.matchAll(/<!group:([0-9a-fA-F-]{36})>/g)) {
      const g = this.groups.get(m[1].toLowerCase());
      for (const id of g?.members ?? []) if (ch.members.has(id) && !out.has(id)) out.set(id, 'group');
    }
    if (/<!(here|channel)>/.test(text)) for (const id of ch.members.keys()) if (!out.has(id)) out.set(id, 'channel');
    for (const id of ch.members.keys()) {
      if (out.has(id)) continue;
      const kw = this.users.get(id)?.prefs.keywords ?? [];
      const lower = text.toLowerCase();
      if (kw.some((k) => k && lower.includes(String(k).toLowerCase()))) out.set(id, 'keyword');
    }
    out.delete(authorId);
    return out;
  }

  checkBody(body, attachments) {
    const lim = this.settings.limits;
    if (typeof body !== 'string') throw invalid('body must be text', 'body');
    const len = Buffer.byteLength(body);
    if (len > lim.message_max_bytes) {
      throw err('MESSAGE_TOO_LARGE', `message of ${len} bytes exceeds ${lim.message_max_bytes}`, 413, { limit: lim.message_max_bytes, field: 'body' });
    }
    if (attachments && attachments.length > lim.attachments_max) {
      throw err('VALIDATION_ERROR', `more than ${lim.attachments_max} attachments`, 400, { field: 'attachments', limit: lim.attachments_max });
    }
  }

  // Posts a message; a repeated client_msg_id gives back the stored one untouched.
  postMessage(chId, authorId, { body, client_msg_id = null, thread_root_seq = null, attachments = [], author_kind = 'user', author_name = null, at }) {
    if (client_msg_id) {
      const prev = this.sent.get(`${authorId}:${client_msg_id}`);
      const window = this.settings.limits.dedup_window_ms;
      if (prev && (window == null || nowMicros() - prev.at <= window * 1000)) {
        return { message: this.channel(prev.channel).messages.get(prev.seq), repeated: true };
      }
    }
    const ch = this.channel(chId);
    if (author_kind === 'user') this.writable(ch, authorId);
    else if (ch.archived_at != null) throw err('CHANNEL_ARCHIVED', 'channel is archived', 409, { channel: ch.id });
    this.checkBody(body, attachments);
    let root = null;
    if (thread_root_seq != null) {
      root = ch.messages.get(Number(thread_root_seq));
      if (!root || root.thread_root_seq != null) throw notFound('thread root');
    }
    const created_at = at ?? nowMicros();
    const m = {
      channel: ch.id, seq: ch.last_seq + 1, id: uuidV7(), author_id: authorId, author_kind, author_name,
      client_msg_id, body, thread_root_seq: root ? root.seq : null, reply_count: 0, last_reply_at: null,
      attachments, reactions: new Map(), pinned: false, pinned_by: null, pinned_at: null,
      edited_at: null, deleted_at: null, created_at,
    };
    ch.messages.set(m.seq, m);
    if (root) {
      root.reply_count += 1;
      root.last_reply_at = created_at;
      root.followers = root.followers || new Set([root.author_id]);
      root.followers.add(authorId);
    }
    if (client_msg_id) this.sent.set(`${authorId}:${client_msg_id}`, { channel: ch.id, seq: m.seq, at: nowMicros() });
    const mentions = this.mentionsOf(body, ch, authorId);
    const ev = this.channelEvent(ch, 'message.new', { message: { ...m, reactions: new Map() }, mentions }, authorId, created_at);
    const am = ch.members.get(authorId);
    if (am && root == null) am.last_read_seq = Math.max(am.last_read_seq, m.seq);
    for (const [uid, kind] of mentions) {
      const mm = ch.members.get(uid);
      if (root == null) {
        mm.mentions.push(m.seq);
        mm.mention_count = mm.mentions.filter((s) => s > mm.last_read_seq).length;
      }
      this.userEvent(uid, 'mention.new', { channel: ch.id, seq: m.seq, kind });
    }
    return { message: m, event: ev, repeated: false };
  }

  liveMessage(ch, seq) {
    const m = ch.messages.get(Number(seq));
    if (!m || m.deleted_at != null) throw notFound('message');
    return m;
  }

  editMessage(chId, userId, seq, body, attachments, { ignoreWindow = false } = {}) {
    const ch = this.channel(chId);
    this.writable(ch, userId);
    const m = this.liveMessage(ch, seq);
    if (m.author_id !== userId) throw err('FORBIDDEN', 'only the author may edit a message', 403);
    const win = this.settings.limits.edit_window_seconds;
    if (!ignoreWindow && win != null && nowMicros() - m.created_at > win * 1e6) throw err('EDIT_WINDOW_CLOSED', 'the edit window has closed', 409);
    this.checkBody(body, attachments);
    m.body = body;
    if (attachments) m.attachments = attachments;
    m.edited_at = nowMicros();
    return this.channelEvent(ch, 'message.edit', { msg_seq: m.seq, body, attachments: m.attachments, edited_at: m.edited_at }, userId, m.edited_at);
  }

  deleteMessage(chId, userId, seq) {
    const ch = this.channel(chId);
    this.writable(ch, userId);
    const m = this.liveMessage(ch, seq);
    if (m.author_id !== userId && !this.canManage(ch, userId)) throw err('FORBIDDEN', 'not allowed to delete this message', 403);
    m.deleted_at = nowMicros();
    m.body = '';
    m.attachments = [];
    return this.channelEvent(ch, 'message.delete', { msg_seq: m.seq, deleted_at: m.deleted_at }, userId, m.deleted_at);
  }

  react(chId, userId, seq, emoji, add) {
    const ch = this.channel(chId);
    this.writable(ch, userId);
    const m = this.liveMessage(ch, seq);
    if (typeof emoji !== 'string' || emoji === '') throw invalid('emoji must be a non-empty text', 'emoji');
    const users = m.reactions.get(emoji) || [];
    const has = users.includes(userId);
    if (add === has) return null; // nothing changes, so no event
    if (add) users.push(userId);
    else users.splice(users.indexOf(userId), 1);
    if (users.length) m.reactions.set(emoji, users);
    else m.reactions.delete(emoji);
    return this.channelEvent(ch, add ? 'reaction.add' : 'reaction.remove', { msg_seq: m.seq, emoji, user: userId }, userId);
  }

  pin(chId, userId, seq, pinned) {
    const ch = this.channel(chId);
    this.writable(ch, userId);
    const m = this.liveMessage(ch, seq);
    if (!!m.pinned === pinned) return null;
    m.pinned = pinned;
    m.pinned_by = pinned ? userId : null;
    m.pinned_at = pinned ? nowMicros() : null;
    return this.channelEvent(ch, pinned ? 'pin.add' : 'pin.remove', { msg_seq: m.seq, by: userId }, userId);
  }

  // A read marker; gives the user event it caused.
  read(chId, userId, seq, threadRootSeq, unread) {
    const ch = this.channel(chId);
    const mem = this.member(ch, userId);
    seq = Number(seq);
    if (seq > ch.last_seq) throw invalid(`seq ${seq} is beyond the channel's last seq ${ch.last_seq}`, 'seq');
    if (threadRootSeq != null) {
      const root = ch.messages.get(Number(threadRootSeq));
      if (!root) throw notFound('thread root');
      mem.threadReads.set(root.seq, seq);
      return this.userEvent(userId, 'thread.read', { channel: ch.id, root_seq: root.seq, seq });
    }
    mem.last_read_seq = unread ? seq : Math.max(mem.last_read_seq, seq);
    mem.mention_count = mem.mentions.filter((s) => s > mem.last_read_seq).length;
    return this.userEvent(userId, 'read', { channel: ch.id, seq: mem.last_read_seq, mention_count: mem.mention_count, unread: !!unread });
  }

  // Channel management.

  snapshot(ch) { return { ...ch, members: new Map(ch.members) }; }

  channelChanged(ch, actor) {
    this.channelEvent(ch, 'channel.update', { channel: this.snapshot(ch) }, actor);
    for (const [uid, mem] of ch.members) this.userEvent(uid, 'channel.updated', { channel: ch.id, membership: mem });
  }

  createChannel(userId, body) {
    const kinds = ['public', 'private', 'dm', 'group'];
    if (!kinds.includes(body.kind)) throw invalid('kind must be one of public, private, dm, group', 'kind');
    const members = [...new Set([userId, ...(body.members ?? [])])];
    for (const m of members) this.user(m);
    if (body.kind === 'dm' || body.kind === 'group') {
      if (body.kind === 'dm' && members.length !== 2) throw invalid('a direct conversation has exactly one other person', 'members');
      if (body.kind === 'group' && members.length < 3) throw invalid('a group conversation needs at least two other people', 'members');
      const key = [...members].sort().join(',');
      for (const ch of this.channels.values()) {
        if (ch.kind === body.kind && [...ch.members.keys()].sort().join(',') === key) return ch;
      }
    } else {
      const name = typeof body.name === 'string' ? body.name.trim() : '';
      if (!name) throw invalid('a channel needs a name', 'name');
      for (const ch of this.channels.values()) {
        if (ch.name === name && ch.company === this.users.get(userId).company) throw err('NAME_TAKEN', 'a channel with this name exists', 409, { field: 'name' });
      }
    }
    const ch = this.addChannel({
      id: uuidV7(), kind: body.kind, name: body.kind === 'dm' || body.kind === 'group' ? null : body.name.trim(),
      topic: body.topic ?? null, created_by: userId, company: this.users.get(userId).company,
      guest_project: body.source_group ?? null,
    });
    for (const m of members) this.join(ch, m, m === userId && ch.kind !== 'dm' && ch.kind !== 'group' ? 'manager' : 'member', userId);
    return ch;
  }

  join(ch, userId, role = 'member', actor = userId) {
    if (ch.members.has(userId)) return ch.members.get(userId);
    const mem = this.putMember(ch, userId, role, nowMicros());
    if (this.users.get(userId)?.role === 'guest') ch.has_guests = true;
    this.channelEvent(ch, 'member.join', { user: userId, role }, actor);
    mem.joined_seq = ch.last_seq;
    mem.last_read_seq = ch.last_seq;
    this.userEvent(userId, 'channel.joined', { channel: ch.id, membership: mem });
    return mem;
  }

  leave(ch, userId, removedBy = null) {
    if (!ch.members.has(userId)) throw err('NOT_A_MEMBER', 'not a member of this channel', 403, { channel: ch.id });
    ch.members.delete(userId);
    this.channelEvent(ch, 'member.leave', { user: userId, removed_by: removedBy }, removedBy ?? userId);
    this.userEvent(userId, 'channel.left', { channel: ch.id, reason: removedBy ? 'removed' : 'left' });
  }

  setRole(ch, userId, role, actor) {
    const mem = this.member(ch, userId);
    if (role !== 'member' && role !== 'manager') throw invalid('role must be member or manager', 'role');
    mem.role = role;
    this.channelEvent(ch, 'member.update', { user: userId, role }, actor);
    this.userEvent(userId, 'channel.updated', { channel: ch.id, membership: mem });
  }

  setMembership(ch, userId, body) {
    const mem = this.member(ch, userId);
    if (body.notify !== undefined) {
      if (!['all', 'mentions', 'none'].includes(body.notify)) throw invalid('notify must be all, mentions or none', 'notify');
      mem.notify = body.notify;
    }
    for (const k of ['muted', 'hidden']) {
      if (body[k] !== undefined) {
        if (typeof body[k] !== 'boolean') throw invalid(`${k} must be a boolean`, k);
        mem[k] = body[k];
      }
    }
    // The settings are replaced together: a body without a section files the channel nowhere.
    mem.sidebar_section = body.sidebar_section || null;
    this.userEvent(userId, 'channel.updated', { channel: ch.id, membership: mem });
  }

  // Preferences and profile.

  profileChanged(userId) {
    const us = this.user(userId);
    this.userEvent(userId, 'profile.changed', { user: userId, dnd_until: us.dnd_until });
    for (const fn of this.listeners.presence) fn(userId);
  }

  presenceOf(userId, online) {
    const us = this.user(userId);
    const p = us.presence || {};
    return {
      user: userId,
      state: p.state ?? (online ? 'active' : 'offline'),
      status: us.status,
      in_meeting_until: this.meetings.get(userId) ?? null,
      dnd_until: us.dnd_until,
    };
  }

  savedOf(userId) { return this.saved.get(userId); }

  setSaved(userId, chId, seq, saved, remindAt) {
    const ch = this.visibleChannel(chId, userId);
    const m = ch.messages.get(Number(seq));
    if (!m) throw notFound('message');
    const key = `${ch.id}:${m.seq}`;
    const map = this.saved.get(userId);
    if (saved) map.set(key, { channel: ch.id, seq: m.seq, remind_at: remindAt ?? null, created_at: map.get(key)?.created_at ?? nowMicros() });
    else map.delete(key);
    this.userEvent(userId, 'saved.changed', { channel: ch.id, seq: m.seq, saved, remind_at: saved ? remindAt ?? null : null });
  }
}

// Realtime forms of the user event payloads.
export function userEventRecord(ws, ev, ctx) {
  const d = ev.data;
  const B = (s) => Buffer.from(s.replace(/-/g, ''), 'hex');
  let data;
  switch (ev.kind) {
    case 'channel.joined':
    case 'channel.updated': {
      const ch = ws.channels.get(d.channel);
      data = { channel: channelRecord(ch, 'mp', ctx), membership: membershipRecord(d.membership, 'mp') };
      break;
    }
    case 'channel.left': data = { channel: B(d.channel), reason: d.reason }; break;
    case 'read': data = { channel: B(d.channel), seq: d.seq, mention_count: d.mention_count, unread: d.unread }; break;
    case 'thread.read': data = { channel: B(d.channel), root_seq: d.root_seq, seq: d.seq }; break;
    case 'mention.new': data = { channel: B(d.channel), seq: d.seq, kind: d.kind }; break;
    case 'prefs.changed': data = { prefs: prefsRecord(d.prefs) }; break;
    case 'saved.changed': data = { channel: B(d.channel), seq: d.seq, saved: d.saved, remind_at: d.remind_at ?? null }; break;
    case 'profile.changed': data = { user: userRecord(ws.users.get(d.user), 'mp'), dnd_until: d.dnd_until ?? null }; break;
    default: data = d ?? {};
  }
  return { user_seq: ev.user_seq, at: ev.at, event: { kind: ev.kind, data } };
}
