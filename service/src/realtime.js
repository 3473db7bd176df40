// The realtime endpoint: one websocket per client session, binary MessagePack frames.
import { WebSocketServer } from 'ws';
import { pack, packFrame, unpack, uuidFromWire, uintFrom, uuidToBytes, bytesToUuid, nowMicros } from './wire.js';
import { WireError, invalid, channelRecord, channelEventRecord, attachmentFromWire, clean, FRAME_DATA_DEPTH } from './forms.js';
import { userEventRecord } from './workspace.js';
import { loggedBytes } from './log.js';

const FRAME_MAX = 65536;
const WS_PAYLOAD_MAX = 16 << 20;

export class Hub {
  constructor(ws, settings, log, scripts) {
    this.ws = ws;
    this.settings = settings;
    this.log = log;
    this.scripts = scripts;
    this.sessions = new Map();
    this.nextId = 1;
    this.nextServerRequest = 1;
    this.deferred = null;
    // Frames up to WS_PAYLOAD_MAX are read and answered (MESSAGE_TOO_LARGE beyond FRAME_MAX);
    // the websocket library closes the connection with 1009 on anything larger.
    this.wss = new WebSocketServer({ noServer: true, maxPayload: WS_PAYLOAD_MAX, autoPong: false, perMessageDeflate: false });
    ws.on('channel', (ch, ev) => this.defer(() => this.fanChannelEvent(ch, ev)));
    ws.on('user', (uid, ev) => this.defer(() => this.fanUserEvent(uid, ev)));
    ws.on('presence', (uid) => this.defer(() => this.fanPresence(uid)));
  }

  // Events caused while a frame is handled go out after that frame's answer.
  defer(fn) {
    if (this.deferred) this.deferred.push(fn);
    else fn();
  }

  handleUpgrade(req, socket, head) {
    this.wss.handleUpgrade(req, socket, head, (sock) => this.open(sock, req));
  }

  open(sock, req) {
    const s = {
      id: this.nextId++, sock, user: null, device: null, token: null, welcomed: false, silent: false,
      warm: new Set(), presenceSubs: new Set(), opened_at: nowMicros(), remote: req.socket.remoteAddress,
      pendingPings: new Map(), lastPong: null,
    };
    this.sessions.set(s.id, s);
    this.log.add({ kind: 'ws-open', session: s.id, path: req.url, request_line: `${req.method} ${req.url} HTTP/${req.httpVersion}`, raw_headers: req.rawHeaders });
    if (this.settings.serverPingMs > 0) {
      s.pinger = setInterval(() => { if (s.welcomed) this.ping(s); }, this.settings.serverPingMs);
    }
    sock.on('message', (data, isBinary) => {
      try {
        this.onMessage(s, data, isBinary);
      } catch (e) {
        this.log.add({ kind: 'ws-fault', session: s.id, error: e.stack });
      }
    });
    sock.on('ping', (data) => {
      this.log.add({ kind: 'ws-ping', session: s.id, ...loggedBytes(data) });
      if (!s.silent) sock.pong(data);
    });
    sock.on('close', (code, reason) => {
      clearInterval(s.pinger);
      this.sessions.delete(s.id);
      this.log.add({ kind: 'ws-close', session: s.id, code, reason: reason.toString() });
      if (s.user && ![...this.sessions.values()].some((o) => o.user === s.user && o.welcomed)) this.fanPresence(s.user);
    });
    sock.on('error', (e) => this.log.add({ kind: 'ws-error', session: s.id, error: e.message }));
  }

  sendRaw(s, bytes, note) {
    if (s.sock.readyState !== 1) return;
    this.log.add({ kind: 'ws', dir: 'out', session: s.id, ...loggedBytes(bytes), ...note });
    s.sock.send(bytes, { binary: true });
  }

  send(s, t, d, r) {
    if (s.silent) return;
    this.sendRaw(s, packFrame(t, d, r), { t, r: r || undefined });
  }

