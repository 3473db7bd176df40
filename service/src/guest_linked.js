// Linked guest profiles: which guest users (one per inviting company) share one guest identity,
// answered a company page at a time to an installation that asks with a bearer (POST
// /guests/linked) or with an identity's access key (POST /guest/bootstrap). Profiles the
// installation already knows come back as leases, the others as fresh guest sessions.
import { createHash, randomBytes } from 'node:crypto';
import { WireError, invalid, companyRecord } from './forms.js';
import { parseUuidText, uuidV7, formatRfc3339 } from './wire.js';

const err = (code, message, status) => new WireError(code, message, undefined, status);
const ts = (us) => (us == null ? null : formatRfc3339(us));
const hex = (id) => id.replace(/-/g, '');

// One identity per guest address, stable across restarts of the service.
export function identityOf(email) {
  const h = createHash('sha256').update(`guest-identity:${email.toLowerCase()}`).digest('hex');
  const v = `${h.slice(0, 12)}7${h.slice(13, 16)}${((parseInt(h[16], 16) & 3) | 8).toString(16)}${h.slice(17, 32)}`;
  return `${v.slice(0, 8)}-${v.slice(8, 12)}-${v.slice(12, 16)}-${v.slice(16, 20)}-${v.slice(20)}`;
}

export class Linked {
  constructor(ws, settings) {
    this.ws = ws;
    this.settings = settings;
    this.accessKeys = new Map(); // access key -> identity address
    this.refresh = new Map(); // guest refresh token -> user id
  }

  accessKeyOf(email) {
    for (const [k, e] of this.accessKeys) if (e === email) return k;
    const k = `gak-${randomBytes(16).toString('hex')}`;
    this.accessKeys.set(k, email);
    return k;
  }

  grantsOf(userId) {
    return (this.ws.guestAdmin?.grants ?? []).filter((g) => g.user_id === userId && g.status === 'active');
  }

  // What a guest's lease and session name: each active grant, each followed by the direct
  // conversations held through that project which the user takes part in, ending with it.
  leaseProjects(userId) {
    const out = [];
    for (const g of this.grantsOf(userId)) {
      const spec = (id) => ({ channel_id: id, expires_at: ts(g.expires_at), full_history: g.full_history });
      out.push(spec(g.channel_id));
      for (const ch of this.ws.channels.values()) {
        if (ch.kind === 'dm' && ch.guest_project === g.channel_id && ch.members.has(userId)) out.push(spec(ch.id));
      }
    }
    return out;
  }

  // The guest users of an address, by company id (the UUIDs' byte order).
  profiles(email) {
    return [...this.ws.users.values()]
      .filter((u) => u.role === 'guest' && u.enabled && u.email.toLowerCase() === email)
      .sort((a, b) => (hex(a.company) < hex(b.company) ? -1 : hex(a.company) > hex(b.company) ? 1 : 0));
  }

  session(u, device) {
    const ws = this.ws;
    const d = ws.addDevice({ id: uuidV7(), user: u.id, name: device?.name ?? 'guest device', platform: device?.platform ?? 'linux', client_version: device?.client_version ?? null });
    const token = `gsess-${randomBytes(18).toString('hex')}`;
    ws.addToken(token, u.id, d.id, this.settings.refreshSeconds);
    const refresh = `gref-${randomBytes(18).toString('hex')}`;
    this.refresh.set(refresh, u.id);
    const projects = this.leaseProjects(u.id);
    return {
      created: { session: token, device_id: d.id, user_id: u.id, company: companyRecord(ws.companies.get(u.company)), refresh_deadline: ts(ws.tokens.get(token).expires_at) },
      refresh_token: refresh, email: u.email, display_name: u.display_name, identity_id: identityOf(u.email),
      access_until: null, projects, entry_project: projects[0]?.channel_id ?? null, access_key: this.accessKeyOf(u.email.toLowerCase()),
    };
  }

  page(email, body) {
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw invalid('body must be a JSON object');
    const size = Number.isInteger(body.page_size) && body.page_size > 0 ? Math.min(body.page_size, 5) : 5;
    const after = body.after_company == null ? null : parseUuidText(body.after_company);
    if (body.after_company != null && !after) throw invalid('after_company is not a UUID', 'after_company');
    const known = new Set(Array.isArray(body.known_users) ? body.known_users.map((x) => parseUuidText(x)) : []);
    const all = email ? this.profiles(email) : [];
    const rest = all.filter((u) => !after || hex(u.company) > hex(after));
    const chosen = rest.slice(0, size);
    const out = {
      identity_ids: email && all.length ? [identityOf(email)] : [],
      active_users: all.filter((u) => this.grantsOf(u.id).length > 0).map((u) => u.id),
      leases: [], sessions: [],
    };
    for (const u of chosen) {
      const grants = this.grantsOf(u.id);
      if (!grants.length) continue;
      if (known.has(u.id)) {
        out.leases.push({ user_id: u.id, identity_id: identityOf(u.email), access_until: null,
          projects: this.leaseProjects(u.id) });
      } else {
        out.sessions.push(this.session(u, body.device));
      }
    }
    if (rest.length > size) out.next_company = chosen[chosen.length - 1].company;
    return out;
  }
}

// A guest of the address in a new company of its own, granted `channel` (or nothing).
export function addGuestProfile(ws, { email, display_name, channel, company_name }) {
  const company = ws.addCompany({ id: uuidV7(), slug: `guest-${randomBytes(3).toString('hex')}`, name: company_name ?? 'Guest Co', logo: null });
  const u = ws.addUser({ id: uuidV7(), display_name: display_name ?? email, email: email.toLowerCase(), role: 'guest', company: company.id });
  if (channel) {
    const ch = ws.channels.get(channel);
    if (ch) ws.join(ch, u.id, 'member');
    ws.guestAdmin.grants.push({ user_id: u.id, channel_id: channel, status: 'active', expires_at: null, full_history: false, history_start_seq: 0, revision: 1, granted_by: null, last_seen_at: null });
  }
  return { user_id: u.id, company_id: company.id, identity_id: identityOf(u.email) };
}

export function defineGuestLinkedRoutes(rest, R) {
  const L = () => (rest.ws.guestLinked ??= new Linked(rest.ws, rest.settings));
  R('POST', '/guests/linked', ({ user, body }) => {
    const by = rest.ws.users.get(user);
    const refreshUser = typeof body?.refresh_token === 'string' ? L().refresh.get(body.refresh_token) : null;
    const who = refreshUser ? rest.ws.users.get(refreshUser) : by;
    return L().page(who.email.toLowerCase(), body);
  });
  R('POST', '/guest/bootstrap', ({ body }) => {
    const email = typeof body?.access_key === 'string' ? L().accessKeys.get(body.access_key) : undefined;
    if (!email) throw err('UNAUTHORIZED', 'access key not recognised', 401);
    return L().page(email, body);
  }, { open: true });
}
