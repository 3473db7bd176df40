// The guest's side of guest access: a person outside the company signs in with a mailed code,
// usually carrying an invitation, and becomes a guest user of the inviting company with the
// invitation's grants; the identity's access key brings its guest accounts back on another
// computer; an account already held accepts an invitation without a code; an installation asks
// which guest accounts are linked to one of its accounts; a guest renews its session. One
// identity per e-mail address, one guest user per identity and company; a guest user is a member
// of its granted projects, so the realtime snapshot holds those and their conversations only.
import { randomBytes, randomInt } from 'node:crypto';
import { WireError, invalid, companyRecord } from './forms.js';
import { parseUuidText, uuidV7, nowMicros, formatRfc3339 } from './wire.js';
import { GuestAdmin } from './guests.js';

const err = (code, message, status, details) => new WireError(code, message, details, status);
const reasonError = (code, status, reason, message) => err(code, message ?? reason, status, { reason });
const ts = (us) => (us == null ? null : formatRfc3339(us));
const CODE_MICROS = 900e6;
const PLATFORMS = ['macos', 'windows', 'linux', 'ios', 'android', 'web'];

function objectBody(b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) throw invalid('body must be a JSON object');
  return b;
}
function uuidField(b, key) {
  const v = typeof b[key] === 'string' ? parseUuidText(b[key]) : null;
  if (!v) throw invalid(`${key} must be a UUID`, key);
  return v;
}
function deviceField(b) {
  const d = b.device;
  if (!d || typeof d.name !== 'string' || !PLATFORMS.includes(d.platform)) throw invalid('device needs a name and a known platform', 'device');
  return d;
}

export class GuestSignIn {
  constructor(rest) {
    this.rest = rest;
    this.ws = rest.ws;
    this.challenges = new Map(); // id -> {email, company, invitation, identity, code, expires}
    this.identities = new Map(); // id -> {id, email, access_key}
    this.refreshTokens = new Map(); // token -> {user, device}
  }
  get admin() { return (this.ws.guestAdmin ??= new GuestAdmin(this.ws, this.rest.settings)); }

  identityByEmail(email) { return [...this.identities.values()].find((i) => i.email === email.toLowerCase()) ?? null; }
  identityByKey(key) { return [...this.identities.values()].find((i) => i.access_key === key) ?? null; }
  identityFor(email) {
    let idn = this.identityByEmail(email);
    if (!idn) {
      idn = { id: uuidV7(), email: email.toLowerCase(), access_key: `tvak_${randomBytes(24).toString('base64url')}` };
      this.identities.set(idn.id, idn);
    }
    return idn;
  }
  // The identity's guest users, one per company, ordered by company id.
  guestUsers(idn) {
    return [...this.ws.users.values()].filter((u) => u.role === 'guest' && u.identity_id === idn.id)
      .sort((a, b) => (a.company < b.company ? -1 : a.company > b.company ? 1 : 0));
  }
  activeGrants(userId) {
    const now = nowMicros();
    return this.admin.grants.filter((g) => g.user_id === userId && g.status === 'active' && (g.expires_at == null || g.expires_at > now));
  }
  open(inv) {
    if (!inv || this.admin.invitationStatus(inv) !== 'pending') throw reasonError('NOT_FOUND', 404, 'invitation_not_open', 'no open invitation');
    return inv;
  }
  invitationByToken(token) {
    return this.open(this.admin.invitations.find((i) => i.token === token));
  }
  companyOf(inv) { return this.ws.channels.get(inv.grants[0].channel_id)?.company ?? null; }

  // The guest user of the identity in the invitation's company, made when missing, holds its
  // grants; the invitation is used up.
  accept(inv, idn) {
    const company = this.companyOf(inv);
    let us = this.guestUsers(idn).find((u) => u.company === company);
    if (!us) {
      us = this.ws.addUser({ id: uuidV7(), display_name: inv.display_name, email: idn.email, role: 'guest', company, identity_id: idn.id });
    }
    for (const g of inv.grants) {
      const ch = this.ws.channels.get(g.channel_id);
      if (!ch) continue;
      const current = this.admin.grants.find((x) => x.user_id === us.id && x.channel_id === ch.id);
      this.admin.setGrant(inv.invited_by, ch.id, us.id, g, current ? current.revision : 0);
      this.ws.join(ch, us.id, 'member', inv.invited_by);
    }
    inv.status = 'accepted';
    this.admin.note(inv.invited_by, 'guest.invitation.accepted', { invitation: inv.id, email: inv.email, user_id: us.id });
    return us;
  }

