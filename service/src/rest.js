// The REST interface under /api/v1: JSON bodies, Bearer sessions, the error envelope.
import { randomBytes } from 'node:crypto';
import { parse as parseYaml } from 'yaml';
import { createReadStream, statSync } from 'node:fs';
import { resolve as resolvePath, sep } from 'node:path';
import { parseUuidText, uuidV7, nowMicros, formatRfc3339, timeFromAny } from './wire.js';
import {
  WireError, invalid, channelRecord, membershipRecord, userRecord, prefsRecord, companyRecord,
  messageRecord, clean, statusRecord, attachmentFromWire, JSON_DATA_DEPTH,
} from './forms.js';
import { notFound } from './workspace.js';
import { defineGuestRoutes } from './guests.js';
import { defineGuestLinkedRoutes } from './guest_linked.js';
import { defineGuestProjectRoutes } from './guest_projects.js';
import { defineGuestSignInRoutes } from './guest_signin.js';

const err = (code, message, status, details) => new WireError(code, message, details, status);
const STATUS = {
  UNAUTHORIZED: 401, SESSION_EXPIRED: 401, SESSION_REVOKED: 401, TALVENOR_NOT_ENABLED: 403, ISSUER_NOT_TRUSTED: 403,
  FORBIDDEN: 403, NOT_A_MEMBER: 403, EDIT_WINDOW_CLOSED: 409, NOT_FOUND: 404, CHANNEL_ARCHIVED: 409,
  NAME_TAKEN: 409, CONFLICT: 409, RESYNC_REQUIRED: 409, MESSAGE_TOO_LARGE: 413, MOVED: 421,
  VALIDATION_ERROR: 400, RATE_LIMITED: 429, INTERNAL: 500, UPSTREAM_UNAVAILABLE: 503, TEAM_DRIVE_REQUIRED: 409,
};

export function envelope(code, message, details) {
  return { error: clean({ code, message, request_id: `req-${randomBytes(4).toString('hex')}`, details: details ? clean({ ...details }) : undefined }) };
}

function encodeCursor(offset) { return Buffer.from(`o:${offset}`).toString('base64url'); }
function decodeCursor(c) {
  if (c == null) return 0;
  const m = /^o:(\d+)$/.exec(Buffer.from(c, 'base64url').toString());
  if (!m) throw invalid('cursor not recognised', 'cursor');
  return Number(m[1]);
}

function intParam(q, k, def, max) {
  const v = q.get(k);
  if (v == null || v === '') return def;
  if (!/^\d+$/.test(v)) throw invalid(`${k} must be a non-negative integer`, k);
  return max ? Math.min(Number(v), max) : Number(v);
}

function page(list, q, def, max) {
  const limit = Math.max(1, intParam(q, 'limit', def, max));
  const off = decodeCursor(q.get('cursor'));
  const items = list.slice(off, off + limit);
  return { items, next_cursor: off + limit < list.length ? encodeCursor(off + limit) : undefined };
}

const uuidArg = (s, what = 'id') => {
  const v = parseUuidText(s);
  if (!v) throw invalid(`${what} is not a UUID`, what);
  return v;
};

// One path segment, percent-decoded once.
function pathParam(segment, key) {
  try {
    return decodeURIComponent(segment);
  } catch {
    throw invalid(`${key} is not a valid percent-encoded path segment`, key);
  }
}

// A body field that must be a list, when given.
function listArg(v, field) {
  if (v == null) return [];
  if (!Array.isArray(v)) throw invalid(`${field} must be a list`, field);
  return v;
}

function bodyObject(b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) throw invalid('body must be a JSON object');
  return b;
}

const UPDATES = '/talvenor/updates/';

export class Rest {
  constructor(ws, hub, settings, log, scripts) {
    this.ws = ws;
    this.hub = hub;
    this.settings = settings;
    this.log = log;
    this.scripts = scripts;
    this.uploads = new Map();
    this.files = new Map(); // "node:version" -> stored bytes
    this.routes = [];
    this.define();
  }

  route(method, pattern, fn, opts = {}) {
    const keys = [];
    const re = new RegExp('^' + pattern.replace(/\{(\w+)\}/g, (_, k) => { keys.push(k); return '([^/]+)'; }) + '$');
    this.routes.push({ method, re, keys, fn, opts });
  }

