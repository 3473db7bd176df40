// The rules of the guest access panel that do not need a screen: reading invitation links and
// access keys, naming a failure, and the calendar days of a project's time zone. A grant ends at
// the first instant after its last day in that zone, so a day chosen in Amsterdam in January ends
// at 23:00 UTC, and such an end reads "through" the day before it.
//
//   dayEnd('2027-01-15', 'Europe/Amsterdam') === Date.parse('2027-01-15T23:00:00Z')
//
// Everything here is plain and synchronous; the panel calls it on the page's event loop.

import { ACCESS_KEY_PREFIX } from '../../lib/bridge';

// Answers and requests of the guest actions are generic JSON records.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Raw = any;
export type GuestOperation = (accountId: string | null, action: string, request: Raw) => Promise<Raw>;

export interface ContextAccount {
  id: string;
  guest: boolean;
  server: string | null;
  email: string;
  name: string;
  company_name: string;
  connection: string;
  access_until: string | null;
}

export interface GuestContext {
  accounts: ContextAccount[];
  active_id: string | null;
  invitation?: string;
  pending_login: { server: string; email: string; challenge_id: string } | null;
  initial_project?: string;
  source_group?: string;
}

export interface InvitationLink {
  server: string;
  company: string;
  invitation: string;
}

const refused = (what: string) => new Error(what);

// An invitation link: http(s), no user or password, a path ending in /guest, and the company and
// invitation form-encoded in the fragment. The server is what precedes /guest.
export function readInvitationLink(text: string): InvitationLink {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw refused('invalid invitation link');
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) throw refused('invalid invitation link');
  const path = url.pathname.replace(/\/$/, '');
  if (!path.endsWith('/guest')) throw refused('invalid invitation link');
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
  const company = fragment.get('company') ?? '';
  const invitation = fragment.get('invitation') ?? '';
  if (!company || !invitation) throw refused('invalid invitation link');
  return { server: url.origin + path.slice(0, -'/guest'.length), company, invitation };
}

function fromBase64url(text: string): Uint8Array {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const binary = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// A copied access key carries its server; a bare key is used as it stands and names none.
export function readAccessKey(text: string): { server: string | null; key: string } {
  const trimmed = text.trim();
  if (!trimmed.startsWith(ACCESS_KEY_PREFIX)) return { server: null, key: trimmed };
  let record: Raw;
  try {
    record = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(fromBase64url(trimmed.slice(ACCESS_KEY_PREFIX.length))));
  } catch {
    throw refused('invalid access key');
  }
  if (typeof record?.server !== 'string' || typeof record?.access_key !== 'string') throw refused('invalid access key');
  return { server: record.server, key: record.access_key };
}

const same = (a: string | null | undefined, b: string | null | undefined) =>
  (a ?? '').trim().replace(/\/+$/, '').toLowerCase() === (b ?? '').trim().replace(/\/+$/, '').toLowerCase();

// Local member accounts that could accept an invitation of this server for this address.
export function matchingAccounts(accounts: ContextAccount[], server: string, email: string): ContextAccount[] {
  return accounts.filter((a) => !a.guest && same(a.server, server) && same(a.email, email));
}

const ERROR_KEYS: [string[], string][] = [
  [['already_internal_member'], 'guests.errInternalMember'],
  [['admin_approval_required'], 'guests.errApproval'],
  [['reinvite_required'], 'guests.errReinvite'],
  [['guest_policy_revision', 'guest_access_revision'], 'guests.errRevision'],
  [['already_active'], 'guests.errAlreadyActive'],
  [['private_project_required'], 'guests.errPrivateProject'],
  [['rate_limited'], 'guests.errRateLimited'],
];

function errorWords(value: unknown, depth: number, out: string[]): void {
  if (value == null) return;
  if (typeof value !== 'object') {
    out.push(String(value));
    return;
  }
  if (depth >= 3) return;
  for (const key of ['message', 'reason', 'code', 'details', 'error', 'cause']) {
    const part = (value as Record<string, unknown>)[key];
    if (part == null) continue;
    if (typeof part === 'object') {
      if (Array.isArray(part)) part.forEach((p) => errorWords(p, depth + 1, out));
      else {
        errorWords(part, depth + 1, out);
        if (key === 'details') out.push(JSON.stringify(part));
      }
    } else out.push(String(part));
  }
}

// The text key for a failed guest action: the first known code found anywhere in the error.
export function guestErrorKey(error: unknown): string {
  const words: string[] = [];
  errorWords(error, 0, words);
  const text = words.join(' ').toLowerCase();
  for (const [codes, key] of ERROR_KEYS) if (codes.some((c) => text.includes(c))) return key;
  return 'guests.failed';
}

// ---- days in a time zone ----

const DAY = 86400000;
const dayFormats = new Map<string, Intl.DateTimeFormat>();

function dayFormat(zone: string): Intl.DateTimeFormat {
  let f = dayFormats.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' });
    dayFormats.set(zone, f);
  }
  return f;
}

export function validZone(zone: string): boolean {
  try {
    dayFormat(zone);
    return true;
  } catch {
    return false;
  }
}

