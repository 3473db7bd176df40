// The guest access panel over a fake guest operation: signing in with a link, a code or a key,
// inviting and asking for access, dates in the project's time zone, the audit trail, and the
// places that open the panel.
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { NOW_KEY, createApp } from '../src/app/context';
import ChannelDetails from '../src/app/details/ChannelDetails.svelte';
import GuestsDialog from '../src/app/guests/GuestsDialog.svelte';
import GuestsPanel from '../src/app/guests/GuestsPanel.svelte';
import PreferencesDialog from '../src/app/prefs/PreferencesDialog.svelte';
import {
  conversationContext,
  dayEnd,
  defaultLastDay,
  expiryText,
  guestErrorKey,
  joinAudit,
  needsRequest,
  readAccessKey,
  readInvitationLink,
  type GuestContext,
} from '../src/app/guests/guests';
import * as A from '../src/lib/adapters';
import { ACCESS_KEY_PREFIX, CoreBridge, base64url } from '../src/lib/bridge';
import en from '../src/lib/i18n/tables/en.json';
import nl from '../src/lib/i18n/tables/nl.json';
import { LANGUAGES } from '../src/lib/i18n/languages';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { CONTEXT_KEY } from '../src/lib/state.svelte';
import { show, type, unmountAll, unnamed } from './screens.svelte';
import { FakeEvents, FakeIpc, settle } from './support';

beforeAll(() => i18n.set('en'));
afterEach(() => unmountAll());

// ---- a fake guest operation: answers per action, every call recorded ----
type Answer = unknown | ((request: any, accountId: string | null) => unknown);
function fakeOperation(answers: Record<string, Answer>) {
  const calls: { accountId: string | null; action: string; request: any }[] = [];
  const operation = async (accountId: string | null, action: string, request: any) => {
    calls.push({ accountId, action, request });
    const a = answers[action];
    if (a instanceof Error) throw (a as { value?: unknown }).value ?? a;
    return typeof a === 'function' ? (a as (r: any, id: string | null) => unknown)(request, accountId) : (a ?? null);
  };
  return { operation, calls, of: (action: string) => calls.filter((c) => c.action === action) };
}
const failure = (value: unknown) => Object.assign(new Error('failed'), { value });

const account = (id: string, extra: Partial<GuestContext['accounts'][number]> = {}) => ({
  id,
  guest: false,
  server: 'https://chat.acme.test',
  email: 'alice@acme.test',
  name: `Alice ${id}`,
  company_name: `Company ${id}`,
  connection: 'online',
  access_until: null,
  ...extra,
});
const context = (extra: Partial<GuestContext> = {}): GuestContext => ({ accounts: [], active_id: null, pending_login: null, ...extra });
const LINK = 'https://chat.acme.test/guest#company=acme&invitation=tok1';

const t = (key: string, values?: Record<string, string>) => i18n.t(key, values);
const byText = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const input = (name: string) => document.querySelector(`[name="${name}"]`) as HTMLInputElement;
const feedback = () => document.querySelector('.feedback')?.textContent?.trim();
function choose(el: HTMLSelectElement, value: string) {
  el.value = value;
  const own = el.querySelector.bind(el);
  el.querySelector = ((q: string) => (q === ':checked' ? el.options[el.selectedIndex] : own(q))) as typeof el.querySelector;
  el.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}
// Sets a field the way the browser reports typing (date and e-mail fields have no caret).
function fill(el: HTMLInputElement, text: string) {
  el.value = text;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}
const submitButton = () => document.querySelector('button[type="submit"]') as HTMLButtonElement;
function tick(el: HTMLInputElement) {
  el.click();
  flushSync();
}
async function submit() {
  (document.querySelector('form') as HTMLFormElement).dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  await settle();
}
function panel(ctx: GuestContext, answers: Record<string, Answer>, extra: Record<string, unknown> = {}) {
  const fake = fakeOperation(answers);
  const accepted: [string, string][] = [];
  show(GuestsPanel, { context: ctx, operation: fake.operation, locale: i18n, onaccepted: (a: string, c: string) => accepted.push([a, c]), ...extra });
  return { ...fake, accepted };
}

describe('reading links, keys and failures', () => {
  it.each([
    [LINK, { server: 'https://chat.acme.test', company: 'acme', invitation: 'tok1' }],
    ['http://host:8080/base/guest/#company=a%20b&invitation=x', { server: 'http://host:8080/base', company: 'a b', invitation: 'x' }],
    ['https://chat.acme.test/guests#company=acme&invitation=tok1', null],
    ['https://chat.acme.test/guest/more#company=acme&invitation=tok1', null],
    ['https://bob:pw@chat.acme.test/guest#company=acme&invitation=tok1', null],
    ['ftp://chat.acme.test/guest#company=acme&invitation=tok1', null],
    ['https://chat.acme.test/guest#company=acme', null],
    ['not a link', null],
  ])('%s', (text, expected) => {
    if (expected) expect(readInvitationLink(text)).toEqual(expected);
    else expect(() => readInvitationLink(text)).toThrow();
  });

  it('reads a copied key back to its server and key, a bare key as it stands', () => {
    const copied = ACCESS_KEY_PREFIX + base64url(new TextEncoder().encode(JSON.stringify({ server: 'https://chat.acme.test', access_key: 'k€y' })));
    expect(readAccessKey(copied)).toEqual({ server: 'https://chat.acme.test', key: 'k€y' });
    expect(readAccessKey(' plain ')).toEqual({ server: null, key: 'plain' });
    expect(() => readAccessKey(ACCESS_KEY_PREFIX + '!!!')).toThrow();
  });

  it.each([
    [{ code: 'CONFLICT', message: 'changed', reason: 'guest_policy_revision' }, 'guests.errRevision'],
    [{ code: 'CONFLICT', message: 'x', details: { error: { reason: 'GUEST_ACCESS_REVISION' } } }, 'guests.errRevision'],
    [{ code: 'FORBIDDEN', message: 'admin_approval_required' }, 'guests.errApproval'],
    [{ cause: { cause: { code: 'rate_limited' } } }, 'guests.errRateLimited'],
    [{ code: 'VALIDATION_ERROR', message: 'already_internal_member or already_active' }, 'guests.errInternalMember'],
    [{ code: 'INTERNAL', message: 'boom' }, 'guests.failed'],
    [new Error('invalid invitation link'), 'guests.failed'],
  ])('%j → %s', (error, key) => expect(guestErrorKey(error)).toBe(key));
});

