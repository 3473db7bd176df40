// Guest administration: the company's guest projects with their policies, the guests' grants,
// invitations and access requests, the audit trail and the mails the service would have sent.
// Admins (owner or admin) administer everything; a project's managers (its policy's managers and
// the channel's managers) their own projects within the policy. Beyond the policy a manager gets
// 403 FORBIDDEN with reason "admin_approval_required" and may ask for access instead.
import { randomBytes } from 'node:crypto';
import { WireError, invalid } from './forms.js';
import { parseUuidText, uuidV7, nowMicros, formatRfc3339, timeFromAny, uuidFrom } from './wire.js';

const err = (code, message, status, details) => new WireError(code, message, details, status);
const DAY = 86400e6;
const ts = (us) => (us == null ? null : formatRfc3339(us));

function uuidArg(s, what) {
  const v = parseUuidText(s);
  if (!v) throw invalid(`${what} is not a UUID`, what);
  return v;
}
function objectBody(b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) throw invalid('body must be a JSON object');
  return b;
}
function endArg(v, field) {
  if (v == null) return null;
  const t = timeFromAny(v);
  if (t == null) throw invalid(`${field} must be a time`, field);
  return t;
}
const reasonError = (code, status, reason, message) => err(code, message ?? reason, status, { reason });

export class GuestAdmin {
  constructor(ws, settings) {
    this.ws = ws;
    this.settings = settings;
    this.projects = new Map(); // channel id -> policy
    this.grants = []; // one per guest and project
    this.invitations = [];
    this.requests = [];
    this.audit = []; // oldest first
    this.mails = [];
    this.inviteTimes = new Map(); // actor -> recent invitation times (ms)
  }

  // The seeded workspace: "partners" is a project Bob manages, Gina its guest.
  seed(ids, partners) {
    this.project(partners.id).managers = [ids.bob];
    this.grants.push({
      user_id: ids.gina, channel_id: partners.id, status: 'active', expires_at: null, full_history: false,
      history_start_seq: 0, revision: 1, granted_by: ids.alice, last_seen_at: null,
    });
  }