  sendError(s, r, code, message, details) {
    const body = clean({ code, message, request_id: `req-${this.log.seq + 1}`, details: details ? clean({ ...details }) : undefined });
    if (body.details?.channel) body.details.channel = uuidToBytes(body.details.channel);
    this.send(s, 'error', body, r);
  }

  onMessage(s, data, isBinary) {
    const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    const entry = { kind: 'ws', dir: 'in', session: s.id, ...loggedBytes(bytes) };
    if (!isBinary) {
      this.log.add({ ...entry, error: 'text message' });
      return this.sendError(s, 0, 'VALIDATION_ERROR', 'text messages are not accepted', { reason: 'bad_frame' });
    }
    if (bytes.length > FRAME_MAX) {
      this.log.add({ ...entry, error: 'too large' });
      return this.sendError(s, 0, 'MESSAGE_TOO_LARGE', `frame of ${bytes.length} bytes exceeds ${FRAME_MAX}`, { limit: FRAME_MAX, reason: 'bad_frame' });
    }
    let env;
    try {
      env = unpack(bytes);
      checkEnvelope(env);
    } catch (e) {
      this.log.add({ ...entry, error: e.message });
      return this.sendError(s, 0, 'VALIDATION_ERROR', `undecodable frame: ${e.message}`, { reason: 'bad_frame' });
    }
    const r = env.r == null ? 0 : Number(env.r);
    this.log.add({ ...entry, t: env.t, r: r || undefined, d: summarize(env.d) });
    const script = this.scripts.take(`ws:${env.t}`);
    const run = () => {
      if (script && this.applyScript(s, r, script)) return;
      this.deferred = [];
      this.current = s;
      try {
        this.handle(s, env.t, env.d, r);
      } catch (e) {
        if (e instanceof WireError) this.sendError(s, r, e.code, e.message, e.details);
        else {
          this.log.add({ kind: 'ws-fault', session: s.id, error: e.stack });
          this.sendError(s, r, 'INTERNAL', 'internal error');
        }
      } finally {
        const queue = this.deferred;
        this.deferred = null;
        for (const fn of queue) {
          try { fn(); } catch (e) { this.log.add({ kind: 'ws-fault', session: s.id, error: e.stack }); }
        }
        this.current = null;
      }
    };
    if (script?.delay_ms) setTimeout(run, script.delay_ms);
    else run();
  }

  // A scripted answer for the next frame of one type; true when it replaces the handler.
  applyScript(s, r, sc) {
    if (sc.error) {
      const details = { ...(sc.error.details || {}) };
      if (sc.retry_after_ms != null) details.retry_after_ms = sc.retry_after_ms;
      this.sendError(s, r, sc.error.code || 'INTERNAL', sc.error.message || 'scripted error', Object.keys(details).length ? details : undefined);
      return true;
    }
    if (sc.frames) {
      for (const f of sc.frames) this.send(s, f.t, f.d, f.r === 'echo' ? r : f.r);
      return true;
    }
    if (sc.drop) return true;
    if (sc.close) { s.sock.close(sc.close); return true; }
    return false;
  }

  // Token buckets per session, used when the setting enforceRates is on.
  spend(s, kind) {
    const l = this.settings.limits;
    const [rate, burst] = kind === 'send' ? [l.send_per_sec, l.send_burst] : [l.mutate_per_sec, l.mutate_burst];
    const now = Date.now();
    const b = (s.buckets ??= {})[kind] ??= { tokens: burst, at: now };
    b.tokens = Math.min(burst, b.tokens + ((now - b.at) / 1000) * rate);
    b.at = now;
    if (b.tokens >= 1) { b.tokens -= 1; return; }
    const wait = Math.ceil(((1 - b.tokens) / rate) * 1000);
    throw new WireError('RATE_LIMITED', 'too many requests', { retry_after_ms: wait });
  }