  async handle(req, res, bodyBuf) {
    const started = Date.now();
    const url = new URL(req.url, 'https://127.0.0.1');
    const entry = {
      kind: 'http', method: req.method, path: url.pathname, query: url.search,
      headers: pickHeaders(req.headers), header_order: headerOrder(req.rawHeaders), body: bodyBuf.length ? bodyBuf.toString('utf8').slice(0, 65536) : undefined,
    };
    const finish = (status, payload, headers = {}) => {
      const text = payload === undefined ? '' : typeof payload === 'string' ? payload : JSON.stringify(payload);
      res.writeHead(status, { ...(text ? { 'content-type': 'application/json' } : {}), ...headers });
      res.end(status === 204 ? undefined : text);
      this.log.add({ ...entry, status, response: text.slice(0, 65536) || undefined, ms: Date.now() - started });
    };
    const sc = this.scripts.take(`${req.method} ${url.pathname}`);
    if (sc) {
      if (sc.hold != null) {
        const held = this.scripts.hold(String(sc.hold));
        this.log.add({ kind: 'held', hold: String(sc.hold), method: req.method, path: url.pathname });
        await held;
      }
      if (sc.delay_ms) await new Promise((r) => setTimeout(r, sc.delay_ms));
      if (sc.status != null || sc.body !== undefined || sc.retry_after_ms != null || sc.error) {
        let status = sc.status ?? (sc.retry_after_ms != null ? 429 : sc.error ? STATUS[sc.error.code] ?? 500 : 200);
        let body = sc.body;
        if (body === undefined && (sc.error || sc.retry_after_ms != null)) {
          const e = sc.error || { code: 'RATE_LIMITED', message: 'slow down' };
          const details = { ...(e.details || {}) };
          if (sc.retry_after_ms != null) details.retry_after_ms = sc.retry_after_ms;
          body = envelope(e.code, e.message || 'scripted error', Object.keys(details).length ? details : undefined);
        }
        entry.scripted = true;
        return finish(status, body, sc.headers);
      }
    }
    if (this.updatesDir && req.method === 'GET' && url.pathname.startsWith(UPDATES)) {
      return this.serveUpdate(url.pathname, res, entry, finish);
    }
    try {
      const found = this.match(req.method, url.pathname);
      if (!found) throw err('NOT_FOUND', `no route for ${req.method} ${url.pathname}`, 404);
      const { r, params } = found;
      let userId = null;
      let token = null;
      if (!r.opts.open) {
        const auth = req.headers.authorization || '';
        const m = /^Bearer (.+)$/.exec(auth);
        const sess = m ? this.ws.session(m[1]) : null;
        entry.auth = { scheme: m ? 'Bearer' : auth ? 'other' : 'none', valid: !!sess, user: sess?.user };
        if (!sess) throw err('UNAUTHORIZED', m ? 'session not recognised' : 'missing bearer token', 401);
        if (sess.expires_at < nowMicros()) throw err('SESSION_EXPIRED', 'session expired', 401);
        if (this.settings.requireGuestSupportHeader && req.headers['x-talvenor-guest-support'] !== '1') {
          throw err('VALIDATION_ERROR', 'the x-talvenor-guest-support header must be 1', 400, { field: 'x-talvenor-guest-support', reason: 'guest_support_header' });
        }
        userId = sess.user;
        token = m[1];
      }
      let body;
      if (r.opts.raw) body = bodyBuf;
      else if (bodyBuf.length) {
        try { body = JSON.parse(bodyBuf.toString('utf8')); } catch (e) { throw invalid(`body is not JSON: ${e.message}`); }
      }
      const out = await r.fn({ user: userId, params, q: url.searchParams, body, req, res, token, entry });
      if (out === undefined) return finish(204);
      if (out && out.$handled) {
        this.log.add({ ...entry, status: res.statusCode, response: `(${out.size} bytes)`, ms: Date.now() - started });
        return undefined;
      }
      if (out && out.$type) {
        res.writeHead(out.$status, { 'content-type': out.$type, 'content-length': out.body.length });
        res.end(out.body);
        this.log.add({ ...entry, status: out.$status, response: `(${out.$type}, ${out.body.length} bytes)`, ms: Date.now() - started });
        return undefined;
      }
      if (out && out.$status) return finish(out.$status, out.body);
      return finish(200, out);
    } catch (e) {
      if (e instanceof WireError) return finish(e.status ?? STATUS[e.code] ?? 400, envelope(e.code, e.message, e.details));
      entry.fault = e.stack;
      return finish(500, envelope('INTERNAL', 'internal error'));
    }
  }

  // The release area: files under the updates directory, streamed as they are on disk.
  serveUpdate(pathname, res, entry, finish) {
    let file;
    try {
      file = resolvePath(this.updatesDir, decodeURIComponent(pathname.slice(UPDATES.length)));
    } catch {
      return finish(400, envelope('VALIDATION_ERROR', 'bad path'));
    }
    let size;
    try {
      if (!file.startsWith(this.updatesDir + sep)) throw new Error('outside');
      const st = statSync(file);
      if (!st.isFile()) throw new Error('not a file');
      size = st.size;
    } catch {
      return finish(404, envelope('NOT_FOUND', 'no such release file'));
    }
    const type = file.endsWith('.json') ? 'application/json' : 'application/octet-stream';
    res.writeHead(200, { 'content-type': type, 'content-length': size });
    createReadStream(file).on('error', () => res.destroy()).pipe(res);
    this.log.add({ ...entry, status: 200, response: `(${type}, ${size} bytes)` });
    return undefined;
  }

  keepFile(name, mime, bytes) {
    const f = { node: uuidV7(), version: uuidV7(), name, mime, bytes: Buffer.from(bytes) };
    this.files.set(`${f.node}:${f.version}`, f);
    return f;
  }

  // The e-mail address behind an identity provider's access token: a token registered
  // through the controls, else the issuer's userinfo answer when that is enabled.
  async identify(token, issuer) {
    const known = this.idpTokens?.get(token);
    if (known) return known;
    if (!this.settings.askIssuer) return null;
    // Only issuers named in the settings are ever contacted.
    const trusted = this.settings.trustedIssuers || [];
    if (!trusted.includes(issuer.replace(/\/+$/, ''))) throw err('ISSUER_NOT_TRUSTED', 'this issuer is not trusted', 403);
    try {
      const base = issuer.replace(/\/+$/, '');
      const conf = await fetchJson(`${base}/.well-known/openid-configuration`);
      const info = await fetchJson(conf.userinfo_endpoint, token);
      return info.email ?? null;
    } catch (e) {
      throw err('UPSTREAM_UNAVAILABLE', `issuer not reachable: ${e.message}`, 503);
    }
  }

  match(method, path) {
    for (const r of this.routes) {
      if (r.method !== method) continue;
      const m = r.re.exec(path);
      if (m) return { r, params: Object.fromEntries(r.keys.map((k, i) => [k, pathParam(m[i + 1], k)])) };
    }
    return null;
  }

  myChannel(ch, uid) {
    return { channel: channelRecord(ch, 'json', this.settings), membership: membershipRecord(ch.members.get(uid), 'json') };
  }