  project(id) {
    let p = this.projects.get(id);
    if (!p) {
      p = { revision: 1, max_access_days: this.settings.guests.maxAccessDays, allow_full_history: false, managers: [] };
      this.projects.set(id, p);
    }
    return p;
  }
  isAdmin(userId) {
    const u = this.ws.users.get(userId);
    return !!u && (u.role === 'owner' || u.role === 'admin');
  }
  manages(userId, channelId) {
    if (this.isAdmin(userId)) return true;
    const ch = this.ws.channels.get(channelId);
    if (!ch) return false;
    return this.project(channelId).managers.includes(userId) || ch.members.get(userId)?.role === 'manager';
  }
  // A private channel of the company, usable as a guest project.
  projectChannel(id) {
    const ch = this.ws.channels.get(id);
    if (!ch) throw err('NOT_FOUND', 'no such project', 404);
    if (ch.kind !== 'private') throw reasonError('VALIDATION_ERROR', 400, 'private_project_required', 'a guest project must be a private channel');
    return ch;
  }
  requireAdmin(userId) {
    if (!this.isAdmin(userId)) throw reasonError('FORBIDDEN', 403, 'admin_required', 'only admins may do this');
  }
  requireManager(userId, channelId) {
    if (!this.manages(userId, channelId)) throw reasonError('FORBIDDEN', 403, 'not_project_manager', 'you do not manage this project');
  }
  // Whether a grant stays within the project's policy for a non-admin.
  withinPolicy(userId, channelId, expiresAt, fullHistory) {
    if (this.isAdmin(userId)) return true;
    const p = this.project(channelId);
    if (expiresAt == null) return false;
    if (fullHistory && !p.allow_full_history) return false;
    return expiresAt <= nowMicros() + p.max_access_days * DAY;
  }
  name(userId) { return this.ws.users.get(userId)?.display_name ?? null; }
  note(actor, action, details) {
    this.audit.push({ id: uuidV7(), action, at: formatRfc3339(nowMicros()), actor_id: actor, actor_name: this.name(actor), details });
  }
  rateCheck(actor) {
    const limit = this.settings.guests.invitesPerMinute;
    if (!limit) return;
    const now = Date.now();
    const list = (this.inviteTimes.get(actor) ?? []).filter((t) => t > now - 60000);
    if (list.length >= limit) throw err('RATE_LIMITED', 'too many invitations', 429, { reason: 'rate_limited', retry_after_ms: 60000 });
    list.push(now);
    this.inviteTimes.set(actor, list);
  }
  readGrants(list) {
    if (!Array.isArray(list) || list.length === 0) throw invalid('grants must be a non-empty list', 'grants');
    return list.map((g, i) => {
      if (!g || typeof g !== 'object') throw invalid(`grants[${i}] must be an object`, 'grants');
      return { channel_id: uuidArg(g.channel_id, 'channel_id'), expires_at: endArg(g.expires_at, 'expires_at'), full_history: g.full_history === true };
    });
  }
  readInvitationBody(b) {
    objectBody(b);
    if (typeof b.email !== 'string' || !b.email.includes('@')) throw invalid('email must be an e-mail address', 'email');
    const display_name = typeof b.display_name === 'string' ? b.display_name : b.email;
    const grants = this.readGrants(b.grants);
    for (const g of grants) this.projectChannel(g.channel_id);
    return { email: b.email.toLowerCase(), display_name, grants, legacy_user_id: b.legacy_user_id ?? null };
  }
  invitationRecord(inv) {
    return {
      id: inv.id, email: inv.email, display_name: inv.display_name, status: this.invitationStatus(inv), expires_at: ts(inv.expires_at),
      invited_by_name: this.name(inv.invited_by), grants: inv.grants.map((g) => ({ channel_id: g.channel_id, expires_at: ts(g.expires_at), full_history: g.full_history })),
    };
  }
  invitationStatus(inv) {
    return inv.status === 'pending' && inv.expires_at <= nowMicros() ? 'expired' : inv.status;
  }
  grantRecord(g) {
    const u = this.ws.users.get(g.user_id);
    const live = g.status === 'active' && g.expires_at != null && g.expires_at <= nowMicros() ? 'expired' : g.status;
    return {
      user_id: g.user_id, channel_id: g.channel_id, email: u?.email ?? null, display_name: u?.display_name ?? null, status: live,
      expires_at: ts(g.expires_at), history_start_seq: g.history_start_seq, revision: g.revision,
      granted_by_name: this.name(g.granted_by), last_seen_at: ts(g.last_seen_at),
    };
  }
  requestRecord(r) {
    const body = r.request.grants
      ? { email: r.request.email, display_name: r.request.display_name, grants: r.request.grants.map((g) => ({ channel_id: g.channel_id, expires_at: ts(g.expires_at), full_history: g.full_history })) }
      : { user_id: r.request.user_id, channel_id: r.request.channel_id, expires_at: ts(r.request.expires_at), full_history: r.request.full_history };
    return { id: r.id, status: r.status, requested_by_name: this.name(r.requested_by), request: body };
  }
  createInvitation(actor, body, host) {
    const internal = [...this.ws.users.values()].find((u) => u.email.toLowerCase() === body.email && u.role !== 'guest');
    if (internal) throw reasonError('CONFLICT', 409, 'already_internal_member', 'this person is a member of the company');
    const guest = [...this.ws.users.values()].find((u) => u.email.toLowerCase() === body.email && u.role === 'guest');
    if (guest && body.grants.every((g) => this.grants.some((x) => x.user_id === guest.id && x.channel_id === g.channel_id && x.status === 'active'))) {
      throw reasonError('CONFLICT', 409, 'already_active', 'this guest already has access');
    }
    const token = this.settings.guests.invitationPrefix + randomBytes(32).toString('base64url');
    const inv = {
      id: uuidV7(), email: body.email, display_name: body.display_name, grants: body.grants, status: 'pending',
      expires_at: nowMicros() + this.settings.guests.invitationDays * DAY, invited_by: actor, token, legacy_user_id: body.legacy_user_id,
    };
    this.invitations.push(inv);
    this.mail(inv, host);
    this.note(actor, 'guest.invited', { invitation: inv.id, email: inv.email, channel_id: inv.grants[0].channel_id });
    return inv;
  }
  mail(inv, host) {
    const company = this.ws.channels.get(inv.grants[0].channel_id)?.company ?? null;
    const link = `https://${host}/guest#company=${company}&invitation=${inv.token}`;
    this.mails.push({ to: inv.email, subject: 'You are invited', invitation: inv.id, token: inv.token, link, at: formatRfc3339(nowMicros()) });
  }
  setGrant(actor, channelId, userId, { expires_at, full_history }, expected) {
    let g = this.grants.find((x) => x.user_id === userId && x.channel_id === channelId);
    const revision = g ? g.revision : 0;
    if (expected !== revision) throw reasonError('CONFLICT', 409, 'guest_access_revision', 'the access changed meanwhile');
    if (!g) {
      g = { user_id: userId, channel_id: channelId, status: 'active', expires_at: null, full_history: false, history_start_seq: this.ws.channels.get(channelId)?.last_seq ?? 0, revision: 0, granted_by: actor, last_seen_at: null };
      this.grants.push(g);
    }
    Object.assign(g, { status: 'active', expires_at, full_history, revision: g.revision + 1 });
    return g;
  }

