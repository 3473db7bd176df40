// Test controls, on their own loopback port. JSON in and out.
//
// Frames given to the controls are JSON with three escapes for values JSON cannot hold:
// {"$uuid": "hyphenated text"} is 16 bytes, {"$bin": "base64"} is binary data and
// {"$int": "decimal"} is a 64-bit integer.
import {
  pack, packFrame, uuidToBytes, parseUuidText, nowMicros, timeFromAny, setClock, advanceClock, resetClock, clockOffset,
} from './wire.js';
import { clean, attachmentFromWire, JSON_DATA_DEPTH } from './forms.js';
import { sampleAttachments } from './seed.js';
import { addGuestProfile } from './guest_linked.js';

export function fromAdminJson(v) {
  if (Array.isArray(v)) return v.map(fromAdminJson);
  if (v && typeof v === 'object') {
    if (typeof v.$uuid === 'string') {
      const u = parseUuidText(v.$uuid);
      if (!u) throw new Error(`not a UUID: ${v.$uuid}`);
      return uuidToBytes(u);
    }
    if (typeof v.$bin === 'string') return Uint8Array.from(Buffer.from(v.$bin, 'base64'));
    if (typeof v.$int === 'string') return BigInt(v.$int);
    const o = {};
    for (const [k, x] of Object.entries(v)) o[k] = fromAdminJson(x);
    return o;
  }
  return v;
}

export class Admin {
  constructor(service) {
    this.svc = service;
  }