  define() {
    const W = this.ws;
    const A = '/api/v1';
    const S = this.settings;
    const R = (m, p, fn, o) => this.route(m, A + p, fn, o);
    const chOf = (params, uid) => W.visibleChannel(uuidArg(params.id, 'channel'), uid);

    // The meeting server: an identity provider's access token (as for POST /auth/session) buys a
    // meeting token. Outside /api/v1, without a session or the guest-support header. Links are
    // built on this listener's own address.
    this.route('POST', '/api/meet/token', async ({ body, req, entry }) => {
      const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
      const auth = req.headers.authorization || '';
      entry.auth = { scheme: m ? 'Bearer' : auth ? 'other' : 'none', valid: false };
      if (!m) throw err('UNAUTHORIZED', 'missing bearer token', 401);
      bodyObject(body);
      if (typeof body.issuer !== 'string') throw invalid('issuer must be text', 'issuer');
      if (body.room != null && (typeof body.room !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(body.room))) {
        throw invalid('room must be 1 to 64 letters, digits, "-" or "_"', 'room');
      }
      const email = await this.identify(m[1], body.issuer);
      const us = email ? [...W.users.values()].find((u) => u.email.toLowerCase() === String(email).toLowerCase()) : null;
      entry.auth = { scheme: 'Bearer', valid: !!email, user: us?.id };
      if (!email) throw err('UNAUTHORIZED', 'access token not accepted', 401);
      if (!us || !us.enabled) throw err('FORBIDDEN', 'no meetings for this identity', 403);
      const room = body.room ?? randomBytes(6).toString('hex');
      const url = `https://${req.headers.host}/meet/${room}`;
      return {
        room, url, moderatorUrl: `${url}?moderator=${randomBytes(12).toString('hex')}`,
        expiresAt: Math.floor(nowMicros() / 1e6) + 3600,
      };
    }, { open: true });

    // Service location: the environment of the address's mail domain (setting `locate`), else 404.
    this.route('GET', '/.well-known/morquel/locate', ({ q }) => {
      const email = (q.get('email') || '').toLowerCase();
      const domain = email.slice(email.lastIndexOf('@') + 1);
      const env = Object.hasOwn(S.locate || {}, domain) ? S.locate[domain] : null;
      if (!env) throw err('NOT_FOUND', `no environment for ${domain}`, 404);
      return env;
    }, { open: true });

    // People.
    R('GET', '/me', ({ user, token }) => {
      const us = W.user(user);
      const tk = W.tokens.get(token);
      return clean({
        user: userRecord(us, 'json'), company: companyRecord(W.companies.get(us.company)), prefs: prefsRecord(us.prefs),
        dnd_until: us.dnd_until != null ? formatRfc3339(us.dnd_until) : undefined, device_id: tk.device,
        refresh_deadline: formatRfc3339(tk.expires_at),
      });
    });
    R('PUT', '/me/prefs', ({ user, body }) => {
      bodyObject(body);
      if (!Array.isArray(body.keywords) || body.keywords.some((k) => typeof k !== 'string')) throw invalid('keywords must be a list of texts', 'keywords');
      if (typeof body.mail_digest !== 'boolean') throw invalid('mail_digest must be a boolean', 'mail_digest');
      const us = W.user(user);
      us.prefs = { keywords: body.keywords, mail_digest: body.mail_digest, timezone: body.timezone ?? null };
      W.userEvent(user, 'prefs.changed', { prefs: us.prefs });
    });
    const untilBody = (body) => {
      bodyObject(body);
      const t = timeFromAny(body.until);
      if (t == null) throw invalid('until must be a timestamp', 'until');
      return t;
    };
    R('PUT', '/me/dnd', ({ user, body }) => { W.user(user).dnd_until = untilBody(body); W.profileChanged(user); });
    R('DELETE', '/me/dnd', ({ user }) => { W.user(user).dnd_until = null; W.profileChanged(user); });
    R('PUT', '/me/meeting', ({ user, body }) => { W.meetings.set(user, untilBody(body)); W.profileChanged(user); });
    R('DELETE', '/me/meeting', ({ user }) => { W.meetings.delete(user); W.profileChanged(user); });
    R('PUT', '/me/status', ({ user, body }) => {
      bodyObject(body);
      if (body.text == null && body.emoji == null) throw invalid('a status needs a text or an emoji', 'text');
      const until = body.until == null ? null : timeFromAny(body.until);
      if (body.until != null && until == null) throw invalid('until must be a timestamp', 'until');
      W.user(user).status = { text: body.text ?? null, emoji: body.emoji ?? null, until };
      W.profileChanged(user);
    });
    R('DELETE', '/me/status', ({ user }) => { W.user(user).status = null; W.profileChanged(user); });

    R('GET', '/users', ({ user, q }) => {
      const me = W.user(user);
      const term = (q.get('q') || '').toLowerCase();
      const list = [...W.users.values()].filter((u) => (u.company === me.company || u.role === 'guest' || me.role === 'guest')
        && (!term || u.display_name.toLowerCase().includes(term) || u.email.toLowerCase().includes(term)));
      const p = page(list, q, S.pages.users, 200);
      return clean({ users: p.items.map((u) => userRecord(u, 'json')), next_cursor: p.next_cursor });
    });
    R('GET', '/users/{id}', ({ params }) => userRecord(W.user(uuidArg(params.id, 'user')), 'json'));
    R('GET', '/user-groups', () => ({ groups: [...W.groups.values()].map((g) => ({ id: g.id, handle: g.handle, name: g.name, members: g.members })) }));

    // Channels.
    R('GET', '/channels', ({ user, q }) => {
      let list = [...W.channels.values()].filter((c) => c.members.has(user));
      if (q.has('ids')) {
        const ids = q.get('ids').split(',').filter(Boolean).map((s) => uuidArg(s, 'ids'));
        if (ids.length > 100) throw invalid('at most 100 ids', 'ids');
        list = ids.map((id) => W.channels.get(id)).filter((c) => c && c.members.has(user));
      }
      return { channels: list.map((c) => this.myChannel(c, user)) };
    });
    R('GET', '/channels/browse', ({ user, q }) => {
      const term = (q.get('q') || '').toLowerCase();
      const archived = q.get('archived') === 'true';
      const me = W.user(user);
      const list = [...W.channels.values()].filter((c) => c.kind === 'public' && c.company === me.company
        && (archived || c.archived_at == null) && (!term || (c.name || '').toLowerCase().includes(term) || (c.topic || '').toLowerCase().includes(term)));
      list.sort((a, b) => (a.name || '').localeCompare(b.name || ''));
      const p = page(list, q, S.pages.browse, 200);
      return clean({ channels: p.items.map((c) => channelRecord(c, 'json', S)), next_cursor: p.next_cursor });
    });
    R('POST', '/channels', ({ user, body }) => {
      bodyObject(body);
      const members = listArg(body.members, 'members').map((m) => uuidArg(String(m), 'members'));
      const fields = { ...body, members, source_group: body.source_group ? uuidArg(body.source_group, 'source_group') : null };
      this.checkNewChannel?.(user, fields);
      const ch = W.createChannel(user, fields);
      return this.myChannel(ch, user);
    });
    R('GET', '/channels/{id}', ({ user, params }) => {
      const ch = chOf(params, user);
      const m = ch.members.get(user);
      return clean({ channel: channelRecord(ch, 'json', S), membership: m ? membershipRecord(m, 'json') : undefined });
    });
    R('PATCH', '/channels/{id}', ({ user, params, body }) => {
      bodyObject(body);
      const ch = chOf(params, user);
      W.member(ch, user);
      if (!W.canManage(ch, user) && ch.created_by !== user) throw err('FORBIDDEN', 'only managers may change the channel', 403);
      if (ch.kind === 'dm' || ch.kind === 'group') {
        if (body.name != null || body.private != null) throw invalid('a conversation has no name or visibility', 'name');
      }
      if (body.name != null) {
        const name = String(body.name).trim();
        if (!name) throw invalid('a channel needs a name', 'name');
        for (const o of W.channels.values()) if (o !== ch && o.name === name && o.company === ch.company) throw err('NAME_TAKEN', 'a channel with this name exists', 409, { field: 'name' });
        ch.name = name;
      }
      if (body.topic !== undefined) ch.topic = body.topic || null;
      if (body.retention_days !== undefined) ch.retention_days = body.retention_days;
      if (body.private != null) ch.kind = body.private ? 'private' : 'public';
      W.channelChanged(ch, user);
    });
    for (const action of ['archive', 'unarchive']) {
      R('POST', `/channels/{id}/${action}`, ({ user, params }) => {
        const ch = chOf(params, user);
        W.member(ch, user);
        if (!W.canManage(ch, user)) throw err('FORBIDDEN', 'only managers may archive', 403);
        ch.archived_at = action === 'archive' ? ch.archived_at ?? nowMicros() : null;
        W.channelChanged(ch, user);
      });
    }
    R('POST', '/channels/{id}/join', ({ user, params }) => {
      const ch = W.channel(uuidArg(params.id, 'channel'));
      if (!ch.members.has(user)) {
        if (ch.kind !== 'public') throw err('FORBIDDEN', 'this channel cannot be joined', 403);
        if (ch.archived_at != null) throw err('CHANNEL_ARCHIVED', 'channel is archived', 409, { channel: ch.id });
        W.join(ch, user);
      }
      return this.myChannel(ch, user);
    });
    R('POST', '/channels/{id}/leave', ({ user, params }) => W.leave(chOf(params, user), user));
    R('GET', '/channels/{id}/members', ({ user, params, q }) => {
      const ch = chOf(params, user);
      const list = [...ch.members.entries()];
      const p = page(list, q, S.pages.members, 500);
      return clean({
        members: p.items.map(([id, m]) => ({ user: id, role: m.role, joined_at: formatRfc3339(m.joined_at) })),
        users: p.items.map(([id]) => userRecord(W.user(id), 'json')), next_cursor: p.next_cursor,
      });
    });
    R('POST', '/channels/{id}/members', ({ user, params, body }) => {
      bodyObject(body);
      const ch = chOf(params, user);
      W.writable(ch, user);
      if (ch.kind === 'dm') throw invalid('a direct conversation cannot take more people', 'users');
      if (!Array.isArray(body.users)) throw invalid('users must be a list', 'users');
      const ids = body.users.map((x) => uuidArg(String(x), 'users'));
      for (const id of ids) W.user(id);
      for (const id of ids) W.join(ch, id, 'member', user);
    });
    R('DELETE', '/channels/{id}/members/{uid}', ({ user, params }) => {
      const ch = chOf(params, user);
      const target = uuidArg(params.uid, 'user');
      if (target !== user && !W.canManage(ch, user)) throw err('FORBIDDEN', 'only managers may remove people', 403);
      W.leave(ch, target, target === user ? null : user);
    });
    R('PUT', '/channels/{id}/members/{uid}/role', ({ user, params, body }) => {
      bodyObject(body);
      const ch = chOf(params, user);
      if (!W.canManage(ch, user)) throw err('FORBIDDEN', 'only managers may change roles', 403);
      W.setRole(ch, uuidArg(params.uid, 'user'), body.role, user);
    });
    R('PUT', '/channels/{id}/membership', ({ user, params, body }) => W.setMembership(chOf(params, user), user, bodyObject(body)));

    // Messages.
    R('GET', '/channels/{id}/messages', ({ user, params, q }) => {
      const ch = chOf(params, user);
      const limit = Math.max(1, intParam(q, 'limit', S.pages.messages, 200));
      const all = [...ch.messages.values()].filter((m) => S.historyIncludesReplies || m.thread_root_seq == null);
      all.sort((a, b) => a.seq - b.seq);
      let lo;
      let hi;
      if (q.has('before')) {
        const before = intParam(q, 'before', 0);
        hi = lowerBound(all, before);
        lo = Math.max(0, hi - limit);
      } else if (q.has('after')) {
        const after = intParam(q, 'after', 0);
        lo = lowerBound(all, after + 1);
        hi = Math.min(all.length, lo + limit);
      } else {
        hi = all.length;
        lo = Math.max(0, hi - limit);
      }
      return {
        messages: all.slice(lo, hi).map((m) => messageRecord(m, 'json')),
        has_more_before: lo > 0, has_more_after: hi < all.length,
      };
    });
    R('GET', '/channels/{id}/threads/{root}', ({ user, params, q }) => {
      const ch = chOf(params, user);
      const root = ch.messages.get(intParam(new URLSearchParams({ root: params.root }), 'root', 0));
      if (!root || root.thread_root_seq != null) throw notFound('thread');
      const limit = Math.max(1, intParam(q, 'limit', 200, 200));
      const after = intParam(q, 'after', 0);
      const replies = [...ch.messages.values()].filter((m) => m.thread_root_seq === root.seq && m.seq > after).sort((a, b) => a.seq - b.seq);
      return { root: messageRecord(root, 'json'), replies: replies.slice(0, limit).map((m) => messageRecord(m, 'json')), has_more: replies.length > limit };
    });
    R('GET', '/channels/{id}/pins', ({ user, params }) => {
      const ch = chOf(params, user);
      const pins = [...ch.messages.values()].filter((m) => m.pinned).sort((a, b) => b.pinned_at - a.pinned_at);
      return { pins: pins.map((m) => ({ message: messageRecord(m, 'json'), pinned_by: m.pinned_by, pinned_at: formatRfc3339(m.pinned_at) })) };
    });
    R('PUT', '/channels/{id}/pins/{seq}', ({ user, params }) => { W.pin(uuidArg(params.id, 'channel'), user, seqArg(params.seq), true); });
    R('DELETE', '/channels/{id}/pins/{seq}', ({ user, params }) => { W.pin(uuidArg(params.id, 'channel'), user, seqArg(params.seq), false); });
    R('POST', '/channels/{id}/messages/{seq}/actions', ({ user, params, body }) => {
      const ch = chOf(params, user);
      W.member(ch, user);
      W.liveMessage(ch, seqArg(params.seq));
      bodyObject(body);
    });

    R('GET', '/saved', ({ user, q }) => {
      const list = [...W.savedOf(user).values()].sort((a, b) => b.created_at - a.created_at);
      const p = page(list, q, S.pages.saved, 200);
      return clean({
        items: p.items.map((it) => {
          const m = W.channels.get(it.channel)?.messages.get(it.seq);
          return clean({
            channel: it.channel, seq: it.seq, remind_at: it.remind_at != null ? formatRfc3339(it.remind_at) : undefined,
            created_at: formatRfc3339(it.created_at), message: m ? messageRecord(m, 'json') : undefined,
          });
        }),
        next_cursor: p.next_cursor,
      });
    });
    R('PUT', '/saved/{id}/{seq}', ({ user, params, body }) => {
      const b = body == null ? {} : bodyObject(body);
      const remind = b.remind_at == null ? null : timeFromAny(b.remind_at);
      if (b.remind_at != null && remind == null) throw invalid('remind_at must be a timestamp', 'remind_at');
      W.setSaved(user, uuidArg(params.id, 'channel'), seqArg(params.seq), true, remind);
    });
    R('DELETE', '/saved/{id}/{seq}', ({ user, params }) => { W.setSaved(user, uuidArg(params.id, 'channel'), seqArg(params.seq), false, null); });
    R('GET', '/threads', ({ user, q }) => {
      const list = [];
      for (const ch of W.channels.values()) {
        const mem = ch.members.get(user);
        if (!mem) continue;
        for (const m of ch.messages.values()) {
          if (m.followers?.has(user)) list.push({ ch, m, read: mem.threadReads.get(m.seq) ?? 0 });
        }
      }
      list.sort((a, b) => (b.m.last_reply_at ?? 0) - (a.m.last_reply_at ?? 0));
      const p = page(list, q, S.pages.threads, 200);
      return clean({
        threads: p.items.map(({ ch, m, read }) => clean({
          channel: ch.id, root_seq: m.seq, last_read_seq: read, reply_count: m.reply_count,
          last_reply_at: m.last_reply_at != null ? formatRfc3339(m.last_reply_at) : undefined,
        })),
        next_cursor: p.next_cursor,
      });
    });
    R('GET', '/search', ({ user, q }) => {
      const words = (q.get('q') || '').toLowerCase().split(/\s+/).filter(Boolean);
      const from = q.get('from') ? uuidArg(q.get('from'), 'from') : null;
      const only = q.get('channel') ? uuidArg(q.get('channel'), 'channel') : null;
      const after = q.get('after') ? timeFromAny(q.get('after')) : null;
      const before = q.get('before') ? timeFromAny(q.get('before')) : null;
      const hits = [];
      for (const ch of W.channels.values()) {
        if (!ch.members.has(user) || (only && ch.id !== only)) continue;
        for (const m of ch.messages.values()) {
          if (m.deleted_at != null || (from && m.author_id !== from)) continue;
          if ((after != null && m.created_at < after) || (before != null && m.created_at >= before)) continue;
          const lower = m.body.toLowerCase();
          if (!words.every((w) => lower.includes(w))) continue;
          const highlights = [];
          for (const w of words) {
            for (let i = lower.indexOf(w); i >= 0; i = lower.indexOf(w, i + w.length)) highlights.push([i, i + w.length]);
          }
          hits.push({ m, highlights: highlights.sort((a, b) => a[0] - b[0]) });
        }
      }
      hits.sort((a, b) => b.m.created_at - a.m.created_at);
      const p = page(hits, q, 50, 200);
      return clean({ hits: p.items.map((h) => ({ message: messageRecord(h.m, 'json'), highlights: h.highlights })), next_cursor: p.next_cursor });
    });

    // Apps.
    const botJson = (b) => clean({
      id: b.id, name: b.name, channels: b.channels, request_url: b.request_url ?? undefined, commands: b.commands.map((c) => clean({ ...c })),
      events: b.events, socket_mode: b.socket_mode ?? undefined, created_by: b.created_by, created_at: formatRfc3339(b.created_at),
    });
    const botFromBody = (body, prev) => {
      const name = body.name ?? prev?.name;
      if (typeof name !== 'string' || !name.trim()) throw invalid('an app needs a name', 'name');
      const events = listArg(body.events ?? prev?.events, 'events');
      for (const e of events) if (!['message', 'app_mention', 'reaction_added', 'member_joined_channel'].includes(e)) throw invalid(`unknown event ${e}`, 'events');
      const commands = listArg(body.commands ?? prev?.commands, 'commands');
      for (const c of commands) if (!c || typeof c.command !== 'string') throw invalid('a command needs its text', 'commands');
      return {
        name: name.trim(), channels: listArg(body.channels ?? prev?.channels, 'channels').map((c) => uuidArg(String(c), 'channels')),
        request_url: body.request_url === undefined ? prev?.request_url ?? null : body.request_url, commands, events,
        socket_mode: body.socket_mode === undefined ? prev?.socket_mode ?? null : body.socket_mode,
      };
    };
    const created = (user, fields) => {
      const b = { id: uuidV7(), ...fields, created_by: user, created_at: nowMicros(), company: W.user(user).company };
      W.bots.set(b.id, b);
      return { bot: botJson(b), key: `xapp-${randomBytes(12).toString('hex')}`, signing_secret: randomBytes(16).toString('hex') };
    };
    const myBots = (user) => [...W.bots.values()].filter((b) => b.company === W.user(user).company);
    // The /bots routes are for the roles the appManagers setting lists.
    const manager = (user) => {
      if (!(S.appManagers ?? []).includes(W.user(user).role)) throw err('FORBIDDEN', 'you may not manage apps', 403);
    };
    // With verifyRequestUrl on, a request URL must echo the challenge posted to it.
    const verified = async (fields) => {
      if (!S.verifyRequestUrl || fields.request_url == null || fields.request_url === '') return fields;
      const challenge = randomBytes(12).toString('hex');
      let answer = null;
      try {
        const res = await fetch(fields.request_url, {
          method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ type: 'url_verification', challenge }), signal: AbortSignal.timeout(2000),
        });
        const text = await res.text();
        try { answer = JSON.parse(text).challenge; } catch { answer = text; }
      } catch { answer = null; }
      if (answer !== challenge) throw invalid('the request URL did not answer the url_verification challenge', 'request_url');
      return fields;
    };
    // A manifest is JSON or YAML text (an object is taken as it is).
    const manifestOf = (m) => {
      if (m && typeof m === 'object' && !Array.isArray(m)) return m;
      if (typeof m !== 'string') throw invalid('manifest must be text', 'manifest');
      let v;
      try { v = JSON.parse(m); } catch {
        try { v = parseYaml(m); } catch (e) { throw invalid(`manifest does not parse: ${e.message}`, 'manifest'); }
      }
      if (!v || typeof v !== 'object' || Array.isArray(v)) throw invalid('manifest must describe an object', 'manifest');
      return v;
    };
    R('GET', '/bots', ({ user }) => { manager(user); return { bots: myBots(user).map(botJson) }; });
    R('POST', '/bots', async ({ user, body }) => { manager(user); return created(user, await verified(botFromBody(bodyObject(body)))); });
    R('POST', '/bots/manifest', async ({ user, body }) => {
      manager(user);
      bodyObject(body);
      const m = manifestOf(body.manifest !== undefined ? body.manifest : body);
      const name = m.display_information?.name ?? m.name;
      const cmds = m.features?.slash_commands?.map((c) => clean({ command: c.command, description: c.description, usage_hint: c.usage_hint, in_channel: c.in_channel === true ? true : undefined })) ?? m.commands;
      return created(user, await verified(botFromBody({ name, commands: cmds, events: m.settings?.event_subscriptions?.bot_events ?? m.events, request_url: m.settings?.event_subscriptions?.request_url ?? m.request_url, socket_mode: m.settings?.socket_mode_enabled ?? m.socket_mode })));
    });
    const botOf = (params) => {
      const b = W.bots.get(uuidArg(params.id, 'bot'));
      if (!b) throw notFound('app');
      return b;
    };
    R('PUT', '/bots/{id}', async ({ user, params, body }) => {
      manager(user);
      const b = botOf(params);
      Object.assign(b, await verified(botFromBody(bodyObject(body), b)));
      return botJson(b);
    });
    R('DELETE', '/bots/{id}', ({ user, params }) => { manager(user); W.bots.delete(botOf(params).id); });
    R('GET', '/channels/{id}/bots', ({ user, params }) => {
      const ch = chOf(params, user);
      return { bots: myBots(user).filter((b) => b.channels.includes(ch.id)).map(botJson) };
    });
    R('GET', '/commands', ({ user }) => ({
      commands: myBots(user).flatMap((b) => b.commands.map((c) => clean({
        command: c.command, description: c.description ?? undefined, usage_hint: c.usage_hint ?? undefined, bot: b.id, bot_name: b.name, channels: b.channels,
      }))),
    }));
    R('POST', '/channels/{id}/commands', ({ user, params, body }) => {
      bodyObject(body);
      const ch = chOf(params, user);
      W.writable(ch, user);
      if (typeof body.command !== 'string') throw invalid('command must be text', 'command');
      const bot = myBots(user).find((b) => b.commands.some((c) => c.command === body.command));
      if (!bot) throw notFound('command');
      // A command marked in_channel answers the whole channel.
      const cmd = bot.commands.find((c) => c.command === body.command);
      const answer = { body: `${bot.name} ran ${body.command}${body.text ? ' ' + body.text : ''}`, attachments: [], in_channel: cmd.in_channel === true };
      // An answer for the channel is also posted there as the app's message.
      if (answer.in_channel) W.postMessage(ch.id, bot.id, { body: answer.body, author_kind: 'bot', author_name: bot.name, thread_root_seq: Number.isInteger(body.thread_root_seq) ? body.thread_root_seq : null });
      return answer;
    });
    const webhookJson = (h) => ({ id: h.id, channel: h.channel, name: h.name, created_by: h.created_by, created_at: formatRfc3339(h.created_at) });
    R('GET', '/channels/{id}/webhooks', ({ user, params }) => {
      const ch = chOf(params, user);
      return { webhooks: [...W.webhooks.values()].filter((h) => h.channel === ch.id).map(webhookJson) };
    });
    R('POST', '/channels/{id}/webhooks', ({ user, params, body, req }) => {
      bodyObject(body);
      const ch = chOf(params, user);
      W.writable(ch, user);
      if (typeof body.name !== 'string' || !body.name.trim()) throw invalid('a webhook needs a name', 'name');
      const h = { id: uuidV7(), channel: ch.id, name: body.name.trim(), created_by: user, created_at: nowMicros() };
      W.webhooks.set(h.id, h);
      const base = `https://${req.headers.host}/hooks/${h.id}`;
      return { webhook: webhookJson(h), url: base, slack_url: `${base}/slack` };
    });
    R('DELETE', '/webhooks/{id}', ({ params }) => {
      const id = uuidArg(params.id, 'webhook');
      if (!W.webhooks.delete(id)) throw notFound('webhook');
    });

    // Devices.
    R('GET', '/devices', ({ user, token }) => {
      const cur = W.tokens.get(token)?.device;
      return {
        devices: [...W.devices.values()].filter((d) => d.user === user).map((d) => clean({
          id: d.id, name: d.name, platform: d.platform, client_version: d.client_version ?? undefined, created_at: formatRfc3339(d.created_at),
          last_seen_at: d.last_seen_at != null ? formatRfc3339(d.last_seen_at) : undefined, current: d.id === cur,
        })),
      };
    });
    R('DELETE', '/devices/{id}', ({ user, params, q }) => {
      const id = uuidArg(params.id, 'device');
      const d = W.devices.get(id);
      if (!d || d.user !== user) throw notFound('device');
      W.devices.delete(id);
      const wipe = q.get('wipe') === '1';
      for (const [tok, t] of W.tokens) {
        if (t.device !== id) continue;
        W.tokens.delete(tok);
        for (const s of this.hub.sessions.values()) if (s.token === tok) { this.hub.send(s, 'session.revoked', { wipe }); s.sock.close(4003); }
      }
    });

    // Sessions: an identity provider's access token buys a service session.
    R('POST', '/auth/session', async ({ body, req }) => {
      bodyObject(body);
      if (typeof body.issuer !== 'string') throw invalid('issuer must be text', 'issuer');
      const dev = body.device;
      if (!dev || typeof dev.name !== 'string' || !['macos', 'windows', 'linux', 'ios', 'android', 'web'].includes(dev.platform)) {
        throw invalid('device needs a name and a known platform', 'device');
      }
      const trusted = S.trustedIssuers;
      if (Array.isArray(trusted) && trusted.length && !trusted.includes(body.issuer.replace(/\/+$/, ''))) {
        throw err('ISSUER_NOT_TRUSTED', 'this issuer is not trusted', 403);
      }
      const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
      if (!m) throw err('UNAUTHORIZED', 'missing bearer token', 401);
      const email = await this.identify(m[1], body.issuer);
      if (!email) throw err('UNAUTHORIZED', 'access token not accepted', 401);
      const us = [...W.users.values()].find((u) => u.email.toLowerCase() === String(email).toLowerCase());
      if (!us || !us.enabled) throw err('TALVENOR_NOT_ENABLED', 'no account for this identity', 403);
      const co = W.companies.get(us.company);
      if ((S.serviceOff || []).some((c) => c === co?.id || c === co?.slug)) {
        throw err('TALVENOR_NOT_ENABLED', 'the service is off for this company', 403);
      }
      const d = W.addDevice({ id: uuidV7(), user: us.id, name: dev.name, platform: dev.platform, client_version: dev.client_version ?? null });
      const token = `sess-${randomBytes(18).toString('hex')}`;
      W.addToken(token, us.id, d.id, S.refreshSeconds);
      return {
        session: token, device_id: d.id, user_id: us.id, company: companyRecord(W.companies.get(us.company)),
        refresh_deadline: formatRfc3339(W.tokens.get(token).expires_at),
      };
    }, { open: true });
    R('DELETE', '/auth/session', ({ token }) => {
      W.tokens.delete(token);
      for (const s of this.hub.sessions.values()) if (s.token === token) s.sock.close(1000);
    });

    // Pictures behind the service's media path, and incoming webhooks.
    this.route('GET', '/media/(.+)', ({ params }) => ({ $status: 200, $type: 'image/png', body: PNG, $path: params }));
    const hookPost = ({ params, body }, slack) => {
      const h = W.webhooks.get(uuidArg(params.id, 'webhook'));
      if (!h) throw notFound('webhook');
      bodyObject(body);
      const text = slack ? body.text : body.body ?? body.text;
      if (typeof text !== 'string') throw invalid('text must be given', 'text');
      W.postMessage(h.channel, h.id, { body: text, author_kind: 'webhook', author_name: body.username ?? h.name, attachments: (body.attachments ?? []).map((a) => attachmentFromWire(a, JSON_DATA_DEPTH)) });
    };
    this.route('POST', '/hooks/{id}', (ctx) => hookPost(ctx, false), { open: true });
    this.route('POST', '/hooks/{id}/slack', (ctx) => hookPost(ctx, true), { open: true });

    // Files: a ticket, the upload it allows, and the direct upload.
    R('POST', '/channels/{id}/files/ticket', ({ user, params, body, req }) => {
      bodyObject(body);
      const ch = chOf(params, user);
      W.writable(ch, user);
      if (typeof body.name !== 'string' || typeof body.mime !== 'string' || !Number.isInteger(body.size) || body.size < 0) throw invalid('name, size and mime are needed');
      const ticket = randomBytes(16).toString('hex');
      const expires = nowMicros() + 600e6;
      this.uploads.set(ticket, { user, channel: ch.id, name: body.name, size: body.size, mime: body.mime, expires });
      return clean({ drive: this.driveBase(req), upload_url: `https://${req.headers.host}/drive/upload/${ticket}`, ticket, expires_at: formatRfc3339(expires) });
    });
    this.route('PUT', '/drive/upload/{ticket}', ({ params, req, body }) => {
      const t = this.uploads.get(params.ticket);
      const auth = req.headers.authorization;
      if (!t || auth !== `Bearer ${params.ticket}` || t.expires < nowMicros()) throw err('UNAUTHORIZED', 'ticket not valid', 401);
      this.uploads.delete(params.ticket);
      const f = this.keepFile(t.name, t.mime, body);
      return { node_id: f.node, version_id: f.version, name: t.name, size: body.length, mime: t.mime };
    }, { open: true, raw: true });
    // The name travels as base64url without padding (a header cannot carry every name), the type
    // as given, and the body must be exactly as long as announced.
    R('POST', '/channels/{id}/files', ({ user, params, body, req }) => {
      const ch = chOf(params, user);
      W.writable(ch, user);
      const encoded = req.headers['x-talvenor-file-name'];
      if (typeof encoded !== 'string' || !/^[A-Za-z0-9_-]*$/.test(encoded) || encoded.length % 4 === 1) {
        throw invalid('x-talvenor-file-name must be base64url without padding', 'x-talvenor-file-name');
      }
      const name = Buffer.from(encoded, 'base64url').toString('utf8');
      const mime = req.headers['x-talvenor-file-mime'];
      if (typeof mime !== 'string' || !mime) throw invalid('x-talvenor-file-mime is needed', 'x-talvenor-file-mime');
      if (String(body.length) !== req.headers['content-length']) throw invalid('content-length does not match the body', 'content-length');
      const f = this.keepFile(name, mime, body);
      return { drive: this.driveBase(req), node_id: f.node, version: f.version, name, size: body.length, mime };
    }, { raw: true });
    R('GET', '/files/{node}/versions/{version}', ({ params }) => {
      const f = this.files.get(`${uuidArg(params.node, 'node')}:${uuidArg(params.version, 'version')}`);
      if (!f) throw notFound('file');
      return { $status: 200, $type: f.mime, body: f.bytes };
    });
    defineGuestRoutes(this, R);
    defineGuestLinkedRoutes(this, R);
    defineGuestProjectRoutes(this, R);
    defineGuestSignInRoutes(this, R);
    this.defineDrive();
  }

  // The Drive base the service names in file references: the `driveUrl` setting, or this
  // listener's own "/drive".
  driveBase(req) {
    return this.settings.driveUrl || `https://${req.headers.host}/drive`;
  }

  // The Drive service under "/drive/api/v1": a device session bought with an identity access
  // token, a file's content, and the end of the session. Its answers can be bent by the `drive`
  // setting (see README) to play a misbehaving Drive.
  defineDrive() {
    const D = '/drive/api/v1';
    const S = this.settings;
    const W = this.ws;
    this.driveSessions = new Map();
    const sessionOf = (req) => {
      const m = /^Bearer (.*)$/.exec(req.headers.authorization || '');
      const sess = m ? this.driveSessions.get(m[1]) : null;
      if (!sess) throw err('UNAUTHORIZED', 'Drive session not recognised', 401);
      return { token: m[1], sess };
    };
    this.route('POST', D + '/auth/exchange', async ({ body, req, entry }) => {
      const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
      entry.drive = 'exchange';
      if (!m) throw err('UNAUTHORIZED', 'missing bearer token', 401);
      bodyObject(body);
      const keys = Object.keys(body).sort();
      if (keys.join(',') !== 'client,device_name,issuer,platform') throw invalid('the exchange takes client, device_name, issuer and platform');
      for (const k of keys) if (typeof body[k] !== 'string') throw invalid(`${k} must be text`, k);
      const email = await this.identify(m[1], body.issuer);
      if (!email) throw err('UNAUTHORIZED', 'access token not accepted', 401);
      const us = [...W.users.values()].find((u) => u.email.toLowerCase() === String(email).toLowerCase());
      if (!us || !us.enabled) throw err('FORBIDDEN', 'no Drive for this identity', 403);
      const token = `drv-${randomBytes(18).toString('hex')}`;
      this.driveSessions.set(token, { user: us.id, device: body.device_name });
      entry.auth = { scheme: 'Bearer', valid: true, user: us.id };
      return { token };
    }, { open: true });
    this.route('DELETE', D + '/auth/device', ({ req, entry }) => {
      entry.drive = 'end';
      const { token } = sessionOf(req);
      this.driveSessions.delete(token);
      return undefined;
    }, { open: true });
    this.route('GET', D + '/nodes/{node}/content', ({ params, q, req, res, entry }) => {
      entry.drive = 'content';
      sessionOf(req);
      const k = S.drive || {};
      if (k.status === 404) throw notFound('node');
      if (q.get('download') !== '1') throw invalid('download must be 1', 'download');
      const version = uuidArg(q.get('version_id') ?? '', 'version_id');
      const node = uuidArg(params.node, 'node');
      let size;
      let piece;
      if (k.generate != null) {
        size = Number(k.generate);
        piece = (at, n) => Buffer.alloc(n, at % 251);
      } else {
        const f = this.files.get(`${node}:${version}`);
        if (!f) throw notFound('file');
        size = f.bytes.length;
        piece = (at, n) => f.bytes.subarray(at, at + n);
      }
      // What is sent: n bytes more or fewer than the file; what is announced: that, off by n.
      const sent = Math.max(0, size + (k.more ?? 0) - (k.fewer ?? 0));
      const announced = sent + (k.length_off ?? 0);
      const headers = { 'content-type': 'application/octet-stream' };
      if (!k.chunked) headers['content-length'] = announced;
      res.writeHead(k.status ?? 200, headers);
      const total = k.chunked ? sent : Math.min(sent, announced);
      const step = 65536;
      const drip = k.drip_ms ? Math.max(1, Math.ceil(total / step)) : 0;
      let at = 0;
      const write = () => {
        while (at < total) {
          const n = Math.min(step, total - at);
          const chunk = at + n <= size ? piece(at, n) : Buffer.concat([piece(at, Math.max(0, size - at)), Buffer.alloc(at + n - Math.max(at, size), 0x2a)]);
          at += n;
          const more = res.write(chunk);
          if (drip) return setTimeout(write, k.drip_ms / drip);
          if (!more) return res.once('drain', write);
        }
        // A body shorter than announced ends with the connection.
        if (!k.chunked && total < announced) return res.destroy();
        return res.end();
      };
      write();
      return { $handled: true, size: total };
    }, { open: true });
  }
}

// A 1x1 transparent PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=', 'base64');

function seqArg(s) {
  if (!/^\d+$/.test(s)) throw invalid('seq must be a non-negative integer', 'seq');
  return Number(s);
}

function lowerBound(list, seq) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].seq < seq) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

async function fetchJson(url, token) {
  const res = await fetch(url, { headers: token ? { authorization: `Bearer ${token}`, accept: 'application/json' } : { accept: 'application/json' } });
  if (!res.ok) throw new Error(`HTTP ${res.status} from ${url}`);
  return res.json();
}

// The names of the request's headers as they came, lower case.
function headerOrder(raw) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) out.push(raw[i].toLowerCase());
  return out;
}

function pickHeaders(h) {
  const out = {};
  for (const k of ['accept', 'content-type', 'content-length', 'idempotency-key', 'x-talvenor-guest-support', 'x-talvenor-file-name', 'x-talvenor-file-mime', 'user-agent', 'host']) if (h[k] != null) out[k] = h[k];
  if (h.authorization) out.authorization = h.authorization.startsWith('Bearer ') ? 'Bearer (set)' : '(other)';
  return out;
}

export { statusRecord };