  handle(s, t, d, r) {
    if (t === 'hello') return this.hello(s, d, r);
    if (!s.welcomed) throw new WireError('UNAUTHORIZED', 'hello first');
    if (this.settings.enforceRates) {
      if (t === 'msg.send') this.spend(s, 'send');
      else if (['msg.edit', 'msg.delete', 'reaction.add', 'reaction.remove'].includes(t)) this.spend(s, 'mutate');
    }
    const uid = s.user;
    const W = this.ws;
    switch (t) {
      case 'auth.refresh': {
        const tok = text(d, 'token');
        const sess = W.session(tok);
        if (!sess || sess.user !== uid) throw new WireError('UNAUTHORIZED', 'token not accepted');
        s.token = tok;
        return this.send(s, 'auth.refreshed', { refresh_deadline: this.refreshDeadline(tok) }, r);
      }
      case 'channels.warm': {
        const ids = uuidList(d, 'ids');
        s.warm = new Set(ids.slice(0, this.settings.limits.warm_max));
        return this.ackIf(s, r);
      }
      case 'channel.events_since': {
        const ch = W.visibleChannel(uuid(d, 'channel'), uid);
        W.member(ch, uid);
        const seq = uint(d, 'seq');
        if (seq > ch.last_seq) throw new WireError('RESYNC_REQUIRED', 'seq is ahead of the channel', { channel: ch.id });
        const max = this.settings.limits.events_page_max;
        const limit = Math.min(optUint(d, 'limit') ?? max, max) || 1;
        const page = W.eventsAfter(ch, seq, limit);
        return this.send(s, 'channel.events', {
          channel: uuidToBytes(ch.id), events: page.events.map((e) => channelEventRecord(e, this.settings)), more: page.more,
        }, r);
      }
      case 'msg.send': {
        const chId = uuid(d, 'channel');
        const res = W.postMessage(chId, uid, {
          body: text(d, 'body'), client_msg_id: uuid(d, 'client_msg_id'), thread_root_seq: optUint(d, 'thread_root_seq'),
          attachments: attachments(d),
        });
        const m = res.message;
        return this.send(s, 'msg.ack', { channel: uuidToBytes(m.channel), seq: m.seq, id: uuidToBytes(m.id), created_at: m.created_at }, r);
      }
      case 'msg.edit': {
        const ev = W.editMessage(uuid(d, 'channel'), uid, uint(d, 'seq'), text(d, 'body'), d.attachments === undefined ? null : attachments(d));
        return this.send(s, 'ack', { seq: ev.seq }, r);
      }
      case 'msg.delete': {
        const ev = W.deleteMessage(uuid(d, 'channel'), uid, uint(d, 'seq'));
        return this.send(s, 'ack', { seq: ev.seq }, r);
      }
      case 'reaction.add':
      case 'reaction.remove': {
        const ev = W.react(uuid(d, 'channel'), uid, uint(d, 'seq'), text(d, 'emoji'), t === 'reaction.add');
        return this.send(s, 'ack', ev ? { seq: ev.seq } : {}, r);
      }
      case 'read': {
        const unread = d.unread === undefined ? false : bool(d, 'unread');
        const chId = uuid(d, 'channel');
        const seq = uint(d, 'seq');
        W.read(chId, uid, seq, optUint(d, 'thread_root_seq'), unread);
        return this.send(s, 'ack', { seq }, r);
      }
      case 'typing': {
        const ch = W.channel(uuid(d, 'channel'));
        W.member(ch, uid);
        const root = optUint(d, 'thread_root_seq');
        const out = clean({ channel: uuidToBytes(ch.id), user: uuidToBytes(uid), thread_root_seq: root ?? undefined });
        for (const o of this.memberSessions(ch)) if (o.user !== uid) this.send(o, 'typing', out);
        return this.ackIf(s, r);
      }
      case 'presence.sub': {
        const users = uuidList(d, 'users');
        const max = this.settings.limits.presence_sub_max;
        if (users.length > max) throw new WireError('VALIDATION_ERROR', `at most ${max} users`, { field: 'users', limit: max });
        s.presenceSubs = new Set(users);
        const list = users.filter((u) => W.users.has(u)).map((u) => this.presenceRecord(u));
        return this.send(s, 'presence.list', { users: list }, r);
      }
      case 'call.ring': {
        const ch = W.channel(uuid(d, 'channel'));
        W.writable(ch, uid);
        const out = { channel: uuidToBytes(ch.id), call_id: uuidToBytes(uuid(d, 'call_id')), url: text(d, 'url'), from: uuidToBytes(uid) };
        for (const o of this.memberSessions(ch)) if (o.user !== uid) this.send(o, 'call.ring', out);
        return this.ackIf(s, r, true);
      }
      case 'call.answer':
      case 'call.decline':
      case 'call.cancel': {
        const ch = W.channel(uuid(d, 'channel'));
        W.member(ch, uid);
        const reply = t === 'call.decline' && d.reply != null ? text(d, 'reply') : undefined;
        const out = clean({ channel: uuidToBytes(ch.id), call_id: uuidToBytes(uuid(d, 'call_id')), user: uuidToBytes(uid), reply });
        for (const o of this.memberSessions(ch)) if (o !== s) this.send(o, t, out);
        return this.ackIf(s, r, true);
      }
      case 'ping':
        return this.send(s, 'pong', {}, r);
      case 'pong': {
        s.lastPong = nowMicros();
        if (r) s.pendingPings.delete(r);
        return undefined;
      }
      default:
        throw new WireError('VALIDATION_ERROR', `unknown frame type ${JSON.stringify(t)}`, { reason: 'unknown_frame_type' });
    }
  }

