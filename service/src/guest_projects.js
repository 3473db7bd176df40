// Guest projects and the conversations in them: whom a person may write to (GET
// /guests/recipients), the projects through which two people may write directly (GET
// /users/{id}/guest-direct-projects), the direct conversation held through one of them (POST
// /channels/{id}/guest-direct), and the rules of POST /channels for guests and for projects made
// from a group conversation. Guests reach only the people of the projects they hold an active
// grant on; members reach their company and the guests of their projects; admins (owner, admin)
// also every guest of a company project.
import { WireError, invalid, userRecord } from './forms.js';
import { parseUuidText, nowMicros, uuidV7 } from './wire.js';
import { GuestAdmin } from './guests.js';

const err = (code, message, status, details) => new WireError(code, message, details, status);
const refuse = (code, status, reason, message) => err(code, message, status, { reason });

function uuidArg(s, what) {
  const v = parseUuidText(String(s ?? ''));
  if (!v) throw invalid(`${what} is not a UUID`, what);
  return v;
}

export class GuestProjects {
  constructor(ws, settings) {
    this.ws = ws;
    this.admin = () => (ws.guestAdmin ??= new GuestAdmin(ws, settings));
  }

  isGuest(id) { return this.ws.users.get(id)?.role === 'guest'; }
  isAdmin(id) { return this.admin().isAdmin(id); }
  // A private channel with guests or with a guest policy.
  isProject(ch) { return ch.kind === 'private' && (ch.has_guests || this.admin().projects.has(ch.id)); }
  activeGrant(userId, channelId) {
    const now = nowMicros();
    return this.admin().grants.some((g) => g.user_id === userId && g.channel_id === channelId
      && g.status === 'active' && (g.expires_at == null || g.expires_at > now));
  }
  // The projects a guest may use now, or those a member takes part in.
  projectsOf(userId) {
    return [...this.ws.channels.values()].filter((ch) => this.isProject(ch) && ch.members.has(userId)
      && (!this.isGuest(userId) || this.activeGrant(userId, ch.id)));
  }
  // A project the two share in which every guest of the pair holds an active grant.
  sharedProjects(a, b) {
    if (a === b || (!this.isGuest(a) && !this.isGuest(b))) return [];
    return this.projectsOf(a).filter((ch) => ch.members.has(b) && (!this.isGuest(b) || this.activeGrant(b, ch.id)));
  }

  recipients(userId) {
    const me = this.ws.user(userId);
    const out = new Map();
    const add = (id) => {
      const u = this.ws.users.get(id);
      if (u && u.enabled !== false && id !== userId) out.set(id, u);
    };
    if (me.role === 'guest') {
      for (const ch of this.projectsOf(userId)) for (const id of ch.members.keys()) add(id);
      return [...out.values()];
    }
    for (const u of this.ws.users.values()) if (u.company === me.company && u.role !== 'guest') add(u.id);
    const projects = this.isAdmin(userId)
      ? [...this.ws.channels.values()].filter((ch) => this.isProject(ch) && ch.company === me.company)
      : this.projectsOf(userId);
    for (const ch of projects) for (const id of ch.members.keys()) if (this.isGuest(id) && this.activeGrant(id, ch.id)) add(id);
    return [...out.values()];
  }

  // What POST /channels may make for this user; throws the refusal.
  checkNewChannel(userId, body) {
    const me = this.ws.user(userId);
    const members = (body.members ?? []).filter((m) => m !== userId);
    if (body.source_group != null) {
      if (me.role !== 'owner' && me.role !== 'admin') throw refuse('FORBIDDEN', 403, 'admin_required', 'only company admins make projects');
      const group = this.ws.channel(body.source_group);
      if (group.kind !== 'group') throw refuse('VALIDATION_ERROR', 400, 'group_required', 'a project is made from a group conversation');
      if (!group.members.has(userId)) throw err('NOT_A_MEMBER', 'not a member of this channel', 403, { channel: group.id });
      if (body.kind !== 'private') throw refuse('VALIDATION_ERROR', 400, 'private_project_required', 'a guest project must be a private channel');
      if (members.some((m) => !group.members.has(m))) throw invalid('members must belong to the group', 'members');
      return;
    }
    if (me.role !== 'guest') return;
    if (body.kind !== 'dm' && body.kind !== 'group') throw refuse('FORBIDDEN', 403, 'guest_not_allowed', 'guests make conversations only');
    const reachable = new Set(this.recipients(userId).map((u) => u.id));
    if (members.some((m) => !reachable.has(m))) throw refuse('FORBIDDEN', 403, 'guest_recipient_required', 'a guest writes only to people of their projects');
  }

  // The direct conversation of the pair held through the project, made when missing.
  direct(userId, projectId, otherId) {
    const W = this.ws;
    const project = W.channel(projectId);
    if (!project.members.has(userId)) throw err('NOT_FOUND', 'no such channel', 404);
    if (!this.isProject(project)) throw refuse('VALIDATION_ERROR', 400, 'guest_project_required', 'not a guest project');
    W.user(otherId);
    if (otherId === userId) throw invalid('user_id names the caller', 'user_id');
    if (!project.members.has(otherId)) throw err('NOT_A_MEMBER', 'not a member of this channel', 403, { channel: project.id });
    if (!this.isGuest(userId) && !this.isGuest(otherId)) {
      throw refuse('VALIDATION_ERROR', 400, 'guest_required', 'members write to each other without a project');
    }
    if (!this.sharedProjects(userId, otherId).includes(project)) {
      throw refuse('FORBIDDEN', 403, 'guest_access_ended', 'the guest no longer holds this project');
    }
    const key = [userId, otherId].sort().join(',');
    for (const ch of W.channels.values()) {
      if (ch.kind === 'dm' && ch.guest_project === project.id && [...ch.members.keys()].sort().join(',') === key) return ch;
    }
    const ch = W.addChannel({
      id: uuidV7(), kind: 'dm', created_by: userId, company: project.company, guest_project: project.id, has_guests: true,
    });
    for (const m of [userId, otherId]) W.join(ch, m, 'member', userId);
    return ch;
  }
}

export function defineGuestProjectRoutes(rest, R) {
  const ws = rest.ws;
  const P = () => (ws.guestProjects ??= new GuestProjects(ws, rest.settings));
  rest.checkNewChannel = (user, body) => P().checkNewChannel(user, body);

  R('GET', '/guests/recipients', ({ user, q }) => {
    const term = (q.get('q') ?? '').toLowerCase();
    const list = P().recipients(user)
      .filter((u) => !term || u.display_name.toLowerCase().includes(term) || u.email.toLowerCase().includes(term))
      .sort((a, b) => a.display_name.localeCompare(b.display_name));
    return { users: list.map((u) => userRecord(u, 'json')), next_cursor: null };
  });
  R('GET', '/users/{id}/guest-direct-projects', ({ user, params }) => {
    const other = uuidArg(params.id, 'user');
    ws.user(other);
    return { projects: P().sharedProjects(user, other).map((ch) => ({ channel_id: ch.id, name: ch.name })) };
  });
  R('POST', '/channels/{id}/guest-direct', ({ user, params, body }) => {
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw invalid('body must be a JSON object');
    const ch = P().direct(user, uuidArg(params.id, 'channel'), uuidArg(body.user_id, 'user_id'));
    return rest.myChannel(ch, user);
  });
}