// The calendar day of an instant in the zone, as YYYY-MM-DD.
export function dayOf(instant: number, zone: string): string {
  const parts = Object.fromEntries(dayFormat(zone).formatToParts(new Date(instant)).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day}`;
}

function parseDay(day: string): [number, number, number] {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) throw refused('invalid day');
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const check = new Date(Date.UTC(y, mo - 1, d));
  if (check.getUTCFullYear() !== y || check.getUTCMonth() !== mo - 1 || check.getUTCDate() !== d) throw refused('invalid day');
  return [y, mo, d];
}

export function addDays(day: string, n: number): string {
  const [y, m, d] = parseDay(day);
  return new Date(Date.UTC(y, m - 1, d + n)).toISOString().slice(0, 10);
}

// The first instant whose date in the zone is after the day.
export function dayEnd(day: string, zone: string): number {
  const [y, m, d] = parseDay(day);
  const midnight = Date.UTC(y, m - 1, d + 1);
  let lo = midnight - 36 * 3600000;
  let hi = midnight + 36 * 3600000;
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    if (dayOf(mid, zone) > day) hi = mid;
    else lo = mid;
  }
  return hi;
}

// The last day offered for an access of `days` days: never ending later than that many days from now.
export function defaultLastDay(now: number, zone: string, days: number): string {
  let day = addDays(dayOf(now, zone), days - 1);
  while (dayEnd(day, zone) > now + days * DAY) day = addDays(day, -1);
  return day;
}

// The last day an expiry instant covers, as the date field shows it.
export function lastDayOf(expiry: string | number, zone: string): string {
  return dayOf(new Date(expiry).getTime() - 1, zone);
}

export function expiryText(expiry: string | null | undefined, zone: string, tag: string, t: (key: string, values?: Record<string, string>) => string): string {
  if (!expiry) return t('guests.noExpiry');
  const at = new Date(expiry).getTime();
  if (Number.isNaN(at)) return t('guests.noExpiry');
  const last = dayOf(at - 1, zone);
  if (dayEnd(last, zone) === at) {
    return t('guests.through', { date: new Intl.DateTimeFormat(tag, { dateStyle: 'medium', timeZone: zone }).format(new Date(at - 1)) });
  }
  return new Intl.DateTimeFormat(tag, { dateStyle: 'medium', timeStyle: 'short', timeZone: zone }).format(new Date(at));
}

// ---- the invitation form's rule ----

export interface Policy {
  revision: number;
  max_access_days: number;
  allow_full_history: boolean;
  managers: string[];
}
export interface Project {
  channel_id: string;
  name: string;
  can_manage: boolean;
  policy: Policy;
  candidates: { id: string; display_name: string }[];
}
export interface ChosenGrant {
  channel_id: string;
  lastDay: string;
  noExpiry: boolean;
  history: boolean;
}

export const MAX_PROJECTS = 20;

// Whether the chosen grants go out as a request to an administrator instead of an invitation.
export function needsRequest(grants: ChosenGrant[], projects: Project[], isAdmin: boolean, now: number, zone: string): boolean {
  return grants.some((g) => {
    const p = projects.find((x) => x.channel_id === g.channel_id);
    if (!p || !p.can_manage) return true;
    if (isAdmin) return false;
    if (g.noExpiry) return true;
    if (g.history && !p.policy.allow_full_history) return true;
    return dayEnd(g.lastDay, zone) > now + p.policy.max_access_days * DAY;
  });
}

// Audit pages joined in order, an entry already shown kept once.
export function joinAudit<T extends { id: string }>(shown: T[], page: T[]): T[] {
  const seen = new Set(shown.map((e) => e.id));
  return [...shown, ...page.filter((e) => !seen.has(e.id) && (seen.add(e.id), true))];
}

// What the conversation's guests button hands the panel: a group conversation is the source of a
// new project, any other conversation is the project to invite into.
export function conversationContext(context: GuestContext, accountId: string, channelId: string, kind: string): GuestContext {
  const { initial_project: _p, source_group: _g, ...rest } = context;
  void _p;
  void _g;
  return kind === 'group'
    ? { ...rest, active_id: accountId, source_group: channelId }
    : { ...rest, active_id: accountId, initial_project: channelId };
}

export const STATUSES = ['pending', 'active', 'accepted', 'expired', 'revoked', 'approved', 'rejected'];
export const statusKey = (status: string) => `guests.${STATUSES.includes(status) ? status : 'expired'}`;

export const AUDIT_KEYS: Record<string, string> = {
  'guest.invited': 'guests.inviteSent',
  'guest.accepted': 'guests.accepted',
  'guest.invitation.resent': 'guests.auditResent',
  'guest.invitation.revoked': 'guests.auditInvitationRevoked',
  'guest.access.updated': 'guests.auditAccessUpdated',
  'guest.access.revoked': 'guests.auditAccessRevoked',
  'guest.access.requested': 'guests.requestSent',
  'guest.request.approved': 'guests.approved',
  'guest.request.rejected': 'guests.rejected',
  'guest.project.ended': 'guests.auditProjectEnded',
  'guest.settings.updated': 'guests.auditSettings',
  'guest.policy.updated': 'guests.auditPolicy',
};

// Loads the panel's chunk; it is fetched the first time a guest screen opens.
export const loadGuestsPanel = () => import('./GuestsPanel.svelte');