  ackIf(s, r, always = false) {
    if (r || always) this.send(s, 'ack', {}, r);
  }

  refreshDeadline(token) {
    const tk = this.ws.tokens.get(token);
    return tk ? tk.expires_at : nowMicros() + this.settings.refreshSeconds * 1e6;
  }

  hello(s, d, r) {
    if (s.welcomed) throw new WireError('VALIDATION_ERROR', 'hello was already sent');
    const W = this.ws;
    const token = text(d, 'session');
    const deviceId = uuid(d, 'device_id');
    const userSeq = uint(d, 'user_seq');
    if (typeof d.client_version !== 'string') throw invalid('client_version must be text', 'client_version');
    if (!Array.isArray(d.capabilities)) throw invalid('capabilities must be a list', 'capabilities');
    const sess = W.session(token);
    if (!sess) {
      this.sendError(s, r, 'UNAUTHORIZED', 'session not recognised');
      if (this.settings.closeOnBadHello) s.sock.close(4001);
      return;
    }
    if (sess.expires_at < nowMicros()) {
      this.send(s, 'session.expired', {}, r);
      return;
    }
    s.user = sess.user;
    s.device = deviceId;
    s.token = token;
    s.capabilities = d.capabilities;
    s.welcomed = true;
    const dev = W.devices.get(sess.device);
    if (dev) dev.last_seen_at = nowMicros();
    const us = sess.userObj;
    const now = W.userSeqNow(us.id);
    this.send(s, 'welcome', {
      user_id: uuidToBytes(us.id), device_id: uuidToBytes(deviceId), company_id: uuidToBytes(us.company),
      user_seq_now: now, cell_epoch: W.cellEpoch, server_time: nowMicros(), server_version: this.settings.serverVersion,
      refresh_deadline: this.refreshDeadline(token), limits: this.limitsRecord(),
    }, r);
    // Catch-up of the user stream, then the channel snapshot.
    const floor = this.settings.userSeqFloor || 0;
    if (userSeq > now || (userSeq > 0 && userSeq < floor)) {
      this.send(s, 'resync.required', { reason: 'user_seq_gone' });
    } else if (userSeq > 0 && userSeq < now) {
      const list = W.userEvents.get(us.id).slice(userSeq);
      const size = Math.max(1, Math.min(this.settings.pages.userEvents, this.settings.limits.events_page_max));
      for (let i = 0; i < list.length; i += size) {
        const page = list.slice(i, i + size).map((e) => userEventRecord(W, e, this.settings));
        this.send(s, 'user.events', { events: page, more: i + size < list.length });
      }
    }
    const rows = [];
    for (const ch of W.channels.values()) {
      const m = ch.members.get(us.id);
      if (m) rows.push([uuidToBytes(ch.id), ch.last_seq, m.last_read_seq, m.mention_count]);
    }
    const size = Math.max(1, this.settings.pages.channelsState);
    if (rows.length === 0) this.send(s, 'channels.state', { channels: [], more: false });
    for (let i = 0; i < rows.length; i += size) {
      this.send(s, 'channels.state', { channels: rows.slice(i, i + size), more: i + size < rows.length });
    }
    if ([...this.sessions.values()].filter((o) => o.user === us.id && o.welcomed).length === 1) this.fanPresence(us.id);
  }