describe('days in the project time zone', () => {
  it('ends a January day in Amsterdam at 23:00 UTC and reads it as through that day', () => {
    const end = dayEnd('2027-01-15', 'Europe/Amsterdam');
    expect(new Date(end).toISOString()).toBe('2027-01-15T23:00:00.000Z');
    const through = t('guests.through', { date: new Intl.DateTimeFormat('en-GB', { dateStyle: 'medium', timeZone: 'Europe/Amsterdam' }).format(new Date(end - 1)) });
    expect(expiryText(new Date(end).toISOString(), 'Europe/Amsterdam', 'en-GB', t)).toBe(through);
    expect(through).toContain('15 Jan 2027');
    expect(expiryText('2027-01-15T22:00:00Z', 'Europe/Amsterdam', 'en-GB', t)).not.toBe(through);
    expect(expiryText(null, 'UTC', 'en-GB', t)).toBe(t('guests.noExpiry'));
  });

  it.each([
    ['2027-01-15', 'UTC', '2027-01-16T00:00:00.000Z'],
    ['2027-03-28', 'Europe/Amsterdam', '2027-03-28T22:00:00.000Z'],
    ['2027-02-29', 'UTC', null],
    ['15-01-2027', 'UTC', null],
  ])('the end of %s in %s is %s', (day, zone, end) => {
    if (end) expect(new Date(dayEnd(day, zone)).toISOString()).toBe(end);
    else expect(() => dayEnd(day, zone)).toThrow();
  });

  it('offers a last day that never ends later than the access allows', () => {
    const now = Date.parse('2027-01-10T12:00:00Z');
    expect(defaultLastDay(now, 'UTC', 90)).toBe('2027-04-09');
    // Shortly after midnight in Amsterdam, with the hour gained at the end of October inside
    // the 90 days, the 90th day would end half an hour too late.
    expect(defaultLastDay(Date.parse('2027-09-30T22:30:00Z'), 'Europe/Amsterdam', 90)).toBe('2027-12-28');
    expect(defaultLastDay(Date.parse('2027-09-30T23:30:00Z'), 'Europe/Amsterdam', 90)).toBe('2027-12-29');
  });

  it.each([
    // who, grant (last day, no end, history), project (can manage, max days, history allowed) → a request
    ['member', ['2027-04-09', false, false], [true, 90, false], false],
    ['member', ['2027-04-10', false, false], [true, 90, false], true],
    ['member', ['2027-02-01', true, false], [true, 90, false], true],
    ['member', ['2027-02-01', false, true], [true, 90, false], true],
    ['member', ['2027-02-01', false, true], [true, 90, true], false],
    ['member', ['2027-02-01', false, false], [false, 90, true], true],
    ['admin', ['2028-01-01', true, true], [true, 30, false], false],
    ['admin', ['2027-02-01', false, false], [false, 90, true], true],
  ] as const)('%s asking %j of %j: request %s', (who, [lastDay, noExpiry, history], [can_manage, max_access_days, allow_full_history], expected) => {
    const projects = [{ ...project('p1', { can_manage }), policy: { revision: 1, max_access_days, allow_full_history, managers: [] } }] as any;
    expect(needsRequest([{ channel_id: 'p1', lastDay, noExpiry, history }], projects, who === 'admin', Date.parse('2027-01-10T09:00:00Z'), 'UTC')).toBe(expected);
  });

  it('joins audit pages without repeating an entry', () => {
    expect(joinAudit([{ id: 'a' }, { id: 'b' }], [{ id: 'b' }, { id: 'c' }, { id: 'c' }]).map((e) => e.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('signing in', () => {
  it('refuses a link whose path does not end in /guest with the failure text and asks nothing', async () => {
    const { calls } = panel(context({ invitation: 'https://chat.acme.test/invite#company=acme&invitation=tok1' }), {});
    fill(input('email'), 'guest1@partner.test');
    await submit();
    expect(feedback()).toBe(t('guests.failed'));
    expect(document.querySelector('.feedback')?.getAttribute('role')).toBe('alert');
    expect(calls).toEqual([]);
  });

  it('asks a code for the link, then verifies it and reports the new account', async () => {
    const { calls, accepted } = panel(context({ invitation: LINK }), {
      startLogin: { challenge_id: 'ch1' },
      verifyLogin: { account_id: 'g1', channel_id: 'p1' },
    });
    expect(input('link').value).toBe(LINK);
    fill(input('email'), 'guest1@partner.test');
    await submit();
    expect(feedback()).toBe(t('guests.codeSent'));
    expect(input('link').disabled).toBe(true);
    type(input('code'), '12345678');
    expect(submitButton().textContent?.trim()).toBe(t('guests.verify'));
    await submit();
    expect(calls).toEqual([
      { accountId: null, action: 'startLogin', request: { server: 'https://chat.acme.test', request: { company: 'acme', email: 'guest1@partner.test', invitation: 'tok1', access_key: null } } },
      { accountId: null, action: 'verifyLogin', request: { server: 'https://chat.acme.test', request: { challenge_id: 'ch1', code: '12345678' } } },
    ]);
    expect(accepted).toEqual([['g1', 'p1']]);
    expect(feedback()).toBe(t('guests.accepted'));
  });

  it('continues a pending login at its code, and a new code may be asked instead', async () => {
    const pending = { server: 'https://chat.acme.test', email: 'guest1@partner.test', challenge_id: 'ch0' };
    const { calls } = panel(context({ accounts: [account('m1')], active_id: 'm1', pending_login: pending }), { verifyLogin: { account_id: 'g1', channel_id: 'p1' }, startLogin: { challenge_id: 'ch9' } });
    expect(input('email').value).toBe('guest1@partner.test');
    fill(input('code'), '87654321');
    await submit();
    expect(calls[0]).toEqual({ accountId: null, action: 'verifyLogin', request: { server: 'https://chat.acme.test', request: { challenge_id: 'ch0', code: '87654321' } } });
    unmountAll();
    const again = panel(context({ pending_login: pending }), { startLogin: { challenge_id: 'ch9' } });
    byText(t('guests.resend'))!.click();
    flushSync();
    expect(input('code')).toBeNull();
    await submit();
    expect(again.calls[0].request).toEqual({ server: 'https://chat.acme.test', request: { company: null, email: 'guest1@partner.test', invitation: null, access_key: null } });
  });

  it('fills the server from a pasted access key and signs in with it after the mailed code', async () => {
    // Copied on one computer, through the bridge as the copy button does.
    const copied: string[] = [];
    const ipc = new FakeIpc().on('core_guest_operation', '{"access_key":"secret","server":"https://other.test"}');
    await new CoreBridge(ipc, new FakeEvents(), { writeText: async (text) => void copied.push(text) }).guestOperation('g1', 'copyAccessKey', {});
    const key = copied[0];
    const { calls } = panel(context(), { startLogin: { challenge_id: 'ch2' } });
    type(input('key'), key);
    expect(input('server').value).toBe('https://other.test');
    expect(submitButton().textContent?.trim()).toBe(t('guests.restore'));
    fill(input('email'), 'guest1@partner.test');
    await submit();
    expect(calls[0].request).toEqual({ server: 'https://other.test', request: { company: null, email: 'guest1@partner.test', invitation: null, access_key: 'secret' } });
    expect(input('code')).toBeTruthy();
  });

  it('needs a choice between two local accounts with the address on the link’s server, then accepts with it', async () => {
    const accounts = [account('m1'), account('m2'), account('m3', { server: 'https://else.test' })];
    const { calls, accepted } = panel(context({ invitation: LINK, accounts, active_id: 'm1' }), { accept: { account_id: 'm2', channel_id: 'p1' } });
    fill(input('email'), 'Alice@acme.test');
    const select = input('account') as unknown as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['', 'Company m1 · Alice m1', 'Company m2 · Alice m2']);
    const go = submitButton();
    expect(go.disabled).toBe(true);
    choose(select, 'm2');
    expect(go.disabled).toBe(false);
    await submit();
    expect(calls).toEqual([{ accountId: 'm2', action: 'accept', request: { request: { invitation: 'tok1' } } }]);
    expect(accepted).toEqual([['m2', 'p1']]);
  });
});

// ---- manage mode ----
const project = (id: string, extra: Record<string, unknown> = {}) => ({
  channel_id: id,
  name: `project-${id}`,
  can_manage: true,
  policy: { revision: 3, max_access_days: 90, allow_full_history: false, managers: [] },
  candidates: [],
  ...extra,
});
const overview = (extra: Record<string, unknown> = {}) => ({ projects: [project('p1')], guests: [], invitations: [], requests: [], legacy_guests: [], is_admin: false, timezone: 'UTC', ...extra });
const NOW = Date.parse('2027-01-10T09:00:00Z');
const member = context({ accounts: [account('m1')], active_id: 'm1' });

describe('managing guests', () => {
  it('sends a request instead of an invitation when a non-administrator asks 120 days of a 90-day project', async () => {
    const { of } = panel(member, { overview: overview(), requestAccess: {} }, { clock: () => NOW });
    await settle();
    tick(input('project'));
    const lastDay = input('last-day');
    expect(lastDay.value).toBe('2027-04-09');
    expect(byText(t('guests.invite'))).toBeTruthy();
    fill(lastDay, '2027-05-09');
    fill(input('invite-email'), 'guest1@partner.test');
    byText(t('guests.request'))!.click();
    await settle();
    expect(of('requestAccess')[0].request).toEqual({
      request: { email: 'guest1@partner.test', display_name: '', grants: [{ channel_id: 'p1', expires_at: '2027-05-10T00:00:00.000Z', full_history: false }] },
    });
    expect(of('invite')).toEqual([]);
    expect(feedback()).toBe(t('guests.requestSent'));
  });

  it('invites until the end of the chosen day in the project’s time zone', async () => {
    const { of } = panel(member, { overview: overview({ timezone: 'Europe/Amsterdam', is_admin: true }), invite: {} }, { clock: () => NOW });
    await settle();
    tick(input('project'));
    fill(input('last-day'), '2027-01-15');
    byText(t('guests.invite'))!.click();
    await settle();
    expect(of('invite')[0].request.request.grants[0].expires_at).toBe('2027-01-15T23:00:00.000Z');
  });

  it('shows a grant saved over someone else’s change as a revision conflict', async () => {
    const grant = { user_id: 'g1', channel_id: 'p1', email: 'g@x.test', display_name: 'Gita', status: 'active', expires_at: '2027-02-01T00:00:00Z', history_start_seq: 4, revision: 7, granted_by_name: 'Alice', last_seen_at: null };
    const { of } = panel(member, { overview: overview({ guests: [grant] }), updateAccess: failure({ code: 'CONFLICT', message: 'changed', reason: 'guest_access_revision' }) }, { clock: () => NOW });
    await settle();
    expect(document.body.textContent).toContain(t('guests.through', { date: '31 Jan 2027' }));
    byText(t('apps.save'))!.click();
    await settle();
    expect(of('updateAccess')[0].request).toEqual({ channel_id: 'p1', user_id: 'g1', request: { expected_revision: 7, expires_at: '2027-02-01T00:00:00.000Z', full_history: false } });
    expect(feedback()).toBe(t('guests.errRevision'));
  });

  it('keeps a last day being changed for one guest when another guest\'s change is saved', async () => {
    const grant = (id: string, name: string, revision: number) => ({ user_id: id, channel_id: 'p1', email: `${id}@x.test`, display_name: name, status: 'active', expires_at: '2027-02-01T00:00:00Z', history_start_seq: 4, revision, granted_by_name: 'Alice', last_seen_at: null });
    let saved = 0;
    const { of } = panel(member, { overview: () => overview({ guests: [grant('g1', 'Gita', 7), grant('g2', 'Hugo', 3 + saved)] }), updateAccess: () => (saved++, {}) }, { clock: () => NOW });
    await settle();
    const days = () => [...document.querySelectorAll('.item input[type="date"]')] as HTMLInputElement[];
    fill(days()[0], '2027-03-01');
    fill(days()[1], '2027-04-01');
    ([...document.querySelectorAll('.item')][1].querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(of('updateAccess').map((c) => c.request.user_id)).toEqual(['g2']);
    expect(of('overview')).toHaveLength(2);
    expect(days().map((d) => d.value)).toEqual(['2027-03-01', '2027-01-31']);
  });

  it('adds a guest to another managed project from its default last day, as a first revision', async () => {
    const grant = { user_id: 'g1', channel_id: 'p1', email: 'g@x.test', display_name: 'Gita', status: 'active', expires_at: null, history_start_seq: 3, revision: 2, granted_by_name: 'Alice', last_seen_at: null };
    const projects = [project('p1'), project('p2', { policy: { revision: 1, max_access_days: 30, allow_full_history: false, managers: [] } }), project('p3', { can_manage: false })];
    const { of } = panel(member, { overview: overview({ projects, guests: [grant] }), updateAccess: {} }, { clock: () => NOW });
    await settle();
    const select = input('add-project') as unknown as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['', 'p2']);
    choose(select, 'p2');
    expect(input('add-day').value).toBe('2027-02-08');
    byText(t('guests.addProject'))!.click();
    await settle();
    expect(of('updateAccess')[0].request).toEqual({ channel_id: 'p2', user_id: 'g1', request: { expected_revision: 0, expires_at: '2027-02-09T00:00:00.000Z', full_history: false } });
    expect(of('overview')).toHaveLength(2);
  });

  it('shows a request to change a guest\'s access with the guest and the project, and names the guest before rejecting it', async () => {
    const grant = { user_id: 'g1', channel_id: 'p1', email: 'g@x.test', display_name: 'Gita', status: 'active', expires_at: '2027-02-01T00:00:00Z', history_start_seq: 4, revision: 7, granted_by_name: 'Alice', last_seen_at: null };
    // The request the guests.requestAdmin button sends, as the service lists it.
    const request = { id: 'r1', status: 'pending', requested_by_name: 'Bob', request: { user_id: 'g1', channel_id: 'p1', expires_at: '2027-05-01T00:00:00Z', full_history: true } };
    const { of } = panel(member, { overview: overview({ is_admin: true, guests: [grant], requests: [request] }), reject: {} }, { clock: () => NOW });
    await settle();
    const item = document.querySelector('section[id$="-requests"] .item')!;
    expect(item.textContent).toContain('Gita g@x.test');
    expect(item.textContent).toContain(`project-p1 · ${t('guests.through', { date: '30 Apr 2027' })} · ${t('guests.history')}`);
    ([...item.querySelectorAll('button')].find((b) => b.textContent?.trim() === t('guests.reject')) as HTMLButtonElement).click();
    flushSync();
    const dialog = [...document.querySelectorAll('dialog')].find((d) => d.open)!;
    expect(dialog.querySelector('p')?.textContent).toBe('g@x.test');
    [...dialog.querySelectorAll('footer button')].find((b) => b.textContent?.trim() === t('guests.reject'))!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    await settle();
    expect(of('reject').map((c) => c.request)).toEqual([{ id: 'r1' }]);
  });

  it('takes a name of 80 characters for an invitation, also emoji, and no more', async () => {
    const { of } = panel(member, { overview: overview({ is_admin: true }), invite: {} }, { clock: () => NOW });
    await settle();
    const name = input('invite-name');
    type(name, '😀'.repeat(80));
    expect(name.value).toBe('😀'.repeat(80));
    type(name, 'x'.repeat(79) + '😀😀');
    expect(name.value).toBe('x'.repeat(79) + '😀');
    type(name, 'Zoë 😀'.repeat(16) + 'x');
    fill(input('invite-email'), 'z@partner.test');
    tick(input('project'));
    byText(t('guests.invite'))!.click();
    await settle();
    expect(of('invite')[0].request.request.display_name).toBe('Zoë 😀'.repeat(16));
  });

  it('offers a project from the group conversation only in the account it belongs to', async () => {
    const group = { name: 'room', members: [{ user: { id: 'u2', name: 'Bob', guest: false, isMe: false } }] };
    const { of } = panel(context({ accounts: [account('m1'), account('m2')], active_id: 'm1', source_group: 'grp' }), { overview: overview({ is_admin: true }), groupProjectContext: group }, { clock: () => NOW });
    await settle();
    fill(input('project-name'), 'launch');
    choose(input('manage-account') as unknown as HTMLSelectElement, 'm2');
    await settle();
    expect([input('invite-email') !== null, input('project-name')]).toEqual([true, null]);
    choose(input('manage-account') as unknown as HTMLSelectElement, 'm1');
    await settle();
    expect(input('project-name').value).toBe('');
    expect((document.querySelector('label.check input[type="checkbox"]') as HTMLInputElement).checked).toBe(true);
    expect(of('groupProjectContext').map((c) => c.accountId)).toEqual(['m1']);
  });

  it('keeps the invitation button for up to 20 projects and disables it for 21', async () => {
    const many = Array.from({ length: 21 }, (_, i) => project(`p${i}`));
    panel(member, { overview: overview({ projects: many, is_admin: true }) }, { clock: () => NOW });
    await settle();
    const boxes = [...document.querySelectorAll('input[name="project"]')] as HTMLInputElement[];
    boxes.slice(0, 20).forEach(tick);
    expect(byText(t('guests.invite'))!.disabled).toBe(false);
    expect(document.body.textContent).toContain(`20/20 ${t('guests.projects')}`);
    tick(boxes[20]);
    expect(byText(t('guests.invite'))!.disabled).toBe(true);
  });

  it('names every control of the workbench and of the login face', async () => {
    const grant = { user_id: 'g1', channel_id: 'p1', email: 'g@x.test', display_name: 'Gita', status: 'active', expires_at: null, history_start_seq: 0, revision: 1, granted_by_name: 'Alice', last_seen_at: '2027-01-09T10:00:00Z' };
    const invitation = { id: 'i1', email: 'h@x.test', display_name: 'Hal', status: 'pending', expires_at: '2027-01-20T00:00:00Z', invited_by_name: 'Alice', grants: [{ channel_id: 'p1', expires_at: null, full_history: true }] };
    const request = { id: 'r1', status: 'pending', request: { email: 'k@x.test', display_name: 'Kim', grants: [] } };
    const candidates = [{ id: 'u2', display_name: 'Bob' }];
    const many = overview({ is_admin: true, projects: [project('p1', { candidates }), project('p2')], guests: [grant], invitations: [invitation], requests: [request], legacy_guests: [{ user_id: 'l1', email: 'l@x.test', display_name: 'Lee' }] });
    panel({ ...member, source_group: 'grp' }, { overview: many, groupProjectContext: { name: 'room', members: [{ user: { id: 'u2', name: 'Bob', guest: false, isMe: false } }] } }, { clock: () => NOW });
    await settle();
    tick(input('project'));
    choose(input('policy-project') as unknown as HTMLSelectElement, 'p1');
    for (const name of ['project-name', 'last-day', 'limit', 'timezone']) expect(input(name), name).toBeTruthy();
    for (const text of ['Lee', 'Gita', 'Hal', 'Kim']) expect(document.body.textContent).toContain(text);
    expect(unnamed(document.body)).toEqual([]);
    unmountAll();
    panel(context({ invitation: LINK, accounts: [account('m1'), account('m2')] }), {});
    fill(input('email'), 'alice@acme.test');
    expect(unnamed(document.body)).toEqual([]);
  });

  it('joins audit pages without duplicates and stops when there is no next page', async () => {
    const entry = (id: string) => ({ id, action: id === 'e2' ? 'guest.custom' : 'guest.invited', at: '2027-01-09T10:00:00Z', actor_name: 'Alice', details: { channel_id: 'p1', email: `${id}@x.test` } });
    const pages = [
      { entries: [entry('e1'), entry('e2')], next: 'e2' },
      { entries: [entry('e2'), entry('e3')], next: null },
    ];
    const { of } = panel(member, { overview: overview({ is_admin: true }), audit: () => pages.shift() }, { clock: () => NOW });
    await settle();
    byText(t('guests.auditShow'))!.click();
    await settle();
    byText(t('guests.loadMore'))!.click();
    await settle();
    expect(of('audit').map((c) => c.request)).toEqual([{ limit: 20 }, { limit: 20, before: 'e2' }]);
    const items = [...document.querySelectorAll('.audit .item')].map((e) => e.textContent);
    expect(items).toHaveLength(3);
    expect(items[1]).toContain('guest.custom');
    expect(items[0]).toContain(t('guests.inviteSent'));
    expect(items[2]).toContain('project-p1 · e3@x.test');
    expect(byText(t('guests.loadMore'))).toBeUndefined();
  });
});

describe('the participants of a guest project', () => {
  const person = (id: string, name: string, extra: Record<string, unknown> = {}) => ({ user: { id, name, guest: false, isMe: false, kind: 'user', ...extra }, role: 'member' });
  const header = { label: 'launch', memberCount: 5, kind: 'private', archived: false, canManage: true, guestProject: 'gp1' };
  const page1 = { header, members: [person('u3', 'Zoë'), person('u2', 'bob', { guest: true }), person('u1', 'Me', { isMe: true }), person('u3', 'Zoë')], next_cursor: 'c2' };
  const page2 = { header, members: [person('u4', 'Ann')], next_cursor: null };
  const names = () => [...document.querySelectorAll('.participants li .name')].map((e) => e.textContent);
  const ctx = (extra: Partial<GuestContext['accounts'][number]> = {}) => context({ accounts: [account('m1', extra)], active_id: 'm1', initial_project: 'p1' });

  it('lists pages with the user first, then by name, and messages a guest through the project', async () => {
    const { of } = panel(ctx(), { participants: (r: any) => (r.cursor ? page2 : page1), startGuestDm: { account_id: 'm1', channel_id: 'dm1' }, startConversation: { account_id: 'm1', channel_id: 'dm2' } }, { purpose: 'participants' });
    await settle();
    expect(names()).toEqual(['Me', 'bob', 'Zoë']);
    expect(document.querySelector('.participants .bar span')?.textContent).toBe('launch · 1-3 / 5');
    byText(t('guests.loadMore'))!.click();
    await settle();
    expect(of('participants').map((c) => c.request)).toEqual([{ channel_id: 'p1', cursor: null }, { channel_id: 'p1', cursor: 'c2' }]);
    expect(names()).toEqual(['Ann']);
    expect(document.querySelector('.participants .bar span')?.textContent).toBe('launch · 4-4 / 5');
    byText(t('message.retry'))!.click();
    await settle();
    expect(of('participants').at(-1)!.request.cursor).toBe('c2');
    unmountAll();
    const second = panel(ctx(), { participants: page1, startGuestDm: { account_id: 'm1', channel_id: 'dm1' }, startConversation: { account_id: 'm1', channel_id: 'dm2' } }, { purpose: 'participants' });
    await settle();
    const dms = [...document.querySelectorAll('.participants li')].map((li) => [...li.querySelectorAll('button')].find((b) => b.textContent?.trim() === t('channels.startDm')));
    expect(dms[0]).toBeUndefined();
    dms[1]!.click();
    await settle();
    dms[2]!.click();
    await settle();
    expect(second.calls.filter((c) => c.action !== 'participants').map((c) => [c.action, c.request])).toEqual([
      ['startGuestDm', { project_id: 'gp1', user_id: 'u2' }],
      ['startConversation', { people: ['u3'] }],
    ]);
    expect(second.accepted).toEqual([['m1', 'dm1'], ['m1', 'dm2']]);
  });

  it('offers manager and remove only for members of a project the user manages, and reloads from the answer', async () => {
    const promoted = { ...page1, members: [person('u1', 'Me', { isMe: true }), { ...person('u3', 'Zoë'), role: 'manager' }] };
    const { of } = panel(ctx(), { participants: page1, memberRole: promoted }, { purpose: 'participants' });
    await settle();
    const boxes = [...document.querySelectorAll('.participants input[type="checkbox"]')] as HTMLInputElement[];
    expect(boxes.map((b) => b.getAttribute('aria-label'))).toEqual([`${t('channels.manager')} · Zoë`]);
    expect(document.querySelector(`[aria-label="${t('channels.remove', { name: 'Zoë' })}"]`)).toBeTruthy();
    tick(boxes[0]);
    await settle();
    expect(of('memberRole')[0].request).toEqual({ channel_id: 'p1', user_id: 'u3', role: 'manager' });
    expect(names()).toEqual(['Me', 'Zoë']);
    expect(document.querySelector('.participants li:nth-child(2)')?.textContent).toContain(t('channels.manager'));
  });

  it('leaves the manager box as it was when the role change is refused', async () => {
    panel(ctx(), { participants: page1, memberRole: failure({ code: 'FORBIDDEN' }) }, { purpose: 'participants' });
    await settle();
    const box = document.querySelector('.participants input[type="checkbox"]') as HTMLInputElement;
    tick(box);
    await settle();
    expect([box.checked, document.querySelector('.participants [role=alert]')?.textContent]).toEqual([false, t('guests.failed')]);
  });

  it('names the person in the question before removing them', async () => {
    const { of } = panel(ctx(), { participants: page1, removeParticipant: page1 }, { purpose: 'participants' });
    await settle();
    (document.querySelector(`[aria-label="${t('channels.remove', { name: 'Zoë' })}"]`) as HTMLElement).click();
    flushSync();
    const dialog = [...document.querySelectorAll('dialog')].find((d) => d.open)!;
    expect(dialog.querySelector('h2')?.textContent).toBe(t('channels.removeTitle', { name: 'Zoë' }));
    [...dialog.querySelectorAll('footer button')].find((b) => b.textContent?.trim() === t('apps.remove'))!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    await settle();
    expect(of('removeParticipant').map((c) => c.request)).toEqual([{ channel_id: 'p1', user_id: 'u3' }]);
  });

  it('shows nothing but the offline text for a guest account that is not online', async () => {
    const { calls } = panel(ctx({ guest: true, connection: 'connecting' }), { participants: page1 }, { purpose: 'participants' });
    await settle();
    expect(document.querySelector('.participants')?.textContent?.trim()).toBe(t('guests.offline'));
    expect(calls).toEqual([]);
  });
});

describe('the conversation’s guests button', () => {
  it.each([
    ['group', { source_group: 'c1' }],
    ['private', { initial_project: 'c1' }],
    ['dm', { initial_project: 'c1' }],
  ])('gives a %s conversation %j', (kind, keys) => {
    const from = { ...member, active_id: 'other', initial_project: 'stale' };
    expect(conversationContext(from, 'm1', 'c1', kind)).toEqual({ accounts: member.accounts, pending_login: null, active_id: 'm1', ...keys });
  });

  async function details(kind: string, answers: Record<string, unknown>) {
    const ipc = new FakeIpc()
      .on('core_guest_ui_context', JSON.stringify({ accounts: [account('m1')], active_id: null, pending_login: null }))
      .on('core_guest_operation', (a: any) => JSON.stringify(answers[a.args.action] ?? null))
      .on('core_channel_members', []);
    const { state } = createApp(ipc, new FakeEvents(), () => true);
    state.accounts = [A.account({ id: 'm1', companyName: 'Acme', connection: 'online', email: 'alice@acme.test' })];
    const channel = A.channel({ accountId: 'm1', channelId: 'c1', kind, label: 'room', memberCount: 3, canManage: true, canCreateProject: kind === 'group' } as any);
    show(ChannelDetails, { channel, now: NOW, onclose: () => undefined }, new Map<unknown, unknown>([[CONTEXT_KEY, state], [NOW_KEY, { now: NOW }]]));
    byText(t(kind === 'group' ? 'guests.createProject' : 'guests.invite'))!.click();
    for (let i = 0; i < 5; i++) await settle();
    return ipc.calls.filter((c) => c.command === 'core_guest_operation').map((c) => (c.args as any).args).map((a) => [a.accountId, a.action, JSON.parse(a.request)]);
  }

  it('opens the panel for a group conversation as the source of a new project', async () => {
    const group = { name: 'room', members: [{ user: { id: 'u1', name: 'Alice', guest: false, isMe: true } }, { user: { id: 'u2', name: 'Bob', guest: false, isMe: false } }, { user: { id: 'u3', name: 'Gita', guest: true, isMe: false } }] };
    const calls = await details('group', { overview: overview({ is_admin: true }), groupProjectContext: group });
    expect(calls).toEqual([['m1', 'overview', {}], ['m1', 'groupProjectContext', { channel_id: 'c1' }]]);
    const boxes = [...document.querySelectorAll('dialog .stack label.check input')] as HTMLInputElement[];
    expect(boxes.slice(0, 3).map((b) => b.checked)).toEqual([false, true, false]);
  });

  it('opens the panel for any other conversation with it chosen as the project', async () => {
    const calls = await details('private', { overview: overview({ projects: [project('c1')] }) });
    expect(calls).toEqual([['m1', 'overview', {}]]);
    expect((document.querySelector('dialog input[name="project"]') as HTMLInputElement).checked).toBe(true);
  });
});

describe('the other places that open the panel', () => {
  const raw = (extra: Record<string, unknown> = {}) => JSON.stringify({ accounts: [account('m1')], active_id: 'm1', pending_login: null, ...extra });
  function appOver(ipc: FakeIpc) {
    const { state } = createApp(ipc, new FakeEvents(), () => true);
    state.accounts = [A.account({ id: 'm1', companyName: 'Acme', connection: 'online', email: 'alice@acme.test' })];
    return { state, context: new Map<unknown, unknown>([[CONTEXT_KEY, state], [NOW_KEY, { now: NOW }]]) };
  }
  const until = async (ok: () => boolean) => {
    for (let i = 0; i < 50 && !ok(); i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
  };

  it('takes the invitation once into the login face and opens the accepted channel of a new account', async () => {
    const ipc = new FakeIpc()
      .on('core_guest_ui_context', raw({ invitation: LINK }), raw())
      .on('core_guest_operation', (a: any) => JSON.stringify(a.args.action === 'startLogin' ? { challenge_id: 'ch1' } : { account_id: 'g1', channel_id: 'p1' }))
      .on('core_accounts', { accounts: [{ id: 'm1', companyName: 'Acme', connection: 'online' }, { id: 'g1', companyName: 'Acme', connection: 'online', guest: true }] })
      .on('core_sidebar', { accountId: 'g1', sections: [] })
      .on('core_channel', { accountId: 'g1', channelId: 'p1', kind: 'private', label: 'partners' })
      .on('core_messages', { accountId: 'g1', channelId: 'p1', messages: [], hasMoreBefore: false, hasMoreAfter: false });
    const { state, context } = appOver(ipc);
    await state.openGuestInvitation();
    await state.openGuestInvitation();
    expect(ipc.named('core_guest_ui_context').map((c) => c.args)).toEqual([{ consumeInvitation: true }, { consumeInvitation: true }]);
    show(GuestsDialog, { open: true, context: state.guestInvitation, operation: state.guestOperation, locale: i18n, onaccepted: (a: string, c: string) => void state.openAccepted(a, c) }, context);
    await until(() => !!document.querySelector('input[name="link"]'));
    expect(input('link').value).toBe(LINK);
    fill(input('email'), 'guest1@partner.test');
    await submit();
    fill(input('code'), '12345678');
    await submit();
    await until(() => state.route.kind === 'channel');
    expect(state.guestInvitation).toBeNull();
    expect(state.accounts.map((a) => a.id)).toEqual(['m1', 'g1']);
    expect(state.route).toMatchObject({ kind: 'channel', accountId: 'g1', channelId: 'p1' });
  });

  it('shows a second invitation link that arrives while the invitation dialog is open', async () => {
    const second = 'https://chat.acme.test/guest#company=acme&invitation=tok2';
    const ipc = new FakeIpc().on('core_guest_ui_context', raw({ invitation: LINK }), raw({ invitation: second }));
    const { state, context } = appOver(ipc);
    await state.openGuestInvitation();
    const { props } = show(GuestsDialog, { open: true, context: state.guestInvitation, operation: state.guestOperation, locale: i18n, onaccepted: () => undefined }, context);
    await until(() => !!document.querySelector('input[name="link"]'));
    fill(input('email'), 'guest1@partner.test');
    await state.openGuestInvitation();
    props.context = state.guestInvitation;
    await until(() => input('link')?.value === second);
    expect([input('link').value, input('email').value]).toEqual([second, '']);
  });

  it('loads the context in the preferences’ guests tab and again after each guest action', async () => {
    const ipc = new FakeIpc()
      .on('core_preferences', { theme: 'light', density: 'comfortable', startAtLogin: false, notifications: [], server: [] })
      .on('core_guest_ui_context', raw())
      .on('core_guest_operation', JSON.stringify(overview()));
    const { state, context } = appOver(ipc);
    state.preferences = await state.bridge.preferences();
    show(PreferencesDialog, { onclose: () => undefined, now: NOW, initialTab: 'guests' }, context);
    await until(() => !!document.querySelector('input[name="invite-email"]'));
    expect(ipc.named('core_guest_ui_context').map((c) => c.args)).toEqual([{ consumeInvitation: false }, { consumeInvitation: false }]);
    expect(ipc.named('core_guest_operation').map((c) => (c.args as any).args.action)).toEqual(['overview']);
  });
});

// A guest project with one participant, Gita, whom a message opens a direct conversation with.
function guestProject() {
  const page = { header: { label: 'partners', memberCount: 2, kind: 'private', archived: false, canManage: false }, members: [{ user: { id: 'u2', name: 'Gita', guest: true, isMe: false }, role: 'member' }], next_cursor: null };
  const ipc = new FakeIpc()
    .on('core_guest_ui_context', JSON.stringify({ accounts: [account('m1')], active_id: null, pending_login: null }))
    .on('core_guest_operation', (a: any) => JSON.stringify(a.args.action === 'participants' ? page : { account_id: 'm1', channel_id: 'dm9' }))
    .on('core_channel', { accountId: 'm1', channelId: 'dm9', kind: 'dm', label: 'Gita' })
    .on('core_messages', { accountId: 'm1', channelId: 'dm9', messages: [], hasMoreBefore: false, hasMoreAfter: false });
  const { state } = createApp(ipc, new FakeEvents(), () => true);
  state.accounts = [A.account({ id: 'm1', companyName: 'Acme', connection: 'online', email: 'alice@acme.test' })];
  const channel = A.channel({ accountId: 'm1', channelId: 'p1', kind: 'private', label: 'partners', memberCount: 2, hasGuests: true } as any);
  return { ipc, state, channel };
}

describe('the members tab of a guest project', () => {
  it('lists the participants through the guest actions and opens the channel a message answers', async () => {
    const { ipc, state, channel } = guestProject();
    show(ChannelDetails, { channel, tab: 'members', now: NOW, onclose: () => undefined }, new Map<unknown, unknown>([[CONTEXT_KEY, state], [NOW_KEY, { now: NOW }]]));
    for (let i = 0; i < 50 && !document.querySelector('.participants li'); i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
    [...document.querySelectorAll('.participants li button')].find((b) => b.textContent?.trim() === t('channels.startDm'))!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    for (let i = 0; i < 20 && state.route.kind !== 'channel'; i++) await new Promise((r) => setTimeout(r, 0));
    const actions = ipc.named('core_guest_operation').map((c) => (c.args as any).args).map((a) => [a.accountId, a.action, JSON.parse(a.request)]);
    expect(actions).toEqual([['m1', 'participants', { channel_id: 'p1', cursor: null }], ['m1', 'startGuestDm', { project_id: 'p1', user_id: 'u2' }]]);
    expect(state.route).toMatchObject({ kind: 'channel', accountId: 'm1', channelId: 'dm9' });
  });
});

describe('the members tab of a guest project in the details dialog', () => {
  it('closes the dialog before opening the conversation a message to a participant answers', async () => {
    const { ipc, state, channel } = guestProject();
    const order: string[] = [];
    show(ChannelDetails, { channel, tab: 'members', now: NOW, dialog: true, onclose: () => order.push(`closed on ${state.route.kind}`) }, new Map<unknown, unknown>([[CONTEXT_KEY, state], [NOW_KEY, { now: NOW }]]));
    for (let i = 0; i < 50 && !document.querySelector('.participants li'); i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
    [...document.querySelectorAll('.participants li button')].find((b) => b.textContent?.trim() === t('channels.startDm'))!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    for (let i = 0; i < 20 && state.route.kind !== 'channel'; i++) await new Promise((r) => setTimeout(r, 0));
    expect(state.route).toMatchObject({ kind: 'channel', accountId: 'm1', channelId: 'dm9' });
    expect(order).toEqual(['closed on empty']);
  });
});

describe('messaging a guest from a conversation’s details', () => {
  it('writes through the conversation’s guest project', async () => {
    const ipc = new FakeIpc()
      .on('core_channel_members', [{ user: { id: 'u2', name: 'Gita', guest: true, isMe: false, kind: 'user' }, role: 'member' }])
      .on('core_guest_operation', JSON.stringify({ account_id: 'm1', channel_id: 'dm9' }))
      .on('core_channel', { accountId: 'm1', channelId: 'dm9', kind: 'dm', label: 'Gita' })
      .on('core_messages', { accountId: 'm1', channelId: 'dm9', messages: [], hasMoreBefore: false, hasMoreAfter: false });
    const { state } = createApp(ipc, new FakeEvents(), () => true);
    state.accounts = [A.account({ id: 'm1', companyName: 'Acme', connection: 'online', email: 'alice@acme.test' })];
    const channel = A.channel({ accountId: 'm1', channelId: 'g9', kind: 'group', label: 'room', memberCount: 2, guestProject: 'gp1' } as any);
    show(ChannelDetails, { channel, tab: 'members', now: NOW, onclose: () => undefined }, new Map<unknown, unknown>([[CONTEXT_KEY, state], [NOW_KEY, { now: NOW }]]));
    for (let i = 0; i < 50 && !document.querySelector('.members li button'); i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
    (document.querySelector('.members li button') as HTMLButtonElement).click();
    for (let i = 0; i < 20 && state.route.kind !== 'channel'; i++) await new Promise((r) => setTimeout(r, 0));
    expect(ipc.named('core_guest_operation').map((c) => JSON.parse((c.args as any).args.request))).toEqual([{ project_id: 'gp1', user_id: 'u2' }]);
    expect(state.route).toMatchObject({ kind: 'channel', channelId: 'dm9' });
  });
});

describe('texts', () => {
  const KEYS =
    'title guest invite request projects history noExpiry through showEnded hideEnded revoke resend approve reject delegation limit restore key link verify codeSent offline keyHint historyHint pending active expired revoked accepted failed timezone endProject inviteSent requestSent approved rejected createProject newProjectHint noDirectProject loadMore ended inviter errInternalMember errApproval errReinvite errRevision errAlreadyActive errPrivateProject errRateLimited requestAdmin addProject auditTitle auditShow auditEmpty auditResent auditInvitationRevoked auditAccessUpdated auditAccessRevoked auditProjectEnded auditSettings auditPolicy guestsSection invitationsSection requestsSection noProjects'.split(' ');

  it.each(LANGUAGES.map((l) => l.code))('%s holds every guests text', async (code) => {
    const table: any = code === 'en' ? en : code === 'nl' ? nl : (await import(`../src/locales/${code}.json`)).default;
    for (const key of KEYS) {
      const text = table.guests?.[key];
      expect(typeof text === 'string' && text.trim().length > 0, `${code} guests.${key}`).toBe(true);
    }
  });

  it('gives the English failure texts as written', () => {
    expect(en.guests.failed).toBe('Action failed. Check access and dates, then try again.');
    expect(en.guests.errRevision).toBe('Someone else changed this first. Reload and try again.');
  });
});