  // A new device and session for the guest user: the GuestSession answer.
  session(us, idn, device, entry) {
    const S = this.rest.settings;
    const d = this.ws.addDevice({ id: uuidV7(), user: us.id, name: device.name, platform: device.platform, client_version: device.client_version ?? null });
    const token = `gsess-${randomBytes(18).toString('hex')}`;
    this.ws.addToken(token, us.id, d.id, S.refreshSeconds);
    const refresh = `grt-${randomBytes(18).toString('hex')}`;
    this.refreshTokens.set(refresh, { user: us.id, device: d.id });
    const projects = this.activeGrants(us.id).map((g) => ({ channel_id: g.channel_id, expires_at: ts(g.expires_at), full_history: g.full_history }));
    return {
      created: { session: token, device_id: d.id, user_id: us.id, company: companyRecord(this.ws.companies.get(us.company)), refresh_deadline: formatRfc3339(this.ws.tokens.get(token).expires_at) },
      refresh_token: refresh, email: idn.email, display_name: us.display_name, identity_id: idn.id,
      access_until: ts(us.access_until ?? null), projects, entry_project: entry ?? projects[0]?.channel_id ?? null, access_key: idn.access_key,
    };
  }

  // One page of the identity's guest accounts: leases for the users the installation knows,
  // sessions for the others; companies after `after_company`, `page_size` at most (1 to 20,
  // default 5).
  linked(idn, body) {
    const known = Array.isArray(body.known_users) ? body.known_users.map((u) => parseUuidText(String(u))) : [];
    const size = Number.isInteger(body.page_size) ? Math.min(Math.max(body.page_size, 1), 20) : 5;
    const after = body.after_company != null ? uuidField(body, 'after_company') : null;
    const device = deviceField(body);
    const users = this.guestUsers(idn).filter((u) => this.activeGrants(u.id).length > 0 && (after == null || u.company > after));
    const page = users.slice(0, size);
    const out = { identity_ids: [idn.id], active_users: page.map((u) => u.id), leases: [], sessions: [] };
    for (const us of page) {
      if (known.includes(us.id)) {
        out.leases.push({ user_id: us.id, identity_id: idn.id, access_until: ts(us.access_until ?? null), projects: this.activeGrants(us.id).map((g) => ({ channel_id: g.channel_id, expires_at: ts(g.expires_at), full_history: g.full_history })) });
      } else out.sessions.push(this.session(us, idn, device, null));
    }
    if (users.length > size) out.next_company = page[page.length - 1].company;
    return out;
  }
}