  overview(user) {
    const admin = this.isAdmin(user);
    const projects = [...this.ws.channels.values()].filter((c) => c.kind === 'private' && (c.has_guests || this.projects.has(c.id)))
      .map((c) => {
        const p = this.project(c.id);
        return {
          channel_id: c.id, name: c.name, can_manage: this.manages(user, c.id),
          policy: { revision: p.revision, max_access_days: p.max_access_days, allow_full_history: p.allow_full_history, managers: p.managers },
          candidates: [...c.members.keys()].filter((id) => this.ws.users.get(id)?.role !== 'guest').map((id) => ({ id, display_name: this.name(id) })),
        };
      });
    const guestIds = new Set(this.grants.map((g) => g.user_id));
    const legacy_guests = admin ? [...this.ws.users.values()].filter((u) => u.role === 'guest' && !guestIds.has(u.id)).map((u) => ({ user_id: u.id, email: u.email, display_name: u.display_name })) : [];
    return {
      projects, guests: this.grants.map((g) => this.grantRecord(g)), invitations: this.invitations.map((i) => this.invitationRecord(i)),
      requests: this.requests.map((r) => this.requestRecord(r)), legacy_guests, is_admin: admin, timezone: this.settings.guests.timezone,
    };
  }
}

// The thirteen routes; `R` registers under /api/v1.
export function defineGuestRoutes(rest, R) {
  const ws = rest.ws;
  const G = () => (ws.guestAdmin ??= new GuestAdmin(ws, rest.settings));
  const host = (req) => req.headers.host ?? '127.0.0.1';

  R('GET', '/guests', ({ user }) => G().overview(user));
  R('PUT', '/guests/settings', ({ user, body }) => {
    G().requireAdmin(user);
    objectBody(body);
    if (typeof body.timezone !== 'string' || !body.timezone) throw invalid('timezone must be a text', 'timezone');
    rest.settings.guests.timezone = body.timezone;
    G().note(user, 'guest.settings.updated', { timezone: body.timezone });
    return { timezone: body.timezone };
  });
  R('PUT', '/channels/{id}/guest-policy', ({ user, params, body }) => {
    const g = G();
    g.requireAdmin(user);
    const ch = g.projectChannel(uuidArg(params.id, 'channel'));
    objectBody(body);
    const p = g.project(ch.id);
    if (body.expected_revision !== p.revision) throw reasonError('CONFLICT', 409, 'guest_policy_revision', 'the policy changed meanwhile');
    if (body.max_access_days != null && !(Number.isInteger(body.max_access_days) && body.max_access_days >= 1 && body.max_access_days <= 365)) {
      throw invalid('max_access_days must be 1 to 365', 'max_access_days');
    }
    if (body.managers != null) p.managers = body.managers.map((m) => uuidArg(m, 'managers'));
    if (body.max_access_days != null) p.max_access_days = body.max_access_days;
    if (body.allow_full_history != null) p.allow_full_history = body.allow_full_history === true;
    p.revision += 1;
    ch.has_guests = true;
    g.note(user, 'guest.policy.updated', { channel_id: ch.id });
    return { channel_id: ch.id, ...p };
  });
  R('GET', '/guests/audit', ({ user, q }) => {
    const g = G();
    g.requireAdmin(user);
    const limitText = q.get('limit');
    if (limitText != null && !/^\d+$/.test(limitText)) throw invalid('limit must be a non-negative integer', 'limit');
    const limit = Math.min(Math.max(Number(limitText ?? 50), 1), 200);
    const newest = [...g.audit].reverse();
    let start = 0;
    if (q.get('before') != null) {
      const before = uuidArg(q.get('before'), 'before');
      start = newest.findIndex((e) => e.id === before) + 1;
      if (start === 0) throw err('NOT_FOUND', 'no such audit entry', 404);
    }
    const entries = newest.slice(start, start + limit);
    const next = start + limit < newest.length ? entries[entries.length - 1].id : null;
    return { entries, next };
  });
  R('POST', '/guests/invitations', ({ user, body, req }) => {
    const g = G();
    const inv = g.readInvitationBody(body);
    for (const grant of inv.grants) {
      g.requireManager(user, grant.channel_id);
      if (!g.withinPolicy(user, grant.channel_id, grant.expires_at, grant.full_history)) {
        throw reasonError('FORBIDDEN', 403, 'admin_approval_required', 'an admin must approve this invitation');
      }
    }
    g.rateCheck(user);
    return g.invitationRecord(g.createInvitation(user, inv, host(req)));
  });
  const invitation = (params) => {
    const id = uuidArg(params.id, 'invitation');
    const inv = G().invitations.find((i) => i.id === id);
    if (!inv) throw err('NOT_FOUND', 'no such invitation', 404);
    return inv;
  };
  R('POST', '/guests/invitations/{id}/resend', ({ user, params, req }) => {
    const g = G();
    const inv = invitation(params);
    for (const grant of inv.grants) g.requireManager(user, grant.channel_id);
    if (inv.status !== 'pending') throw reasonError('CONFLICT', 409, 'reinvite_required', 'this invitation has ended');
    g.rateCheck(user);
    inv.expires_at = nowMicros() + rest.settings.guests.invitationDays * DAY;
    g.mail(inv, host(req));
    g.note(user, 'guest.invitation.resent', { invitation: inv.id, email: inv.email });
    return g.invitationRecord(inv);
  });
  R('DELETE', '/guests/invitations/{id}', ({ user, params }) => {
    const g = G();
    const inv = invitation(params);
    for (const grant of inv.grants) g.requireManager(user, grant.channel_id);
    inv.status = 'revoked';
    g.note(user, 'guest.invitation.revoked', { invitation: inv.id, email: inv.email });
    return undefined;
  });
  R('POST', '/guests/requests', ({ user, body }) => {
    const g = G();
    objectBody(body);
    let request;
    if (body.grants !== undefined) {
      request = g.readInvitationBody(body);
    } else {
      const channel_id = uuidArg(body.channel_id, 'channel_id');
      g.projectChannel(channel_id);
      request = { user_id: uuidArg(body.user_id, 'user_id'), channel_id, expires_at: endArg(body.expires_at, 'expires_at'), full_history: body.full_history === true };
    }
    for (const grant of request.grants ?? [request]) g.requireManager(user, grant.channel_id);
    const r = { id: uuidV7(), status: 'pending', requested_by: user, request };
    g.requests.push(r);
    g.note(user, 'guest.access.requested', { request: r.id, email: request.email, channel_id: request.channel_id ?? request.grants[0].channel_id });
    return g.requestRecord(r);
  });
  R('POST', '/guests/requests/{id}/{decision}', ({ user, params, req }) => {
    const g = G();
    g.requireAdmin(user);
    const id = uuidArg(params.id, 'request');
    const r = g.requests.find((x) => x.id === id);
    if (!r) throw err('NOT_FOUND', 'no such request', 404);
    if (params.decision !== 'approve' && params.decision !== 'reject') throw err('NOT_FOUND', `no route for ${params.decision}`, 404);
    if (r.status !== 'pending') throw reasonError('CONFLICT', 409, 'already_decided', 'this request was already decided');
    if (params.decision === 'approve') {
      if (r.request.grants) g.createInvitation(r.requested_by, r.request, host(req));
      else {
        const current = g.grants.find((x) => x.user_id === r.request.user_id && x.channel_id === r.request.channel_id);
        g.setGrant(user, r.request.channel_id, r.request.user_id, r.request, current ? current.revision : 0);
      }
      r.status = 'approved';
      g.note(user, 'guest.request.approved', { request: r.id });
    } else {
      r.status = 'rejected';
      g.note(user, 'guest.request.rejected', { request: r.id });
    }
    return g.requestRecord(r);
  });
  R('PUT', '/channels/{id}/guests/{uid}', ({ user, params, body }) => {
    const g = G();
    const ch = g.projectChannel(uuidArg(params.id, 'channel'));
    const uid = uuidArg(params.uid, 'user');
    if (ws.users.get(uid)?.role !== 'guest') throw err('NOT_FOUND', 'no such guest', 404);
    objectBody(body);
    g.requireManager(user, ch.id);
    const change = { expires_at: endArg(body.expires_at, 'expires_at'), full_history: body.full_history === true };
    if (!g.withinPolicy(user, ch.id, change.expires_at, change.full_history)) {
      throw reasonError('FORBIDDEN', 403, 'admin_approval_required', 'an admin must approve this access');
    }
    if (!Number.isInteger(body.expected_revision)) throw invalid('expected_revision must be an integer', 'expected_revision');
    const grant = g.setGrant(user, ch.id, uid, change, body.expected_revision);
    g.note(user, 'guest.access.updated', { channel_id: ch.id, user_id: uid, expires_at: ts(grant.expires_at) });
    return g.grantRecord(grant);
  });
  R('DELETE', '/channels/{id}/guests/{uid}', ({ user, params }) => {
    const g = G();
    const ch = g.projectChannel(uuidArg(params.id, 'channel'));
    const uid = uuidArg(params.uid, 'user');
    g.requireManager(user, ch.id);
    const grant = g.grants.find((x) => x.user_id === uid && x.channel_id === ch.id && x.status === 'active');
    if (!grant) throw err('NOT_FOUND', 'no such guest access', 404);
    grant.status = 'revoked';
    grant.revision += 1;
    g.note(user, 'guest.access.revoked', { channel_id: ch.id, user_id: uid });
    return undefined;
  });
  R('DELETE', '/channels/{id}/guests', ({ user, params }) => {
    const g = G();
    g.requireAdmin(user);
    const ch = g.projectChannel(uuidArg(params.id, 'channel'));
    for (const grant of g.grants) if (grant.channel_id === ch.id && grant.status === 'active') { grant.status = 'revoked'; grant.revision += 1; }
    for (const inv of g.invitations) if (inv.status === 'pending' && inv.grants.some((x) => x.channel_id === ch.id)) inv.status = 'revoked';
    g.note(user, 'guest.project.ended', { channel_id: ch.id });
    return undefined;
  });
}

export { uuidFrom };