  limitsRecord() {
    const l = this.settings.limits;
    return clean({
      message_max_bytes: l.message_max_bytes, attachments_max: l.attachments_max, frame_max_bytes: l.frame_max_bytes,
      warm_max: l.warm_max, presence_sub_max: l.presence_sub_max, typing_interval_ms: l.typing_interval_ms,
      typing_max_members: l.typing_max_members, read_interval_ms: l.read_interval_ms, send_per_sec: l.send_per_sec,
      send_burst: l.send_burst, mutate_per_sec: l.mutate_per_sec, mutate_burst: l.mutate_burst,
      events_page_max: l.events_page_max, full_event_max_members: l.full_event_max_members,
      edit_window_seconds: l.edit_window_seconds ?? null, heartbeat_ms: l.heartbeat_ms,
      resend_window_ms: l.resend_window_ms, dedup_window_ms: l.dedup_window_ms,
      team_drive: l.team_drive ?? undefined, retention_months: l.retention_months ?? undefined,
    });
  }

  *memberSessions(ch, extraUser) {
    for (const o of this.sessions.values()) {
      if (o.welcomed && (ch.members.has(o.user) || o.user === extraUser)) yield o;
    }
  }

  fanChannelEvent(ch, ev) {
    const extra = ev.kind === 'member.leave' ? ev.data.user : undefined;
    const rec = channelEventRecord(ev, this.settings);
    const mentions = ev.data?.mentions;
    for (const o of this.memberSessions(ch, extra)) {
      if (!this.settings.echoToSender && o === this.current && ev.actor === o.user) continue;
      const mode = this.settings.fanout;
      const full = mode === 'event' || o.warm.has(ch.id) ||
        (mode === 'auto' && ch.members.size <= this.settings.limits.full_event_max_members);
      if (full) this.send(o, 'channel.event', rec);
      else this.send(o, 'channel.bump', { channel: uuidToBytes(ch.id), seq: ev.seq, mention: !!mentions?.has(o.user) });
    }
  }

  fanUserEvent(uid, ev) {
    const rec = userEventRecord(this.ws, ev, this.settings);
    for (const o of this.sessions.values()) if (o.welcomed && o.user === uid) this.send(o, 'user.event', rec);
  }

  presenceRecord(uid) {
    const online = [...this.sessions.values()].some((o) => o.user === uid && o.welcomed);
    const p = this.ws.presenceOf(uid, online);
    return clean({
      user: uuidToBytes(uid), state: p.state,
      status: p.status ? clean({ text: p.status.text ?? undefined, emoji: p.status.emoji ?? undefined, until: p.status.until ?? undefined }) : null,
      in_meeting_until: p.in_meeting_until, dnd_until: p.dnd_until,
    });
  }