export function defineGuestSignInRoutes(rest, R) {
  const G = () => (rest.ws.guestSignIn ??= new GuestSignIn(rest));

  R('POST', '/guest/challenge', ({ body }) => {
    const g = G();
    objectBody(body);
    if (typeof body.email !== 'string' || !body.email.includes('@')) throw invalid('email must be an e-mail address', 'email');
    const email = body.email.toLowerCase();
    let inv = null;
    if (body.invitation != null) {
      if (typeof body.invitation !== 'string') throw invalid('invitation must be a text', 'invitation');
      inv = g.invitationByToken(body.invitation);
      if (inv.email !== email) throw reasonError('FORBIDDEN', 403, 'invitation_email_mismatch', 'the invitation is for another address');
    }
    let idn = g.identityByEmail(email);
    if (typeof body.access_key === 'string' && body.access_key !== '') {
      const keyed = g.identityByKey(body.access_key);
      if (!keyed || keyed.email !== email) throw reasonError('UNAUTHORIZED', 401, 'access_key_not_accepted', 'the access key is not accepted');
      idn = keyed;
    }
    const company = body.company != null ? uuidField(body, 'company') : inv ? g.companyOf(inv) : null;
    if (inv && company !== g.companyOf(inv)) throw invalid('the invitation is for another company', 'company');
    if (!inv && !(idn && g.guestUsers(idn).some((u) => (company == null || u.company === company) && g.activeGrants(u.id).length))) {
      throw reasonError('NOT_FOUND', 404, 'no_guest_access', 'no guest access for this address');
    }
    const code = String(randomInt(0, 1e8)).padStart(8, '0');
    const c = { id: uuidV7(), email, company, invitation: inv?.id ?? null, code, expires: nowMicros() + CODE_MICROS };
    g.challenges.set(c.id, c);
    g.admin.mails.push({ to: email, subject: 'Your sign-in code', code, challenge: c.id, at: formatRfc3339(nowMicros()) });
    return { challenge_id: c.id, email, expires_at: formatRfc3339(c.expires) };
  }, { open: true });

  R('POST', '/guest/verify', ({ body }) => {
    const g = G();
    objectBody(body);
    const id = uuidField(body, 'challenge_id');
    uuidField(body, 'installation_id');
    const device = deviceField(body);
    const c = g.challenges.get(id);
    if (!c || c.expires <= nowMicros()) throw reasonError('NOT_FOUND', 404, 'challenge_not_found', 'no such challenge');
    if (body.code !== c.code) throw reasonError('UNAUTHORIZED', 401, 'invalid_code', 'the code is not right');
    g.challenges.delete(id);
    const idn = g.identityFor(c.email);
    let us;
    let entry = null;
    if (c.invitation) {
      const inv = g.open(g.admin.invitations.find((i) => i.id === c.invitation));
      us = g.accept(inv, idn);
      entry = inv.grants[0].channel_id;
    } else {
      us = g.guestUsers(idn).find((u) => (c.company == null || u.company === c.company) && g.activeGrants(u.id).length);
      if (!us) throw reasonError('NOT_FOUND', 404, 'no_guest_access', 'no guest access for this address');
    }
    return g.session(us, idn, device, entry);
  }, { open: true });

  R('POST', '/guest/bootstrap', ({ body }) => {
    const g = G();
    objectBody(body);
    uuidField(body, 'installation_id');
    const idn = typeof body.access_key === 'string' ? g.identityByKey(body.access_key) : null;
    if (!idn) throw reasonError('UNAUTHORIZED', 401, 'access_key_not_accepted', 'the access key is not accepted');
    return g.linked(idn, body);
  }, { open: true });

  // The identity behind the caller: a guest proves it with its refresh token, a member with its
  // identity provider's access token for the member's own address.
  R('POST', '/guests/linked', async ({ user, body }) => {
    const g = G();
    objectBody(body);
    uuidField(body, 'installation_id');
    const me = rest.ws.user(user);
    let idn = null;
    if (me.role === 'guest') {
      const r = typeof body.refresh_token === 'string' ? g.refreshTokens.get(body.refresh_token) : null;
      if (!r || r.user !== me.id) throw reasonError('UNAUTHORIZED', 401, 'refresh_token_not_accepted', 'the refresh token is not accepted');
      idn = g.identities.get(me.identity_id) ?? null;
    } else {
      const email = typeof body.identity_token === 'string' ? await rest.identify(body.identity_token, '') : null;
      if (!email || String(email).toLowerCase() !== me.email.toLowerCase()) throw reasonError('UNAUTHORIZED', 401, 'identity_token_not_accepted', 'the identity token is not accepted');
      idn = g.identityByEmail(me.email);
    }
    if (!idn) return { identity_ids: [], active_users: [], leases: [], sessions: [] };
    return g.linked(idn, body);
  });

  // The caller's own identity accepts the invitation: a guest's, or the one of a member's
  // address (its identity token must stand for that address).
  R('POST', '/guests/accept', async ({ user, body }) => {
    const g = G();
    objectBody(body);
    uuidField(body, 'installation_id');
    const device = deviceField(body);
    if (typeof body.invitation !== 'string') throw invalid('invitation must be a text', 'invitation');
    const inv = g.invitationByToken(body.invitation);
    const me = rest.ws.user(user);
    let idn;
    if (me.role === 'guest') {
      if (body.identity_token !== null) throw invalid('a guest sends identity_token null', 'identity_token');
      idn = g.identities.get(me.identity_id) ?? g.identityFor(me.email);
    } else {
      const email = typeof body.identity_token === 'string' ? await rest.identify(body.identity_token, '') : null;
      if (!email || String(email).toLowerCase() !== me.email.toLowerCase()) throw reasonError('UNAUTHORIZED', 401, 'identity_token_not_accepted', 'the identity token is not accepted');
      idn = g.identityFor(me.email);
    }
    const us = g.accept(inv, idn);
    return g.session(us, idn, device, inv.grants[0].channel_id);
  });

  R('POST', '/guest/refresh', ({ body }) => {
    const g = G();
    objectBody(body);
    const device = uuidField(body, 'device_id');
    const r = typeof body.refresh_token === 'string' ? g.refreshTokens.get(body.refresh_token) : null;
    if (!r || r.device !== device) throw reasonError('UNAUTHORIZED', 401, 'refresh_token_not_accepted', 'the refresh token is not accepted');
    const us = rest.ws.users.get(r.user);
    const idn = g.identities.get(us?.identity_id);
    if (!us || !idn || g.activeGrants(us.id).length === 0) throw reasonError('FORBIDDEN', 403, 'guest_access_ended', 'the guest access has ended');
    g.refreshTokens.delete(body.refresh_token);
    for (const [tok, t] of rest.ws.tokens) if (t.device === device) rest.ws.tokens.delete(tok);
    const dev = rest.ws.devices.get(device);
    rest.ws.devices.delete(device);
    return g.session(us, idn, { name: dev?.name ?? 'guest device', platform: dev?.platform ?? 'linux', client_version: dev?.client_version }, null);
  }, { open: true });
}