  async handle(req, res, bodyBuf) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, obj) => {
      res.writeHead(status, obj === undefined ? {} : { 'content-type': 'application/json' });
      res.end(obj === undefined ? undefined : JSON.stringify(obj));
    };
    let body = {};
    try {
      if (bodyBuf.length) body = JSON.parse(bodyBuf.toString('utf8'));
      const out = this.dispatch(req.method, url.pathname, url.searchParams, body);
      return send(out === undefined ? 204 : 200, out);
    } catch (e) {
      return send(e.status || 400, { error: e.message });
    }
  }

  session(id) {
    const s = this.svc.hub.sessions.get(Number(id));
    if (!s) throw Object.assign(new Error(`no session ${id}`), { status: 404 });
    return s;
  }

  dispatch(method, path, q, body) {
    const { hub, ws, log, scripts, settings } = this.svc;
    const parts = path.split('/').filter(Boolean);
    if (parts[0] !== 'admin') throw Object.assign(new Error('unknown control'), { status: 404 });
    const [, what, id, action] = parts;
    const key = `${method} ${what ?? ''}${action ? '/:' + action : id ? '/:id' : ''}`;
    switch (key) {
      case 'GET log':
        return { seq: log.seq, entries: log.since(Number(q.get('since') || 0), { kind: q.get('kind'), session: q.get('session') && Number(q.get('session')), t: q.get('t') }) };
      case 'DELETE log':
        log.clear();
        return undefined;
      case 'GET sessions':
        return {
          sessions: [...hub.sessions.values()].map((s) => ({
            id: s.id, user: s.user, device: s.device, welcomed: s.welcomed, silent: s.silent, warm: [...s.warm], capabilities: s.capabilities,
          })),
        };
      case 'POST sessions/:inject': {
        const s = this.session(id);
        const frames = body.frames ?? (body.frame ? [body.frame] : []);
        if (body.raw != null) hub.sendRaw(s, Buffer.from(body.raw, 'base64'), { injected: true });
        for (const f of frames) {
          const bytes = packFrame(f.t, fromAdminJson(f.d ?? {}), f.r);
          hub.sendRaw(s, bytes, { t: f.t, r: f.r, injected: true });
        }
        if (body.value !== undefined) hub.sendRaw(s, pack(fromAdminJson(body.value)), { injected: true });
        if (body.text != null) s.sock.send(String(body.text));
        if (body.ping != null) {
          // `times` makes a flood: each ping asks the client for a pong, so a client whose writes
          // are not read soon has its send buffer full.
          const ping = Buffer.from(body.ping, 'base64');
          const times = Math.min(Math.max(Number(body.times ?? 1) | 0, 0), 1000000);
          for (let i = 0; i < times; i++) s.sock.ping(ping);
        }
        return undefined;
      }
      case 'POST sessions/:close':
        this.session(id).sock.close(body.code ?? 1000, body.reason ?? '');
        return undefined;
      case 'POST sessions/:terminate':
        this.session(id).sock.terminate();
        return undefined;
      case 'POST sessions/:silent':
        this.session(id).silent = body.silent ?? true;
        return undefined;
      case 'POST sessions/:move': {
        const s = this.session(id);
        hub.send(s, 'moved', { url: body.url ?? '' });
        if (body.close !== false) s.sock.close(4004);
        return undefined;
      }
      case 'POST sessions/:expire':
        hub.send(this.session(id), 'session.expired', {});
        return undefined;
      case 'POST sessions/:revoke':
        hub.send(this.session(id), 'session.revoked', { wipe: !!body.wipe });
        return undefined;
      case 'POST sessions/:resync':
        hub.send(this.session(id), 'resync.required', { reason: body.reason ?? 'user_seq_gone' });
        return undefined;
      case 'POST sessions/:ping':
        return { r: hub.ping(this.session(id)) };
      case 'POST cell-epoch': {
        ws.cellEpoch = body.epoch ?? ws.cellEpoch + 1;
        if (body.close) hub.closeAll(body.code ?? 1012);
        return { cell_epoch: ws.cellEpoch };
      }
      case 'POST script':
        for (const sc of Array.isArray(body) ? body : [body]) scripts.add(sc);
        return { pending: scripts.list.length };
      case 'GET script':
        return { scripts: scripts.list };
      case 'DELETE script':
        scripts.clear();
        return undefined;
      case 'POST release/:id':
        return { released: scripts.release(decodeURIComponent(id)) };
      case 'GET settings':
        return settings;
      case 'PATCH settings':
        for (const [k, v] of Object.entries(body)) {
          if (v && typeof v === 'object' && !Array.isArray(v) && settings[k] && typeof settings[k] === 'object') Object.assign(settings[k], v);
          else settings[k] = v;
        }
        return settings;
      case 'POST messages': {
        // Posts as someone else, as if from another client; {"messages": [...]} posts many in one
        // call, in order (a benchmark's thousands of messages without thousands of requests).
        const post = (m) => {
          const res = ws.postMessage(m.channel, m.author, {
            body: m.body ?? '', thread_root_seq: m.thread_root_seq ?? null, client_msg_id: m.client_msg_id ?? null,
            attachments: (m.attachments ?? []).map((a) => attachmentFromWire(a, JSON_DATA_DEPTH)), author_kind: m.author_kind ?? 'user', author_name: m.author_name ?? null,
          });
          return { seq: res.message.seq, id: res.message.id };
        };
        return Array.isArray(body.messages) ? { messages: body.messages.map(post) } : post(body);
      }
      case 'POST fill': {
        // A long history in one call: `messages` top-level messages by the channel's members, the
        // first `threads` of them with `replies` replies each; every 25th carries one attachment of
        // each kind in turn.
        const ch = ws.channel(body.channel);
        const authors = [...ch.members.keys()];
        const kinds = sampleAttachments(nowMicros());
        let posted = 0;
        for (let i = 0; i < (body.messages ?? 0); i++) {
          const author = authors[i % authors.length];
          const attachments = i % 25 === 0 ? [kinds[(i / 25) % kinds.length]].map((a) => attachmentFromWire(a, JSON_DATA_DEPTH)) : [];
          const root = ws.postMessage(ch.id, author, { body: `message ${i}`, attachments }).message;
          posted++;
          if (i < (body.threads ?? 0)) {
            for (let j = 0; j < (body.replies ?? 0); j++) {
              ws.postMessage(ch.id, authors[(i + j + 1) % authors.length], { body: `reply ${j} to ${i}`, thread_root_seq: root.seq });
              posted++;
            }
          }
        }
        return { posted, last_seq: ch.last_seq ?? null };
      }
      case 'POST events': {
        // Any channel operation by any member: edit, delete, react, pin, read, join, leave.
        const ch = ws.channel(body.channel);
        const by = body.user;
        switch (body.op) {
          case 'edit': return { seq: ws.editMessage(ch.id, by, body.seq, body.body, body.attachments?.map((a) => attachmentFromWire(a, JSON_DATA_DEPTH)) ?? null).seq };
          case 'delete': return { seq: ws.deleteMessage(ch.id, by, body.seq).seq };
          case 'react': return { seq: ws.react(ch.id, by, body.seq, body.emoji, body.add !== false)?.seq };
          case 'pin': return { seq: ws.pin(ch.id, by, body.seq, body.pinned !== false)?.seq };
          case 'join': ws.join(ch, by, body.role ?? 'member'); return { seq: ch.last_seq };
          case 'leave': ws.leave(ch, by, body.removed_by ?? null); return { seq: ch.last_seq };
          case 'typing':
            for (const o of hub.memberSessions(ch)) if (o.user !== by) hub.send(o, 'typing', clean({ channel: uuidToBytes(ch.id), user: uuidToBytes(by), thread_root_seq: body.thread_root_seq }));
            return undefined;
          default: throw new Error(`unknown op ${body.op}`);
        }
      }
      case 'POST presence': {
        const us = ws.user(body.user);
        us.presence = body.state ? { state: body.state } : null;
        if (body.dnd_until !== undefined) us.dnd_until = body.dnd_until;
        if (body.in_meeting_until !== undefined) {
          if (body.in_meeting_until == null) ws.meetings.delete(us.id);
          else ws.meetings.set(us.id, body.in_meeting_until);
        }
        hub.fanPresence(us.id);
        return undefined;
      }
      case 'POST tokens': {
        const dev = body.device ?? ws.addDevice({ id: crypto.randomUUID(), user: body.user, name: body.device_name ?? 'test device' }).id;
        ws.addToken(body.token, body.user, dev, body.ttl_seconds ?? settings.refreshSeconds);
        return { token: body.token, device: dev };
      }
      case 'POST idp-tokens':
        // An identity provider's access token and the e-mail address it stands for.
        (this.svc.rest.idpTokens ??= new Map()).set(body.token, body.email);
        return undefined;
      case 'DELETE tokens/:id':
        ws.tokens.delete(decodeURIComponent(id));
        return undefined;
      case 'GET clock':
        return { now: nowMicros(), offset_micros: clockOffset() };
      case 'POST clock': {
        if (body.reset) resetClock();
        else if (body.now !== undefined) {
          const at = timeFromAny(typeof body.now === 'string' && /^-?\d+$/.test(body.now) ? Number(body.now) : body.now);
          if (at == null) throw new Error('now must be microseconds or RFC 3339 text');
          setClock(at);
        } else if (Number.isFinite(body.advance_seconds)) advanceClock(Math.round(body.advance_seconds * 1e6));
        else if (Number.isFinite(body.advance_micros)) advanceClock(Math.round(body.advance_micros));
        else throw new Error('give now, advance_seconds, advance_micros or reset');
        return { now: nowMicros(), offset_micros: clockOffset() };
      }
      case 'GET mail': {
        const to = q.get('to');
        const mails = ws.guestAdmin?.mails ?? [];
        return { mails: to ? mails.filter((m) => m.to === to.toLowerCase()) : mails };
      }
      case 'POST guest-profiles':
        return addGuestProfile(ws, body);
      case 'GET workspace':
        return {
          cell_epoch: ws.cellEpoch,
          users: [...ws.users.values()].map((u) => ({ id: u.id, email: u.email, role: u.role, user_seq_now: ws.userSeqNow(u.id) })),
          channels: [...ws.channels.values()].map((c) => ({ id: c.id, kind: c.kind, name: c.name, last_seq: c.last_seq, members: [...c.members.keys()], messages: c.messages.size })),
          tokens: [...ws.tokens.entries()].map(([token, t]) => ({ token, user: t.user, device: t.device })),
          now: nowMicros(),
        };
      default:
        throw Object.assign(new Error(`unknown control ${method} ${path}`), { status: 404 });
    }
  }
}
