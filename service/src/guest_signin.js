// The guest's side of guest access: a person outside the company signs in with a mailed code,
// usually carrying an invitation, and becomes a guest user of the inviting company with the
// invitation's grants; the identity's access key brings its guest accounts back on another
// computer; an account already held accepts an invitation without a code; an installation asks
// a guest renews its session. Identities, access keys, refresh tokens and the sessions themselves
// are those of the linked profiles (guest_linked.js), so what a sign-in hands out the bootstrap
// and the linked pages know. One guest user per address and company; a guest user is a member of
// its granted projects, so the realtime snapshot holds those and their conversations only.
import { randomBytes, randomInt } from 'node:crypto';
import { WireError, invalid, companyRecord } from './forms.js';
import { parseUuidText, uuidV7, nowMicros, formatRfc3339 } from './wire.js';
import { GuestAdmin } from './guests.js';
import { Linked, identityOf } from './guest_linked.js';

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
    this.challenges = new Map(); // id -> {email, company, invitation, code, expires}
  }
  get admin() { return (this.ws.guestAdmin ??= new GuestAdmin(this.ws, this.rest.settings)); }
  get linked() { return (this.ws.guestLinked ??= new Linked(this.ws, this.rest.settings)); }

  identityFor(email) {
    const e = email.toLowerCase();
    return { id: identityOf(e), email: e, access_key: this.linked.accessKeyOf(e) };
  }
  identityByEmail(email) {
    const e = email.toLowerCase();
    return this.guestUsers({ email: e }).length ? this.identityFor(e) : null;
  }
  identityByKey(key) {
    const e = this.linked.accessKeys.get(key);
    return e ? this.identityFor(e) : null;
  }
  // The address's guest users, one per company.
  guestUsers(idn) { return this.linked.profiles(idn.email); }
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
    const out = this.linked.session(us, device);
    if (entry) out.entry_project = entry;
    return out;
  }
}

// The address behind a member's identity token: a token registered through the controls, else
// the answer of the first trusted issuer that knows it (the body names no issuer).
async function memberEmail(rest, token) {
  const known = await rest.identify(token, '').catch(() => null);
  if (known) return known;
  for (const issuer of rest.settings.askIssuer ? rest.settings.trustedIssuers ?? [] : []) {
    const email = await rest.identify(token, issuer).catch(() => null);
    if (email) return email;
  }
  return null;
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
      idn = g.identityFor(me.email);
    } else {
      const email = typeof body.identity_token === 'string' ? await memberEmail(rest, body.identity_token) : null;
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
    const userId = typeof body.refresh_token === 'string' ? g.linked.refresh.get(body.refresh_token) : null;
    const dev = rest.ws.devices.get(device);
    if (!userId || !dev || dev.user !== userId) throw reasonError('UNAUTHORIZED', 401, 'refresh_token_not_accepted', 'the refresh token is not accepted');
    const us = rest.ws.users.get(userId);
    if (!us || g.activeGrants(us.id).length === 0) throw reasonError('FORBIDDEN', 403, 'guest_access_ended', 'the guest access has ended');
    g.linked.refresh.delete(body.refresh_token);
    for (const [tok, t] of rest.ws.tokens) if (t.device === device) rest.ws.tokens.delete(tok);
    rest.ws.devices.delete(device);
    return g.session(us, g.identityFor(us.email), dev, null);
  }, { open: true });
}