  fanPresence(uid) {
    let rec = null;
    for (const o of this.sessions.values()) {
      if (o.welcomed && o.presenceSubs.has(uid)) {
        rec = rec || this.presenceRecord(uid);
        this.send(o, 'presence', rec);
      }
    }
  }

  // A server ping carries a request id; the pong is expected to echo it.
  ping(s) {
    const r = this.nextServerRequest++;
    s.pendingPings.set(r, nowMicros());
    this.send(s, 'ping', {}, r);
    return r;
  }

  closeAll(code) {
    for (const s of this.sessions.values()) s.sock.close(code);
  }
}

// Field readers for client payloads; a wrong field is a VALIDATION_ERROR naming it.
function field(d, k) {
  if (!d || typeof d !== 'object' || Array.isArray(d) || d instanceof Uint8Array) throw invalid('payload must be a map');
  return d[k];
}
function uuid(d, k) {
  const v = uuidFromWire(field(d, k));
  if (!v) throw invalid(`${k} must be a 16-byte UUID`, k);
  return v;
}
function uint(d, k) {
  const v = uintFrom(field(d, k));
  if (v == null) throw invalid(`${k} must be an unsigned integer`, k);
  return typeof v === 'bigint' ? Number.MAX_SAFE_INTEGER : v;
}
function optUint(d, k) {
  return field(d, k) == null ? null : uint(d, k);
}
function text(d, k) {
  const v = field(d, k);
  if (typeof v !== 'string') throw invalid(`${k} must be text`, k);
  return v;
}
function bool(d, k) {
  const v = field(d, k);
  if (typeof v !== 'boolean') throw invalid(`${k} must be a boolean`, k);
  return v;
}
function uuidList(d, k) {
  const v = field(d, k);
  if (!Array.isArray(v)) throw invalid(`${k} must be a list`, k);
  return v.map((x) => {
    const u = uuidFromWire(x);
    if (!u) throw invalid(`${k} must hold 16-byte UUIDs`, k);
    return u;
  });
}
function attachments(d) {
  const v = field(d, 'attachments');
  if (v == null) return [];
  if (!Array.isArray(v)) throw invalid('attachments must be a list', 'attachments');
  return v.map((a) => attachmentFromWire(a, FRAME_DATA_DEPTH));
}

function checkEnvelope(env) {
  if (!env || typeof env !== 'object' || Array.isArray(env) || env instanceof Uint8Array) throw new Error('envelope is not a map');
  const keys = Object.keys(env);
  if (typeof env.t !== 'string') throw new Error('missing frame type `t`');
  if (!('d' in env)) throw new Error('missing payload `d`');
  if (keys.indexOf('d') < keys.indexOf('t')) throw new Error('`d` before `t`');
  if ('r' in env) {
    const r = uintFrom(env.r);
    if (r == null || r === 0 || r > 0xffffffff) throw new Error('request id must be a nonzero u32');
  }
  for (const k of keys) if (!['t', 'r', 'd'].includes(k)) throw new Error(`unexpected envelope key ${k}`);
  if (!env.d || typeof env.d !== 'object' || Array.isArray(env.d) || env.d instanceof Uint8Array) throw new Error('payload `d` is not a map');
}

// A JSON-friendly view of a decoded payload for the request log.
export function summarize(v, depth = 0) {
  if (v instanceof Uint8Array) return v.length === 16 ? { $uuid: bytesToUuid(v) } : { $bin: Buffer.from(v).toString('base64') };
  if (typeof v === 'bigint') return { $int: v.toString() };
  if (Array.isArray(v)) return depth > 8 ? '…' : v.map((x) => summarize(x, depth + 1));
  if (v && typeof v === 'object') {
    if (depth > 8) return '…';
    const o = {};
    for (const [k, x] of Object.entries(v)) o[k] = summarize(x, depth + 1);
    return o;
  }
  return v;
}

export { pack };
