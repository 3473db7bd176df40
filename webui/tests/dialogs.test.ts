// The dialogs and views around a conversation over a fake core: new channels, browsing, the
// forward list, the meeting planner, reminders, search, the inbox, calls, preferences and apps,
// and the small rules behind them.

import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import IncomingCalls from '../src/app/calls/IncomingCalls.svelte';
import { NOW_KEY, createApp } from '../src/app/context';
import SaveLaterMenu from '../src/app/conversation/SaveLaterMenu.svelte';
import ChannelDetailsPanel from '../src/app/details/ChannelDetailsPanel.svelte';
import DrivePicker from '../src/app/dialogs/DrivePicker.svelte';
import ForwardDialog from '../src/app/dialogs/ForwardDialog.svelte';
import MeetingPlanner from '../src/app/dialogs/MeetingPlanner.svelte';
import NewConversationDialogs from '../src/app/dialogs/NewConversationDialogs.svelte';
import AllView from '../src/app/inbox/AllView.svelte';
import SavedView from '../src/app/inbox/SavedView.svelte';
import ScheduledView from '../src/app/inbox/ScheduledView.svelte';
import AppsSection from '../src/app/prefs/AppsSection.svelte';
import PreferencesDialog from '../src/app/prefs/PreferencesDialog.svelte';
import SearchView from '../src/app/search/SearchView.svelte';
import Sidebar from '../src/app/sidebar/Sidebar.svelte';
import StatusDialog from '../src/app/sidebar/StatusDialog.svelte';
import * as A from '../src/lib/adapters';
import { LEAST_THUMB, draggedTo, thumbOf, wheelPixels } from '../src/app/switcher/scroll';
import { channelName, parseCommands, parseKeywords, plannerStart, toggleChip } from '../src/lib/dialogs';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { handleGlobalKey } from '../src/lib/shortcuts';
import { CONTEXT_KEY, type AppState } from '../src/lib/state.svelte';
import { toasts } from '../src/lib/toasts.svelte';
import { key, show, type, unmountAll, unnamed } from './screens.svelte';
import { Deferred, FakeEvents, FakeIpc, rejection, settle } from './support';

beforeAll(() => i18n.set('en'));
beforeEach(() => (toasts.toasts = []));
afterEach(async () => {
  unmountAll();
  vi.useRealTimers();
  localStorage.clear();
  await i18n.set('en');
});

// Thursday 17 December 2026, 14:10 local time; the Monday before is the 14th.
const at = (day: number, h: number, m: number) => new Date(2026, 11, day, h, m).getTime();
const NOW = at(17, 14, 10);
const account = (id: string, extra: Record<string, unknown> = {}) =>
  A.account({ id, companyName: id === 'a1' ? 'Acme' : 'Globex', companyColor: '#123456', connection: 'online', email: `${id}@x.test`, ...extra });

function appOver(ipc: FakeIpc, accounts = [account('a1')]): { app: AppState; context: Map<unknown, unknown> } {
  const { state } = createApp(ipc, new FakeEvents(), () => true);
  state.accounts = accounts;
  state.accountId = accounts[0].id;
  state.sidebars = { a1: A.sidebar({ accountId: 'a1', sections: [{ kind: 'channels', items: [{ channelId: 'c-gen', kind: 'public', label: 'general' }] }] }) };
  return { app: state, context: new Map<unknown, unknown>([[CONTEXT_KEY, state], [NOW_KEY, { now: NOW }]]) };
}

const openDialog = () => [...document.querySelectorAll('dialog')].find((d) => d.open) as HTMLDialogElement | undefined;
const buttonNamed = (root: ParentNode, text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text || b.getAttribute('aria-label') === text) as HTMLButtonElement | undefined;
const fieldNamed = (root: ParentNode, label: string) => {
  const l = [...root.querySelectorAll('label')].find((x) => x.textContent?.trim().startsWith(label));
  return (l?.htmlFor ? document.getElementById(l.htmlFor) : l?.querySelector('input, textarea, select')) as HTMLInputElement;
};
function change(el: HTMLInputElement | HTMLSelectElement, value: string) {
  el.value = value;
  // The select binding asks for the ":checked" option, which the test page does not match.
  if (el instanceof HTMLSelectElement) {
    const own = el.querySelector.bind(el);
    el.querySelector = ((q: string) => (q === ':checked' ? el.options[el.selectedIndex] : own(q))) as typeof el.querySelector;
  }
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}

describe('rules', () => {
  it.each([
    [' #Sales Team ', 'sales-team', true],
    ['Roadmap  2027', 'roadmap-2027', true],
    ['_hidden', '_hidden', false],
    ['a'.repeat(80), 'a'.repeat(80), true],
    ['a'.repeat(81), 'a'.repeat(81), false],
    ['café', 'café', false],
    ['#', '', false],
  ])('channel name %j becomes %j (valid %s)', (typed, name, valid) => {
    expect(channelName(typed)).toEqual({ name, valid });
  });

  it.each([
    ['14:10', at(17, 14, 10), at(17, 15, 0)],
    ['14:40', at(17, 14, 40), at(17, 15, 30)],
    ['13:55', at(17, 13, 55), at(17, 14, 30)],
    ['23:50', at(17, 23, 50), at(18, 0, 30)],
  ])('the planner opened at %s proposes the half hour after the next 30 minutes', (_name, now, start) => {
    expect(plannerStart(now)).toBe(start);
  });

  it('keeps keywords of 1 to 50 characters once each, compared with case, at most 50', () => {
    expect(parseKeywords('deploy, Deploy, , release')).toEqual(['deploy', 'Deploy', 'release']);
    expect(parseKeywords(['x'.repeat(51), 'y'.repeat(50)].join(','))).toEqual(['y'.repeat(50)]);
    expect(parseKeywords(Array.from({ length: 60 }, (_, i) => `w${i}`).join(','))).toHaveLength(50);
  });

  it('reads slash commands one a line, the command lower-cased', () => {
    expect(parseCommands('/Deploy Start a deploy\n\n  /status  \n/Ask   what   now')).toEqual([
      { command: '/deploy', description: 'Start a deploy' },
      { command: '/status' },
      { command: '/ask', description: 'what now' },
    ]);
  });

  it.each([
    ['', 'from:@', 'from:@', 6],
    ['release', 'in:#', 'in:# release ', 4],
    ['release', 'has:file', 'has:file release ', 17],
    ['has:file release', 'has:file', 'release ', 8],
    ['heeft:bestand release', 'has:file', 'release ', 8],
    ['van:@bob release', 'from:@', 'release ', 8],
    ['op:vandaag', 'on:today', '', 0],
    ['in:"Ana  Lopez" report', 'in:#', 'report ', 7],
    ['"two words" in:"dev ops', 'in:#', '"two words" ', 12],
    ['in:"dev ops" "two words"', 'has:file', 'has:file in:"dev ops" "two words" ', 34],
  ])('clicking the chip on %j with %j gives %j', (query, token, next, caret) => {
    expect(toggleChip(query, token)).toEqual({ query: next, caret });
  });
});

describe('new channel and conversation dialogs', () => {
  it('shows what a typed name becomes, refuses 81 characters, and creates the normalised name', async () => {
    const ipc = new FakeIpc().on('core_create_channel', 'c-new').on('core_channel', { accountId: 'a1', channelId: 'c-new', kind: 'public', label: 'sales-team' });
    const { app, context } = appOver(ipc);
    app.overlay = 'new-channel';
    show(NewConversationDialogs, {}, context);
    const dialog = openDialog()!;
    const name = fieldNamed(dialog, 'Name');
    type(name, ' #Sales Team ');
    expect(dialog.textContent).toContain('Will be created as #sales-team');
    type(name, 'a'.repeat(81));
    expect(dialog.querySelector('[role=alert]')?.textContent).toBe('Lower-case letters, digits, - and _, no spaces, at most 80 characters.');
    expect(buttonNamed(dialog, 'Create channel')!.disabled).toBe(true);
    type(name, ' #Sales Team ');
    buttonNamed(dialog, 'Create channel')!.click();
    await settle(20);
    expect(ipc.named('core_create_channel')[0].args).toEqual({ args: { accountId: 'a1', input: { name: 'sales-team', private: false, members: [] } } });
    expect(app.overlay).toBe('none');
  });

  it.each([
    ['NAME_TAKEN', 'A channel with that name already exists.'],
    ['CONFLICT', 'A channel with that name already exists.'],
    ['FORBIDDEN', 'You may not do that in this channel.'],
    ['UPSTREAM_UNAVAILABLE', 'No connection. Check your network and try again.'],
    ['INTERNAL', 'Something went wrong. Try again.'],
  ])('a refused create (%s) shows its text in the name field', async (code, text) => {
    const ipc = new FakeIpc().on('core_create_channel', rejection({ code, message: code }));
    const { app, context } = appOver(ipc);
    app.overlay = 'new-channel';
    show(NewConversationDialogs, {}, context);
    const dialog = openDialog()!;
    type(fieldNamed(dialog, 'Name'), 'sales');
    buttonNamed(dialog, 'Create channel')!.click();
    await settle(20);
    flushSync();
    expect(dialog.querySelector('[role=alert]')?.textContent).toBe(text);
    expect(app.overlay).toBe('new-channel');
  });

  // The new channel dialog with "sales" typed, whose creation waits on `made`.
  function salesBeingMade() {
    const made = new Deferred();
    const ipc = new FakeIpc().on('core_create_channel', made).on('core_channel', { accountId: 'a1', channelId: 'c-new', kind: 'public', label: 'sales' });
    const { app, context } = appOver(ipc);
    app.overlay = 'new-channel';
    show(NewConversationDialogs, {}, context);
    type(fieldNamed(openDialog()!, 'Name'), 'sales');
    return { made, ipc, app };
  }

  it('makes one channel of a name sent again by Enter while it is being made', async () => {
    const { made, ipc, app } = salesBeingMade();
    const form = openDialog()!.querySelector('form')!;
    form.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(5);
    form.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(5);
    expect(ipc.named('core_create_channel')).toHaveLength(1);
    made.resolve('c-new');
    await settle(20);
    expect(app.overlay).toBe('none');
  });

  it('leaves the dialog opened since alone when a channel asked for in a closed one is made', async () => {
    const { made, ipc, app } = salesBeingMade();
    buttonNamed(openDialog()!, 'Create channel')!.click();
    await settle(5);
    // Closed while the channel is being made, and a conversation started meanwhile.
    app.overlay = 'new-conversation';
    flushSync();
    made.resolve('c-new');
    await settle(20);
    flushSync();
    expect(app.overlay).toBe('new-conversation');
  });

  it('browses 150 ms after the last key with one request, and drops an outdated answer', async () => {
    vi.useFakeTimers();
    const slow = new Deferred();
    const ipc = new FakeIpc().on('core_browse_channels', { channels: [] }, slow, { channels: [{ id: 'c-lob', name: 'lobby', memberCount: 3, archived: false, private: false, joined: false }] });
    const { app, context } = appOver(ipc);
    app.overlay = 'browse-channels';
    show(NewConversationDialogs, {}, context);
    await vi.advanceTimersByTimeAsync(150);
    expect(ipc.named('core_browse_channels').map((c) => c.args.args)).toEqual([{ accountId: 'a1', query: '' }]);
    const field = openDialog()!.querySelector('input') as HTMLInputElement;
    for (const q of ['l', 'lo', 'lob']) {
      type(field, q);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(ipc.named('core_browse_channels')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(50);
    expect(ipc.named('core_browse_channels').map((c) => (c.args.args as { query: string }).query)).toEqual(['', 'lob']);
    type(field, 'lobb');
    await vi.advanceTimersByTimeAsync(150);
    flushSync();
    slow.resolve({ channels: [{ id: 'c-old', name: 'old answer', memberCount: 1, archived: false, private: false, joined: false }] });
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(openDialog()!.textContent).toContain('lobby');
    expect(openDialog()!.textContent).not.toContain('old answer');
    expect(buttonNamed(openDialog()!, 'Join')).toBeTruthy();
  });

  it('browses again for a new query, not for every fresh account list read while it is open', async () => {
    vi.useFakeTimers();
    const ipc = new FakeIpc().on('core_browse_channels', { channels: [] });
    const { app, context } = appOver(ipc);
    app.overlay = 'browse-channels';
    show(NewConversationDialogs, {}, context);
    await vi.advanceTimersByTimeAsync(150);
    for (let i = 0; i < 3; i++) {
      // A badge or connection change brings the account list again, the same accounts anew.
      app.accounts = [account('a1', { badge: { unread: true, mentions: i } })];
      flushSync();
      await vi.advanceTimersByTimeAsync(150);
    }
    expect(ipc.named('core_browse_channels')).toHaveLength(1);
    type(openDialog()!.querySelector('input') as HTMLInputElement, 'lob');
    await vi.advanceTimersByTimeAsync(150);
    expect(ipc.named('core_browse_channels').map((c) => (c.args.args as { query: string }).query)).toEqual(['', 'lob']);
  });

  const person = (id: string, name: string, guest = false) => ({ insert: `<@${id}>`, label: name, target: { type: 'user', id }, guest });

  it('limits a conversation with a guest to one person, and asks which of two projects', async () => {
    const ipc = new FakeIpc()
      .on('core_guest_operation', (a: any) => {
        const { action } = a.args;
        if (action === 'recipientPeople') return JSON.stringify([person('u-g', 'Gita Guest', true), person('u-d', 'Dave')]);
        if (action === 'guestDmProjects') return JSON.stringify([{ project_id: 'p1', name: 'Launch' }, { project_id: 'p2', name: 'Audit' }]);
        if (action === 'startGuestDm') return JSON.stringify({ channel_id: 'c-dm' });
        throw rejection({ code: 'INTERNAL', message: 'unexpected' });
      })
      .on('core_channel', { accountId: 'a1', channelId: 'c-dm', kind: 'dm', label: 'Gita Guest' });
    const { app, context } = appOver(ipc);
    app.overlay = 'new-conversation';
    show(NewConversationDialogs, {}, context);
    const dialog = openDialog()!;
    const field = dialog.querySelector('input') as HTMLInputElement;
    type(field, 'g');
    await settle(20);
    flushSync();
    key(field, 'Enter');
    await settle(5);
    type(field, 'd');
    await settle(20);
    flushSync();
    key(field, 'Enter');
    await settle(5);
    expect([...dialog.querySelectorAll('.chip')].map((c) => c.textContent?.trim())).toEqual(['Gita Guest Guest']);
    buttonNamed(dialog, 'Start conversation')!.click();
    await settle(20);
    flushSync();
    const select = dialog.querySelector('select') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Choose a project', 'Launch', 'Audit']);
    expect(buttonNamed(dialog, 'Start conversation')!.disabled).toBe(true);
    change(select, 'p2');
    buttonNamed(dialog, 'Start conversation')!.click();
    await settle(20);
    const guestCalls = ipc.named('core_guest_operation').map((c) => [(c.args.args as any).action, JSON.parse((c.args.args as any).request)]);
    expect(guestCalls.slice(-1)).toEqual([['startGuestDm', { user_id: 'u-g', project_id: 'p2' }]]);
    expect(app.overlay).toBe('none');
  });

  it('starts empty in the next account after the switcher took its place, with nobody of the last one chosen', async () => {
    const ipc = new FakeIpc()
      .on('core_guest_operation', rejection({ code: 'NOT_FOUND', message: 'unknown command' }))
      .on('core_complete', { items: [person('u-d', 'Dave')] })
      .on('core_open_conversation', 'c-dm');
    const { app, context } = appOver(ipc, [account('a1'), account('a2')]);
    app.overlay = 'new-conversation';
    show(NewConversationDialogs, {}, context);
    const field = openDialog()!.querySelector('input') as HTMLInputElement;
    type(field, 'da');
    await settle(20);
    flushSync();
    key(field, 'Enter');
    expect([...openDialog()!.querySelectorAll('.chip')].map((c) => c.textContent?.trim())).toEqual(['Dave']);
    // Mod+K over the dialog; a conversation of the other account is opened from the switcher.
    handleGlobalKey(app, new KeyboardEvent('keydown', { key: 'k', ctrlKey: true }), 'X11');
    flushSync();
    app.overlay = 'none';
    app.accountId = 'a2';
    app.overlay = 'new-conversation';
    flushSync();
    expect(openDialog()!.querySelectorAll('.chip')).toHaveLength(0);
    expect(buttonNamed(openDialog()!, 'Start conversation')!.disabled).toBe(true);
    expect(ipc.named('core_open_conversation')).toEqual([]);
  });

  it('closes the list of people offered on Escape and keeps the dialog with what was typed, which the next Escape closes', async () => {
    const ipc = new FakeIpc().on('core_complete', { items: [person('u-d', 'Dave')] });
    const { app, context } = appOver(ipc);
    app.overlay = 'new-channel';
    show(NewConversationDialogs, {}, context);
    type(fieldNamed(openDialog()!, 'Name'), 'sales');
    const field = openDialog()!.querySelector('[role=combobox]') as HTMLInputElement;
    type(field, 'da');
    await settle(20);
    flushSync();
    expect(openDialog()!.querySelector('[role=option]')?.textContent).toContain('Dave');
    key(field, 'Escape');
    expect([app.overlay, openDialog()?.querySelector('[role=option]') ?? null]).toEqual(['new-channel', null]);
    expect(fieldNamed(openDialog()!, 'Name').value).toBe('sales');
    key(field, 'Escape');
    expect([openDialog(), app.overlay]).toEqual([undefined, 'none']);
  });

  it('falls back to the completion in the open channel when the guest action fails', async () => {
    const ipc = new FakeIpc()
      .on('core_guest_operation', rejection({ code: 'NOT_FOUND', message: 'unknown command' }))
      .on('core_complete', { items: [person('u-d', 'Dave')] });
    const { app, context } = appOver(ipc);
    app.overlay = 'new-conversation';
    show(NewConversationDialogs, {}, context);
    type(openDialog()!.querySelector('input') as HTMLInputElement, 'da');
    await settle(20);
    flushSync();
    expect(ipc.named('core_complete')[0].args).toEqual({ args: { accountId: 'a1', channelId: 'c-gen', prefix: '@da' } });
    expect(openDialog()!.querySelector('[role=option]')?.textContent).toContain('Dave');
  });
});

describe('conversation dialogs', () => {
  const target = (accountId: string, channelId: string | null, label: string) =>
    ({ accountId, company: { name: '', color: '#123456', logo: null }, kind: channelId ? 'channel' : 'person', channelId, userId: channelId ? null : 'u1', label, channelKind: 'public', presence: null }) as ReturnType<typeof A.switcherItem>;

  it('offers only channels of the same account, at most 8, and sends the chosen one with the trimmed note', async () => {
    const items = [target('a2', 'x-1', 'other account'), target('a1', null, 'a person'), ...Array.from({ length: 10 }, (_, i) => target('a1', `c-${i}`, `chan-${i}`))];
    const sent: [string, string][] = [];
    const shown = show(ForwardDialog, { open: true, accountId: 'a1', search: async () => items, onsend: async (c: string, n: string) => void sent.push([c, n]), onclose: () => undefined });
    await settle(10);
    flushSync();
    const labels = [...openDialog()!.querySelectorAll('ul button')].map((b) => b.textContent?.trim());
    expect(labels).toEqual(Array.from({ length: 8 }, (_, i) => `chan-${i}`));
    expect(buttonNamed(openDialog()!, 'Forward')!.disabled).toBe(true);
    buttonNamed(openDialog()!, 'chan-3')!.click();
    flushSync();
    type(openDialog()!.querySelector('textarea')!, '  fyi  ');
    buttonNamed(openDialog()!, 'Forward')!.click();
    await settle(10);
    expect(sent).toEqual([['c-3', 'fyi']]);
    expect(shown.props.open).toBe(false);
  });

  it('opened again after being closed from outside, starts without the target and note of the last forward', async () => {
    const items = (accountId: string) => [target(accountId, `${accountId}-c`, `chan of ${accountId}`)];
    const shown = show(ForwardDialog, { open: true, accountId: 'a1', search: async () => [...items('a1'), ...items('a2')], onsend: async () => undefined, onclose: () => undefined });
    await settle(10);
    flushSync();
    buttonNamed(openDialog()!, 'chan of a1')!.click();
    flushSync();
    type(openDialog()!.querySelector('textarea')!, 'for the minutes');
    // Another conversation opening, in another account, closes it from outside.
    shown.props.open = false;
    flushSync();
    shown.props.accountId = 'a2';
    shown.props.open = true;
    flushSync();
    await settle(10);
    flushSync();
    expect(openDialog()!.querySelector('textarea')).toBeNull();
    expect([...openDialog()!.querySelectorAll('ul button')].map((b) => b.textContent?.trim())).toEqual(['chan of a2']);
    expect(buttonNamed(openDialog()!, 'Forward')!.disabled).toBe(true);
  });

  it('keeps the keyboard in the dialog when a target is chosen and changed', async () => {
    show(ForwardDialog, { open: true, accountId: 'a1', search: async () => [target('a1', 'c-1', 'sales')], onsend: async () => undefined, onclose: () => undefined });
    await settle(10);
    flushSync();
    const choice = buttonNamed(openDialog()!, 'sales')!;
    choice.focus();
    choice.click();
    await settle(5);
    flushSync();
    expect(document.activeElement).toBe(openDialog()!.querySelector('textarea'));
    const change = buttonNamed(openDialog()!, 'Change')!;
    change.focus();
    change.click();
    await settle(5);
    flushSync();
    expect(document.activeElement).toBe(fieldNamed(openDialog()!, 'Find a channel'));
  });

  it('drops the answer of an outdated forward search', async () => {
    const first = new Deferred<ReturnType<typeof A.switcherItem>[]>();
    const answers = [first.promise, Promise.resolve([target('a1', 'c-new', 'newer')])];
    show(ForwardDialog, { open: true, accountId: 'a1', search: () => answers.shift()!, onsend: async () => undefined, onclose: () => undefined });
    type(openDialog()!.querySelector('input')!, 'ne');
    await settle(10);
    first.resolve([target('a1', 'c-old', 'older')]);
    await settle(10);
    flushSync();
    expect([...openDialog()!.querySelectorAll('ul button')].map((b) => b.textContent?.trim())).toEqual(['newer']);
  });

  it('shares no Drive file whose pick answers after the picker was closed', async () => {
    const picked = new Deferred<ReturnType<typeof A.drivePick>>();
    const shared: unknown[] = [];
    const folder = A.driveFolder({ name: 'Drive', entries: [{ nodeId: 'n1', name: 'plan.pdf', folder: false, size: 10 }] });
    const shown = show(DrivePicker, { open: true, load: async () => folder, pick: () => picked.promise, share: async (p: unknown) => void shared.push(p), onclose: () => undefined });
    await settle(10);
    flushSync();
    ([...openDialog()!.querySelectorAll('ul button')].find((b) => b.textContent?.includes('plan.pdf')) as HTMLElement).click();
    // Closed while the file was being looked at, as another conversation opening closes it.
    shown.props.open = false;
    flushSync();
    picked.resolve(A.drivePick({ file: { nodeId: 'n1', name: 'plan.pdf' }, withoutAccess: [] }));
    await settle(10);
    expect(shared).toEqual([]);
  });

  it('keeps the keyboard in the list when a folder is opened and left by Enter', async () => {
    const root = A.driveFolder({ name: 'Drive', entries: [{ nodeId: 'f1', name: 'Plans', folder: true }, { nodeId: 'n1', name: 'plan.pdf', folder: false, size: 10 }] });
    const plans = A.driveFolder({ folder: 'f1', parent: null, name: 'Plans', entries: [{ nodeId: 'n2', name: 'q1.pdf', folder: false, size: 10 }] });
    show(DrivePicker, { open: true, load: async (id: string | null) => (id === 'f1' ? plans : root), pick: async () => undefined, share: async () => undefined, onclose: () => undefined });
    await settle(10);
    flushSync();
    const entry = (name: string) => [...openDialog()!.querySelectorAll('ul button')].find((b) => b.textContent?.includes(name)) as HTMLElement;
    for (const [from, to] of [['Plans', 'q1.pdf'], ['Plans', 'Plans']]) {
      // Enter on a focused button is its click.
      entry(from).focus();
      entry(from).click();
      await settle(10);
      flushSync();
      expect(entry(to)).toBeTruthy();
      expect(openDialog()!.querySelector('ul')!.contains(document.activeElement)).toBe(true);
    }
  });

  it('puts the keyboard on the question asked for a file chosen by Enter', async () => {
    const folder = A.driveFolder({ name: 'Drive', entries: [{ nodeId: 'n1', name: 'plan.pdf', folder: false, size: 10 }] });
    const pick = A.drivePick({ file: { nodeId: 'n1', name: 'plan.pdf' }, withoutAccess: [{ name: 'Bob' }] });
    show(DrivePicker, { open: true, load: async () => folder, pick: async () => pick, share: async () => undefined, onclose: () => undefined });
    await settle(10);
    flushSync();
    const file = [...openDialog()!.querySelectorAll('ul button')].find((b) => b.textContent?.includes('plan.pdf')) as HTMLElement;
    file.focus();
    file.click();
    await settle(10);
    flushSync();
    expect(document.activeElement).toBe(buttonNamed(openDialog()!, 'Give access and share'));
  });

  it.each(['Give access and share', 'Share without access'])('shares a file once when "%s" is pressed again while it is being shared', async (choice) => {
    const sharing = new Deferred<void>();
    const shared: boolean[] = [];
    const folder = A.driveFolder({ name: 'Drive', entries: [{ nodeId: 'n1', name: 'plan.pdf', folder: false, size: 10 }] });
    const pick = A.drivePick({ file: { nodeId: 'n1', name: 'plan.pdf' }, withoutAccess: [{ name: 'Bob' }, { name: 'Eve' }] });
    const shown = show(DrivePicker, { open: true, load: async () => folder, pick: async () => pick, share: (_p: unknown, grant: boolean) => (shared.push(grant), sharing.promise), onclose: () => undefined });
    await settle(10);
    flushSync();
    ([...openDialog()!.querySelectorAll('ul button')].find((b) => b.textContent?.includes('plan.pdf')) as HTMLElement).click();
    await settle(10);
    flushSync();
    expect(openDialog()!.textContent).toContain('2 people in this conversation cannot open the file: Bob, Eve');
    buttonNamed(openDialog()!, choice)!.click();
    flushSync();
    buttonNamed(openDialog()!, 'Give access and share')!.click();
    buttonNamed(openDialog()!, 'Share without access')!.click();
    flushSync();
    expect(shared).toEqual([choice === 'Give access and share']);
    sharing.resolve();
    await settle(10);
    expect(shown.props.open).toBe(false);
  });

  it('proposes the next half hour after 30 minutes, loads that day, and plans without the user', async () => {
    const loads: [number, number][] = [];
    const people = [
      { user: { id: 'me', name: 'Alice' }, known: true, busy: [] },
      { user: { id: 'u-b', name: 'Bob' }, known: true, busy: [{ startsAt: new Date(at(17, 15, 10)).toISOString(), endsAt: new Date(at(17, 16, 0)).toISOString() }] },
      { user: { id: 'u-c', name: 'Carol' }, known: false, busy: [] },
    ].map((p) => A.freeBusy(p));
    const plans: unknown[] = [];
    show(MeetingPlanner, { open: true, now: NOW, load: async (f: number, t: number) => (loads.push([f, t]), people), schedule: async (p: unknown) => void plans.push(p), onclose: () => undefined });
    await settle(10);
    flushSync();
    const d = openDialog()!;
    expect([fieldNamed(d, 'Date').value, fieldNamed(d, 'Start').value]).toEqual(['2026-12-17', '15:00']);
    expect(loads).toEqual([[at(17, 0, 0), at(18, 0, 0)]]);
    expect([...d.querySelectorAll('.person')].map((p) => p.textContent?.replace(/\s+/g, ' ').trim())).toEqual(['Alice Free', 'Bob Busy', 'Carol Calendar not known']);
    expect(buttonNamed(d, 'Plan meeting')!.disabled).toBe(true);
    type(fieldNamed(d, 'Subject'), ' Review ');
    buttonNamed(d, 'Plan meeting')!.click();
    await settle(10);
    expect(plans).toEqual([{ title: 'Review', start: at(17, 15, 0), end: at(17, 15, 30), attendees: ['u-b', 'u-c'], withMeet: true }]);
  });

  it('opened again for another conversation, invites none of the people it listed before', async () => {
    const person = (id: string, name: string) => A.freeBusy({ user: { id, name }, known: true, busy: [] });
    const answers: Promise<ReturnType<typeof A.freeBusy>[]>[] = [Promise.resolve([person('me', 'Alice'), person('u-b', 'Bob')]), new Deferred<ReturnType<typeof A.freeBusy>[]>().promise];
    const plans: { attendees: string[] }[] = [];
    const shown = show(MeetingPlanner, { open: true, now: NOW, load: () => answers.shift()!, schedule: async (p: { attendees: string[] }) => void plans.push(p), onclose: () => undefined });
    await settle(10);
    shown.props.open = false;
    flushSync();
    // The next conversation's people are still being looked up.
    shown.props.open = true;
    flushSync();
    expect(openDialog()!.querySelectorAll('.person')).toHaveLength(0);
    type(fieldNamed(openDialog()!, 'Subject'), 'Review');
    buttonNamed(openDialog()!, 'Plan meeting')!.click();
    await settle(10);
    expect(plans.map((p) => p.attendees)).toEqual([[]]);
  });

  it('on a Monday saves for next week a week later, with the first item focused and ArrowUp wrapping', async () => {
    const picked: (number | null)[] = [];
    const monday = at(14, 10, 0);
    const { target: t } = show(SaveLaterMenu, { now: monday, onpick: (x: number | null) => picked.push(x), onclose: () => undefined });
    await settle(2);
    const items = [...t.querySelectorAll('[role=menuitem]')] as HTMLElement[];
    expect(document.activeElement).toBe(items[0]);
    key(items[0], 'ArrowUp');
    expect(document.activeElement).toBe(items[3]);
    items[3].click();
    expect(picked).toEqual([at(21, 9, 0)]);
  });
});

describe('quick switcher', () => {
  const target = (channelId: string, label: string) =>
    A.switcherItem({ accountId: 'a1', companyName: 'Acme', companyColor: '#123456', kind: 'channel', channelId, label });

  it.each([
    ['a channel by its hash', { kind: 'channel', channelKind: 'public' }, '#'],
    ['a private channel by a lock', { kind: 'channel', channelKind: 'private' }, 'lock'],
    ['a person by a figure', { kind: 'person', channelKind: 'dm' }, 'user'],
    ['a person with a presence by its dot', { kind: 'person', channelKind: 'dm', presence: 'active' }, 'dot'],
  ])('marks %s', async (_, extra, mark) => {
    const item = { ...target('c-1', 'x'), ...extra } as ReturnType<typeof A.switcherItem>;
    const QuickSwitcher = (await import('../src/app/switcher/QuickSwitcher.svelte')).default;
    show(QuickSwitcher, { open: true, search: async () => [item], onpick: () => undefined, onclose: () => undefined });
    await settle(10);
    flushSync();
    const first = openDialog()!.querySelector('[role=option]')!.firstElementChild!;
    expect(first.getAttribute('data-icon') ?? (first.classList.contains('dot') ? 'dot' : first.textContent)).toBe(mark);
  });

  it('leaves the keys of a composition of the input method to the field, and opens on the next Enter', async () => {
    const picked: string[] = [];
    const QuickSwitcher = (await import('../src/app/switcher/QuickSwitcher.svelte')).default;
    show(QuickSwitcher, { open: true, search: async () => [target('c-1', 'せーるす')], onpick: (i: { label: string }) => picked.push(i.label), onclose: () => undefined });
    await settle(10);
    flushSync();
    const field = openDialog()!.querySelector('input') as HTMLInputElement;
    // The arrows choose among the input method's candidates, and Enter takes one.
    expect(key(field, 'ArrowDown', { isComposing: true }).defaultPrevented).toBe(false);
    expect(key(field, 'Enter', { isComposing: true }).defaultPrevented).toBe(false);
    expect(picked).toEqual([]);
    key(field, 'Enter');
    expect(picked).toEqual(['せーるす']);
  });

  it('keeps the rows an answer shares with the one before, shows only the latest answer and tells recent from found', async () => {
    const first = new Deferred<ReturnType<typeof A.switcherItem>[]>();
    const answers: Record<string, Promise<ReturnType<typeof A.switcherItem>[]>> = {
      '': Promise.resolve([target('c-1', 'bench-1'), target('c-2', 'bench-2')]),
      b: first.promise,
      be: Promise.resolve([target('c-2', 'bench-2'), target('c-3', 'bench-3')]),
    };
    const QuickSwitcher = (await import('../src/app/switcher/QuickSwitcher.svelte')).default;
    show(QuickSwitcher, { open: true, search: (q: string) => answers[q], onpick: () => undefined, onclose: () => undefined });
    await settle(10);
    flushSync();
    const rows = () => [...openDialog()!.querySelectorAll('[role=option]')] as HTMLElement[];
    const texts = () => rows().map((r) => `${r.querySelector('.label')!.textContent} ${r.querySelector('.kind')!.textContent}`);
    expect(texts()).toEqual(['bench-1 Recent', 'bench-2 Recent']);
    const kept = rows()[1];
    const input = openDialog()!.querySelector('input')!;
    type(input, 'b');
    type(input, 'be');
    await settle(10);
    first.resolve([target('c-9', 'outdated')]);
    await settle(10);
    flushSync();
    expect(texts()).toEqual(['bench-2 Channel', 'bench-3 Channel']);
    expect(rows()[0]).toBe(kept);
    expect(rows().map((r) => r.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    expect(input.getAttribute('aria-activedescendant')).toBe(rows()[0].id);
  });

  it('scrolls its list by the wheel and the thumb within its ends, keeps the row the arrow keys reach in view, and starts each answer at the top', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    const frame = () => {
      for (const f of frames.splice(0)) f(0);
      flushSync();
    };
    const brought: string[] = [];
    vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(function (this: Element) {
      brought.push(this.id);
    });
    const many = Array.from({ length: 30 }, (_, i) => target(`c-${i}`, `bench-${i}`));
    const answers: Record<string, Promise<ReturnType<typeof A.switcherItem>[]>> = { '': Promise.resolve(many), b: Promise.resolve(many.slice(1)) };
    const QuickSwitcher = (await import('../src/app/switcher/QuickSwitcher.svelte')).default;
    show(QuickSwitcher, { open: true, search: (q: string) => answers[q], onpick: () => undefined, onclose: () => undefined });
    await settle(10);
    flushSync();
    // The test page lays nothing out: the list is given a browser's sizes, 1600 px seen through 400.
    const list = openDialog()!.querySelector('[role=listbox]') as HTMLElement;
    let top = 0;
    Object.defineProperties(list, {
      scrollHeight: { value: 1600 },
      clientHeight: { value: 400 },
      scrollTop: {
        get: () => top,
        set: (v: number) => {
          top = Math.min(1200, Math.max(0, v));
          list.dispatchEvent(new Event('scroll'));
        },
      },
    });
    const thumb = () => openDialog()!.querySelector('.thumb') as HTMLElement | null;
    frame();
    expect([thumb()?.style.top, thumb()?.style.height]).toEqual(['0px', '100px']);

    const wheel = (deltaY: number, deltaMode = 0) => {
      const e = new WheelEvent('wheel', { deltaY, deltaMode, bubbles: true, cancelable: true });
      list.querySelector('li')!.dispatchEvent(e);
      return [top, e.defaultPrevented];
    };
    expect(wheel(100)).toEqual([100, true]);
    expect(wheel(-300)).toEqual([0, true]);
    expect(wheel(-100)).toEqual([0, false]);
    expect(wheel(2000)).toEqual([1200, true]);
    expect(wheel(100)).toEqual([1200, false]);
    frame();
    expect(thumb()?.style.top).toBe('300px');

    // Dragged by half its track, the thumb moves the list by half of what it can scroll.
    top = 0;
    thumb()!.dispatchEvent(new PointerEvent('pointerdown', { clientY: 300, button: 0, bubbles: true }));
    thumb()!.dispatchEvent(new PointerEvent('pointermove', { clientY: 450, bubbles: true }));
    expect(top).toBe(600);
    thumb()!.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    thumb()!.dispatchEvent(new PointerEvent('pointermove', { clientY: 0, bubbles: true }));
    expect(top).toBe(600);

    const input = openDialog()!.querySelector('input')!;
    const rows = () => [...openDialog()!.querySelectorAll('[role=option]')] as HTMLElement[];
    key(input, 'ArrowUp');
    rows()[5].dispatchEvent(new PointerEvent('pointermove', { bubbles: true }));
    flushSync();
    key(input, 'ArrowDown');
    expect(brought).toEqual([rows()[29].id, rows()[6].id]);

    type(input, 'b');
    await settle(10);
    flushSync();
    expect([rows()[0].textContent?.includes('bench-1'), rows()[0].getAttribute('aria-selected'), top]).toEqual([true, 'true', 0]);
  });
});

describe('quick switcher list scrolling', () => {
  it.each([
    ['pixels as they come', { deltaY: 53, deltaMode: 0 }, 53],
    ['lines as rows', { deltaY: -3, deltaMode: 1 }, -120],
    ['pages as the view', { deltaY: 1, deltaMode: 2 }, 400],
  ])('turns a wheel in %s', (_, e, px) => expect(wheelPixels(e, 40, 400)).toBe(px));

  it.each([
    ['all shown', 0, 400, 400, null],
    ['a pixel over, from rounding', 0, 401, 400, null],
    ['at the top', 0, 1600, 400, { size: 100, offset: 0 }],
    ['halfway', 600, 1600, 400, { size: 100, offset: 150 }],
    ['past the end', 1300, 1600, 400, { size: 100, offset: 300 }],
    ['so long the thumb would be lost', 0, 100000, 400, { size: LEAST_THUMB, offset: 0 }],
    ['not laid out', 0, 0, 0, null],
  ])('places the thumb with the list %s', (_, top, height, view, thumb) => expect(thumbOf(top, height, view)).toEqual(thumb));

  it.each([
    ['down by half its track', 0, 150, 1600, 600],
    ['up beyond the start', 600, -1000, 1600, 0],
    ['down beyond the end', 600, 1000, 1600, 1200],
    ['on a list that shows all', 0, 50, 300, 0],
  ])('follows a thumb dragged %s', (_, top, moved, height, to) => expect(draggedTo(top, moved, height, 400)).toBe(to));
});

describe('status', () => {
  it('keeps a status being typed when the account list is read again, and starts from the current one each time it opens', () => {
    const current = { text: 'In a meeting', emoji: '📅', until: null };
    const { props } = show(StatusDialog, { open: true, current, now: NOW, onsave: async () => undefined });
    const field = (label: string) => document.getElementById([...document.querySelectorAll('label[for]')].find((l) => l.textContent?.trim().startsWith(label))!.getAttribute('for')!) as HTMLInputElement;
    expect(field('Status').value).toBe('In a meeting');
    type(field('Status'), 'At the dentist');
    props.current = { ...current };
    flushSync();
    expect(field('Status').value).toBe('At the dentist');
    props.open = false;
    flushSync();
    props.open = true;
    flushSync();
    expect(field('Status').value).toBe('In a meeting');
  });

  it('shows the own status in the sidebar only until it ends, and then offers to set one', async () => {
    const ipc = new FakeIpc().on('core_sidebar', { sections: [] });
    const until = new Date(at(17, 15, 0)).toISOString();
    const { context } = appOver(ipc, [account('a1', { status: { text: 'Lunch', emoji: '🍽️', until } })]);
    const shown = show(Sidebar, { now: NOW, onsignout: () => undefined }, context);
    await settle(5);
    const button = () => shown.target.querySelector('button.status')!.textContent!.replace(/\s+/g, ' ').trim();
    expect(button()).toBe('🍽️ Lunch until 15:00');
    shown.props.now = at(17, 15, 0);
    flushSync();
    expect(button()).toBe('Set a status');
  });
});

describe('field limits', () => {
  // The core counts these limits in code points: a text of emoji fills the field to the limit,
  // and what goes beyond it is not taken, never cutting a pair in two.
  const fields: [string, number, () => HTMLInputElement][] = [
    [
      'the new channel topic',
      250,
      () => {
        const { app, context } = appOver(new FakeIpc());
        app.overlay = 'new-channel';
        show(NewConversationDialogs, {}, context);
        return fieldNamed(openDialog()!, 'Topic');
      },
    ],
    [
      'the topic in the details',
      250,
      () => {
        const ch = A.channel({ accountId: 'a1', channelId: 'c1', kind: 'public', label: 'random', canManage: true });
        const noop = async () => undefined;
        const { target } = show(ChannelDetailsPanel, { channel: ch, tab: 'about', now: NOW, members: async () => [], find: async () => [], onclose: noop, onjump: noop, onrename: noop, ontopic: noop, onprivate: noop, onarchive: noop, onleave: noop, onadd: noop, onremove: noop, onmessage: noop });
        return fieldNamed(target, 'Topic');
      },
    ],
    [
      'the meeting subject',
      255,
      () => {
        show(MeetingPlanner, { open: true, now: NOW, load: async () => [], schedule: async () => undefined, onclose: () => undefined });
        return fieldNamed(openDialog()!, 'Subject');
      },
    ],
  ];

  it.each(fields)('%s takes %i characters, also emoji, and no more', (_name, max, open) => {
    const field = open();
    type(field, '😀'.repeat(max));
    expect(field.value).toBe('😀'.repeat(max));
    type(field, 'x'.repeat(max + 1));
    expect(field.value).toBe('x'.repeat(max));
    type(field, 'x'.repeat(max - 1) + '😀😀');
    expect(field.value).toBe('x'.repeat(max - 1) + '😀');
  });
});

describe('channel details', () => {
  const channel = (extra: Record<string, unknown>) => A.channel({ accountId: 'a1', channelId: 'c1', kind: 'public', label: 'random', memberCount: 2, canManage: true, ...extra });
  const members = async () =>
    [
      { user: { id: 'me', name: 'Alice', isMe: true }, role: 'manager' },
      { user: { id: 'u-d', name: 'Dave' }, role: 'member' },
    ].map(A.member);
  const props = (ch: A.Channel, extra: Record<string, unknown> = {}) => ({
    channel: ch,
    tab: 'about',
    now: NOW,
    members,
    find: async () => [],
    onclose: () => undefined,
    onjump: () => undefined,
    onrename: async () => undefined,
    ontopic: async () => undefined,
    onprivate: async () => undefined,
    onarchive: async () => undefined,
    onleave: async () => undefined,
    onadd: async () => undefined,
    onremove: async () => undefined,
    onmessage: () => undefined,
    ...extra,
  });
  const texts = (root: Element) => [...root.querySelectorAll('button')].map((b) => b.textContent?.trim() || b.getAttribute('aria-label'));

  it('keeps the general channel: no archive, leave, make-private or removal, and says why', async () => {
    const shown = show(ChannelDetailsPanel, props(channel({ label: 'algemeen' })));
    await settle(5);
    flushSync();
    expect(texts(shown.target)).not.toEqual(expect.arrayContaining(['Archive channel']));
    expect(texts(shown.target).filter((t) => ['Archive channel', 'Leave', 'Make private'].includes(t ?? ''))).toEqual([]);
    expect(shown.target.textContent).toContain('#algemeen is the channel for everyone in the company');
    shown.props.tab = 'members';
    flushSync();
    await settle(5);
    expect(texts(shown.target).filter((t) => t?.startsWith('Remove'))).toEqual([]);
    expect(shown.target.textContent).toContain('Alice (you)');
  });

  it('offers a direct conversation no leave and no removal; a public channel both, after a confirmation', async () => {
    const dm = show(ChannelDetailsPanel, props(channel({ kind: 'dm', label: 'Dave' })));
    await settle(5);
    flushSync();
    expect(texts(dm.target)).not.toContain('Leave');
    unmountAll();
    const removed: string[] = [];
    const pub = show(ChannelDetailsPanel, props(channel({}), { tab: 'members', onremove: async (id: string) => void removed.push(id) }));
    await settle(5);
    flushSync();
    expect(unnamed(pub.target)).toEqual([]);
    buttonNamed(pub.target, 'Remove Dave')!.click();
    flushSync();
    expect(openDialog()!.textContent).toContain('Remove Dave from the channel?');
    buttonNamed(openDialog()!, 'Remove')!.click();
    await settle(10);
    expect(removed).toEqual(['u-d']);
  });

  it('keeps the keyboard in the panel when the member removed took the focused button with it', async () => {
    let list = [
      { user: { id: 'me', name: 'Alice', isMe: true }, role: 'manager' },
      { user: { id: 'u-d', name: 'Dave' }, role: 'member' },
    ];
    const shown = show(ChannelDetailsPanel, props(channel({}), {
      tab: 'members',
      members: async () => list.map(A.member),
      onremove: async (id: string) => void (list = list.filter((m) => m.user.id !== id)),
    }));
    await settle(5);
    flushSync();
    const remove = buttonNamed(shown.target, 'Remove Dave')!;
    remove.focus();
    remove.click();
    flushSync();
    buttonNamed(openDialog()!, 'Remove')!.click();
    await settle(10);
    flushSync();
    expect(buttonNamed(shown.target, 'Remove Dave')).toBeUndefined();
    expect(shown.target.querySelector('aside.details')!.contains(document.activeElement)).toBe(true);
  });

  it('shows a refused rename with its text in the error line and as a toast', async () => {
    const shown = show(ChannelDetailsPanel, props(channel({}), { onrename: async () => { throw { code: 'NAME_TAKEN', message: 'taken' }; } }));
    await settle(5);
    type(fieldNamed(shown.target, 'Name'), 'general');
    buttonNamed(shown.target, 'Rename')!.click();
    await settle(10);
    flushSync();
    expect(shown.target.querySelector('[role=alert]')?.textContent).toBe('A channel with that name already exists.');
    expect(toasts.toasts.map((t) => t.text)).toEqual(['A channel with that name already exists.']);
  });

  it('sends a topic by Enter only when it changed, as its save button shows', async () => {
    const topics: string[] = [];
    const shown = show(ChannelDetailsPanel, props(channel({ topic: 'Launch plans' }), { ontopic: async (t: string) => void topics.push(t) }));
    await settle(5);
    const field = fieldNamed(shown.target, 'Topic');
    const submit = () => field.closest('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    type(field, ' Launch plans ');
    submit();
    await settle(10);
    expect(topics).toEqual([]);
    type(field, 'Launch plans for Q1 ');
    submit();
    await settle(10);
    expect(topics).toEqual(['Launch plans for Q1']);
  });
});

describe('search', () => {
  const hit = (accountId: string, seq: number, minutes: number, text = 'release notes') => ({
    accountId,
    channelId: 'c-gen',
    channelLabel: 'general',
    seq,
    at: new Date(NOW - minutes * 60000).toISOString(),
    author: { name: 'Bob' },
    snippet: [{ text: 'the ' }, { text, highlight: true }],
  });
  const accounts = () => [account('a1'), account('a2'), account('a3', { guest: true, connection: 'offline', companyName: 'Guesthouse' })];

  async function searchOver(ipc: FakeIpc) {
    vi.useFakeTimers();
    const { app, context } = appOver(ipc, accounts());
    app.route = { kind: 'search', accountId: null, query: '' };
    const shown = show(SearchView, { now: NOW, query: '', scope: 'all' }, context);
    await vi.advanceTimersByTimeAsync(0);
    const field = shown.target.querySelector('input[type=search]') as HTMLInputElement;
    return { shown, field, app };
  }
  const listed = (root: Element) => [...root.querySelectorAll('.hits button')].map((b) => b.querySelector('.where')?.textContent?.replace(/\s+/g, ' ').trim().split(' in ')[0]);

  it('asks the servers only for two characters or more, 350 ms after the last key, once', async () => {
    const ipc = new FakeIpc().on('core_search', { hits: [hit('a1', 1, 5)] }).on('core_search_server', { hits: [] });
    const { shown, field } = await searchOver(ipc);
    expect(document.activeElement).toBe(field);
    type(field, 'r');
    await vi.advanceTimersByTimeAsync(1000);
    flushSync();
    expect(ipc.named('core_search_server')).toEqual([]);
    expect(shown.target.querySelectorAll('.hits button')).toHaveLength(1);
    for (const q of ['re', 'rel', 'rele']) {
      type(field, q);
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(ipc.named('core_search_server')).toEqual([]);
    await vi.advanceTimersByTimeAsync(150);
    // The offline guest account is not asked.
    expect(ipc.named('core_search_server').map((c) => c.args.args)).toEqual([
      { accountId: 'a1', query: 'rele' },
      { accountId: 'a2', query: 'rele' },
    ]);
  });

  it('lists a hit found twice among the local ones, hides the offline guest, and keeps hits beside a failing server', async () => {
    const ipc = new FakeIpc()
      .on('core_search', { hits: [hit('a1', 7, 5), hit('a3', 2, 1)] })
      .on('core_search_server', (a: any) => {
        if (a.args.accountId === 'a2') throw rejection({ code: 'UPSTREAM_UNAVAILABLE', message: 'down' });
        return { hits: [hit('a1', 7, 5), hit('a1', 3, 600, 'old release'), hit('a1', 4, 60, 'older release')] };
      });
    const { shown, field } = await searchOver(ipc);
    type(field, 'release');
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(shown.target.textContent).toContain('Searching the server…');
    await vi.advanceTimersByTimeAsync(350);
    flushSync();
    const lists = [...shown.target.querySelectorAll('.hits')].map((l) => [...l.querySelectorAll('mark')].map((m) => m.textContent));
    expect(lists).toEqual([['release notes'], ['older release', 'old release']]);
    expect(shown.target.textContent).toContain('3 results');
    expect(shown.target.textContent).not.toContain('Guesthouse');
    expect(shown.target.querySelector('[role=status]')?.textContent?.trim()).toBe('The server cannot be reached: only results from this computer.');
  });

  it('in Dutch the file chip inserts heeft:bestand and shows pressed for a typed has:file', async () => {
    await i18n.set('nl');
    const ipc = new FakeIpc().on('core_search', { hits: [] }).on('core_search_server', { hits: [] });
    const { shown, field } = await searchOver(ipc);
    const chip = () => buttonNamed(shown.target, 'Met een bestand')!;
    expect(chip().getAttribute('aria-pressed')).toBe('false');
    chip().click();
    flushSync();
    expect(field.value).toBe('heeft:bestand ');
    type(field, 'has:file release');
    expect(chip().getAttribute('aria-pressed')).toBe('true');
    const week = buttonNamed(shown.target, 'Afgelopen week')!;
    week.click();
    flushSync();
    expect(field.value).toBe('na:2026-12-10 has:file release ');
  });
});

describe('inbox and saved', () => {
  it('answers a thread reply inline into its thread and says where it went', async () => {
    const ipc = new FakeIpc().on('core_send', null);
    const { app, context } = appOver(ipc, [account('a1'), account('a2', { guest: true, connection: 'offline' })]);
    const item = (accountId: string, kind: string, seq: number) =>
      A.inboxItem({ accountId, companyName: 'Acme', channelId: 'c-gen', channelKind: 'public', channelLabel: 'general', kind, seq, threadRootSeq: kind === 'thread' ? 3 : undefined, author: { name: 'Bob' }, preview: `item ${seq}`, at: new Date(NOW).toISOString() });
    app.all = [item('a1', 'thread', 9), item('a2', 'mention', 4)];
    const shown = show(AllView, { now: NOW }, context);
    expect(shown.target.textContent).toContain('item 9');
    expect(shown.target.textContent).not.toContain('item 4');
    buttonNamed(shown.target, 'Reply')!.click();
    flushSync();
    const area = shown.target.querySelector('textarea') as HTMLTextAreaElement;
    expect(area.getAttribute('placeholder')).toBe('Reply to Bob');
    type(area, 'on it');
    key(area, 'Enter');
    await settle(20);
    flushSync();
    expect(ipc.named('core_send').map((c) => c.args.args)).toEqual([{ accountId: 'a1', channelId: 'c-gen', draft: { body: 'on it', threadRootSeq: 3, files: [] } }]);
    expect(shown.target.querySelector('textarea')).toBeNull();
    expect(shown.target.querySelector('[role=status]')?.textContent).toBe('Sent in Acme');
  });

  it("gives the keyboard back to the item's reply button once the inline reply is sent", async () => {
    const ipc = new FakeIpc().on('core_send', null);
    const { app, context } = appOver(ipc);
    app.all = [A.inboxItem({ accountId: 'a1', companyName: 'Acme', channelId: 'c-gen', channelKind: 'public', channelLabel: 'general', kind: 'mention', seq: 9, author: { name: 'Bob' }, preview: 'item 9', at: new Date(NOW).toISOString() })];
    const shown = show(AllView, { now: NOW }, context);
    const reply = buttonNamed(shown.target, 'Reply')!;
    reply.focus();
    reply.click();
    flushSync();
    const area = shown.target.querySelector('textarea') as HTMLTextAreaElement;
    area.focus();
    type(area, 'on it');
    key(area, 'Enter');
    await settle(20);
    flushSync();
    expect(shown.target.querySelector('textarea')).toBeNull();
    expect(document.activeElement).toBe(buttonNamed(shown.target, 'Reply'));
  });

  it('lists a conversation and its followed thread whose newest message is the same reply, each with its own reply box', async () => {
    const ipc = new FakeIpc().on('core_send', null);
    const { app, context } = appOver(ipc);
    // A direct conversation whose newest message is a reply in a thread the user follows: the core
    // lists the conversation and the thread, both with that reply.
    const item = (kind: string) =>
      A.inboxItem({ accountId: 'a1', companyName: 'Acme', channelId: 'c-dm', channelKind: 'dm', channelLabel: 'Bob', kind, seq: 12, threadRootSeq: 3, author: { name: 'Bob' }, preview: `${kind} 12`, at: new Date(NOW).toISOString() });
    app.all = [item('direct'), item('thread')];
    const shown = show(AllView, { now: NOW }, context);
    expect([...shown.target.querySelectorAll('article')].map((a) => a.querySelector('p')?.textContent)).toEqual(['Bob direct 12', 'Bob thread 12']);
    const replies = () => [...shown.target.querySelectorAll('button')].filter((b) => b.textContent?.trim() === 'Reply');
    replies()[1].click();
    flushSync();
    expect(shown.target.querySelectorAll('textarea')).toHaveLength(1);
    type(shown.target.querySelector('textarea') as HTMLTextAreaElement, 'on it');
    key(shown.target.querySelector('textarea')!, 'Enter');
    await settle(20);
    flushSync();
    expect(ipc.named('core_send').map((c) => (c.args.args as { draft: { threadRootSeq: unknown } }).draft.threadRootSeq)).toEqual([3]);
    expect([...shown.target.querySelectorAll('article')].map((a) => !!a.querySelector('[role=status]'))).toEqual([false, true]);
  });

  it('answers and opens a conversation item whose newest message is a thread reply in that thread', async () => {
    const ipc = new FakeIpc()
      .on('core_send', null)
      .on('core_channel', { accountId: 'a1', channelId: 'c-dm', kind: 'dm', label: 'Bob', lastSeq: 12, readThroughSeq: 12 })
      .on('core_messages', { messages: [{ key: 'root', seq: 3, delivery: 'sent', author: { name: 'Bob' }, blocks: [] }] })
      .on('core_thread', { root: { key: 'root', seq: 3, delivery: 'sent', blocks: [] }, replies: [] });
    const { app, context } = appOver(ipc);
    app.all = [A.inboxItem({ accountId: 'a1', companyName: 'Acme', channelId: 'c-dm', channelKind: 'dm', channelLabel: 'Bob', kind: 'direct', seq: 12, threadRootSeq: 3, author: { name: 'Bob' }, preview: 'in the thread', at: new Date(NOW).toISOString() })];
    const shown = show(AllView, { now: NOW }, context);
    buttonNamed(shown.target, 'Reply')!.click();
    flushSync();
    type(shown.target.querySelector('textarea') as HTMLTextAreaElement, 'on it');
    key(shown.target.querySelector('textarea')!, 'Enter');
    await settle(20);
    expect(ipc.named('core_send').map((c) => c.args.args)).toEqual([{ accountId: 'a1', channelId: 'c-dm', draft: { body: 'on it', threadRootSeq: 3, files: [] } }]);
    buttonNamed(shown.target, 'Open')!.click();
    await settle(30);
    expect(ipc.named('core_messages').map((c) => (c.args.args as { anchor: unknown }).anchor)).toEqual([{ type: 'around', seq: 3 }]);
    expect(ipc.named('core_thread').map((c) => (c.args.args as { rootSeq: unknown }).rootSeq)).toEqual([3]);
  });

  // Bob's direct message of `seq` as an inbox item.
  const item = (seq: number) =>
    A.inboxItem({ accountId: 'a1', companyName: 'Acme', channelId: 'c-dm', channelKind: 'dm', channelLabel: 'Bob', kind: 'direct', seq, author: { name: 'Bob' }, preview: `message ${seq}`, at: new Date(NOW).toISOString() });

  it('keeps a reply being typed when a newer message of that conversation takes the item\'s place', async () => {
    const { app, context } = appOver(new FakeIpc());
    app.all = [item(10)];
    const shown = show(AllView, { now: NOW }, context);
    buttonNamed(shown.target, 'Reply')!.click();
    flushSync();
    type(shown.target.querySelector('textarea') as HTMLTextAreaElement, 'on it, give me');
    app.all = [item(11)];
    flushSync();
    await settle(5);
    flushSync();
    expect(shown.target.textContent).toContain('message 11');
    expect((shown.target.querySelector('textarea') as HTMLTextAreaElement | null)?.value).toBe('on it, give me');
  });

  it('sends the person chosen in a reply whose item a newer message took over as that person\'s token', async () => {
    const ipc = new FakeIpc().on('core_send', null).on('core_complete', [{ target: { type: 'user', id: 'u-anna' }, label: 'Anna de Vries', insert: '<@u-anna>' }]);
    const { app, context } = appOver(ipc);
    app.all = [item(30)];
    const shown = show(AllView, { now: NOW }, context);
    buttonNamed(shown.target, 'Reply')!.click();
    flushSync();
    type(shown.target.querySelector('textarea') as HTMLTextAreaElement, 'ask @An');
    await settle(5);
    flushSync();
    key(shown.target.querySelector('textarea')!, 'Enter');
    app.all = [item(31)];
    flushSync();
    await settle(5);
    flushSync();
    const area = shown.target.querySelector('textarea') as HTMLTextAreaElement;
    expect(area.value).toBe('ask @Anna de Vries ');
    key(area, 'Enter');
    await settle(20);
    expect(ipc.named('core_send').map((c) => (c.args.args as { draft: { body: unknown } }).draft.body)).toEqual(['ask <@u-anna>']);
  });

  it('marks a saved message whose reminder has passed and reads the others\' reminders', async () => {
    const { app, context } = appOver(new FakeIpc());
    const saved = (seq: number, remind: number) => A.savedItem({ accountId: 'a1', channelId: 'c-gen', channelLabel: 'general', seq, preview: `saved ${seq}`, remindAt: new Date(remind).toISOString() }, 'public');
    app.saved = [saved(1, NOW - 60000), saved(2, at(18, 9, 0))];
    const shown = show(SavedView, { now: NOW }, context);
    const rows = [...shown.target.querySelectorAll('.item')];
    expect(rows.map((r) => [r.classList.contains('due'), r.querySelector('.remind')?.textContent?.trim()])).toEqual([
      [true, 'Reminder now'],
      [false, 'Reminder Tomorrow at 09:00'],
    ]);
  });
});

describe('list focus', () => {
  it.each(['last', 'middle'])('keeps the keyboard in the saved list when the %s message is unsaved', async (where) => {
    const ipc = new FakeIpc().on('core_unsave', null);
    const { app, context } = appOver(ipc);
    const saved = (seq: number) => A.savedItem({ accountId: 'a1', channelId: 'c-gen', channelLabel: 'general', seq, preview: `saved ${seq}` }, 'public');
    app.saved = [saved(1), saved(2), saved(3)];
    const shown = show(SavedView, { now: NOW }, context);
    const gone = where === 'last' ? 3 : 2;
    const close = [...shown.target.querySelectorAll('.item')].find((r) => r.textContent?.includes(`saved ${gone}`))!.querySelector('button[aria-label="Remove from saved"]') as HTMLElement;
    close.focus();
    close.click();
    await settle(5);
    // The saved event brings the list without it.
    app.saved = app.saved.filter((i: { seq: number }) => i.seq !== gone);
    flushSync();
    await settle(5);
    flushSync();
    const row = (document.activeElement as HTMLElement | null)?.closest('.item');
    expect(row?.textContent).toContain(where === 'last' ? 'saved 2' : 'saved 3');
  });

  it('keeps the keyboard in the planned list when a message sent now leaves it', async () => {
    const planned = (key: string) => ({ key, channelId: 'c-gen', label: 'general', preview: `planned ${key}`, sendAt: new Date(NOW + 3600000).toISOString() });
    const ipc = new FakeIpc().on('core_send_now', null).on('core_scheduled', { items: [planned('k1'), planned('k3')] });
    const { app, context } = appOver(ipc);
    app.route = { kind: 'scheduled', accountId: 'a1' };
    app.scheduled = ['k1', 'k2', 'k3'].map((k) => A.scheduledItem(planned(k)));
    const shown = show(ScheduledView, { now: NOW }, context);
    const send = [...shown.target.querySelectorAll('.item')].find((r) => r.textContent?.includes('planned k2'))!.querySelectorAll('button')[1] as HTMLElement;
    send.focus();
    send.click();
    await settle(20);
    flushSync();
    await settle(5);
    expect(shown.target.textContent).not.toContain('planned k2');
    expect(document.activeElement?.closest('.item')?.textContent).toContain('planned k3');
    expect(document.activeElement?.textContent?.trim()).toBe('Send now');
  });
});

describe('incoming calls', () => {
  it('shows one card for a call that rang twice, expands the replies and declines with the own text cut to 200', () => {
    const call = { accountId: 'a1', channelId: 'c1', callId: 'k1', url: 'https://meet/x', company: 'Acme', from: 'Bob' };
    const declined: [string, string | null][] = [];
    const shown = show(IncomingCalls, { calls: [call, { ...call }], onanswer: () => undefined, ondecline: (c: typeof call, r: string | null) => declined.push([c.callId, r]) });
    const cards = shown.target.querySelectorAll('[role=alertdialog]');
    expect(cards).toHaveLength(1);
    expect(document.getElementById(cards[0].getAttribute('aria-labelledby')!)?.textContent).toBe('Bob is calling');
    buttonNamed(shown.target, 'Reply instead')!.click();
    flushSync();
    const own = shown.target.querySelector('input') as HTMLInputElement;
    type(own, ' ' + '😀'.repeat(201));
    shown.target.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    flushSync();
    expect(declined).toHaveLength(1);
    expect([...(declined[0][1] ?? '')]).toHaveLength(200);
  });
});

describe('preferences', () => {
  const corePrefs = {
    theme: 'light',
    density: 'comfortable',
    startAtLogin: false,
    notifications: [{ accountId: 'a1', enabled: true, sound: true, level: 'all', calendarStatus: false, dndSchedule: false }],
    server: [{ accountId: 'a1', keywords: ['old'], mailDigest: false }],
  };

  async function prefsOver(ipc: FakeIpc, now = NOW) {
    ipc.on('core_preferences', corePrefs).on('core_set_preferences', null).on('core_set_server_prefs', null).on('core_set_dnd', null);
    const { app, context } = appOver(ipc);
    app.preferences = await app.bridge.preferences();
    const shown = show(PreferencesDialog, { onclose: () => undefined, now, initialTab: 'notifications' }, context);
    await settle(5);
    return { app, shown, dialog: openDialog()! };
  }
  const lastPrefs = (ipc: FakeIpc) => (ipc.named('core_set_preferences').at(-1)?.args.args as any)?.preferences;

  it('turns working hours on as Monday to Friday, 09:00 until 17:30, and ignores 25:00', async () => {
    const ipc = new FakeIpc();
    const { dialog } = await prefsOver(ipc);
    const hours = fieldNamed(dialog, 'Working hours') as HTMLInputElement;
    hours.click();
    await settle(10);
    flushSync();
    expect(lastPrefs(ipc).notifications[0].workHours).toEqual({ days: [1, 2, 3, 4, 5], startMinute: 540, endMinute: 1050 });
    const days = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'].map((d) => (fieldNamed(dialog, d) as HTMLInputElement).checked);
    expect(days).toEqual([true, true, true, true, true, false, false]);
    expect([fieldNamed(dialog, 'From').value, fieldNamed(dialog, 'Until').value]).toEqual(['09:00', '17:30']);
    const saves = ipc.named('core_set_preferences').length;
    change(fieldNamed(dialog, 'From'), '25:00');
    await settle(10);
    expect(ipc.named('core_set_preferences')).toHaveLength(saves);
    change(fieldNamed(dialog, 'From'), '8:15');
    await settle(10);
    expect(lastPrefs(ipc).notifications[0].workHours.startMinute).toBe(495);
  });

  it('keeps the keywords deploy, Deploy and release from "deploy, Deploy, , release"', async () => {
    const ipc = new FakeIpc();
    const { dialog } = await prefsOver(ipc);
    const field = fieldNamed(dialog, 'Keywords');
    expect(field.value).toBe('old');
    change(field, 'deploy, Deploy, , release');
    await settle(10);
    expect((ipc.named('core_set_server_prefs').at(-1)?.args.args as any).prefs.keywords).toEqual(['deploy', 'Deploy', 'release']);
  });

  it('on a Monday sets do not disturb until a week later, and the select shows "Change" again', async () => {
    const ipc = new FakeIpc();
    const { dialog } = await prefsOver(ipc, at(14, 10, 0));
    const dnd = [...dialog.querySelectorAll('select')].find((s) => [...s.options].some((o) => o.textContent === 'Until Monday morning'))!;
    change(dnd, 'monday');
    await settle(10);
    flushSync();
    expect(ipc.named('core_set_dnd').map((c) => c.args.args)).toEqual([{ accountId: 'a1', until: new Date(at(21, 9, 0)).toISOString().replace(/\.\d{3}Z$/, 'Z') }]);
    expect(dnd.options[dnd.selectedIndex].textContent).toBe('Change');
    expect(dialog.textContent).toContain('Until Monday 21 December at 09:00');
  });

  it('lists the devices as read after a sign-out, not as an older read that answers later', async () => {
    const phone = { id: 'd2', name: 'Phone', platform: 'android', current: false, lastSeenAt: new Date(NOW).toISOString() };
    const laptop = { id: 'd1', name: 'Laptop', platform: 'linux', current: true, lastSeenAt: new Date(NOW).toISOString() };
    const slow = new Deferred();
    const ipc = new FakeIpc().on('core_devices', [laptop, phone], slow, [laptop]).on('core_revoke_device', null);
    const { dialog } = await prefsOver(ipc);
    const tab = (name: string) => {
      buttonNamed(dialog, name)!.click();
      flushSync();
    };
    tab('Devices');
    await settle(10);
    // Shown again while its list is still being read.
    tab('Accounts');
    tab('Devices');
    buttonNamed(dialog, 'Sign out')!.click();
    flushSync();
    const asked = [...document.querySelectorAll('dialog')].filter((d) => d.open).at(-1)!;
    buttonNamed(asked.querySelector('footer')!, 'Sign out')!.click();
    await settle(10);
    expect(ipc.named('core_revoke_device')).toHaveLength(1);
    slow.resolve([laptop, phone]);
    await settle(10);
    flushSync();
    expect([...dialog.querySelectorAll('.list strong')].map((n) => n.textContent)).toEqual(['Laptop']);
  });

  it('sends the test notification with the table\'s texts and says it was sent', async () => {
    const ipc = new FakeIpc().on('shell_test_notification', null);
    const { dialog } = await prefsOver(ipc);
    buttonNamed(dialog, 'Send a test notification')!.click();
    await settle(10);
    flushSync();
    expect(ipc.named('shell_test_notification').map((c) => c.args)).toEqual([{ label: 'Send a test notification', body: 'Notifications from Talvenor work on this computer.' }]);
    expect(dialog.textContent).toContain('Test notification sent');
  });

  it('keeps each account\'s own tile when the next account\'s tile is changed', async () => {
    const ipc = new FakeIpc().on('core_preferences', corePrefs);
    const { app, context } = appOver(ipc, [account('a1'), account('a2')]);
    app.preferences = await app.bridge.preferences();
    show(PreferencesDialog, { onclose: () => undefined, now: NOW, initialTab: 'accounts' }, context);
    await settle(5);
    const dialog = openDialog()!;
    const letters = [...dialog.querySelectorAll('input[id$=-letters]')] as HTMLInputElement[];
    const colors = [...dialog.querySelectorAll('input[type=color]')] as HTMLInputElement[];
    const edit = (el: HTMLInputElement, value: string) => {
      el.value = value;
      el.dispatchEvent(new Event('change', { bubbles: true }));
      flushSync();
    };
    edit(letters[0], 'zz');
    edit(colors[1], '#ff0000');
    expect(JSON.parse(localStorage.getItem('talvenor.accountAppearance.v1')!)).toEqual({
      a1: { letters: 'ZZ', color: '#123456' },
      a2: { letters: 'G', color: '#ff0000' },
    });
    const resets = [...dialog.querySelectorAll('.editor button')] as HTMLButtonElement[];
    resets[1].click();
    flushSync();
    expect(JSON.parse(localStorage.getItem('talvenor.accountAppearance.v1')!)).toEqual({ a1: { letters: 'ZZ', color: '#123456' } });
  });
});

describe('apps', () => {
  const bot = { id: 'p1', settings: { name: 'Deployer', channels: [], commands: [{ command: '/ship', description: 'Ship it', usageHint: '[env]' }], events: [], socketMode: false }, createdAt: new Date(NOW).toISOString() };

  it('tells a non-administrator only that admins manage apps, without a toast', async () => {
    const ipc = new FakeIpc().on('core_apps', rejection({ code: 'FORBIDDEN', message: 'admins only' })).on('core_browse_channels', { channels: [] });
    const { app } = appOver(ipc);
    const shown = show(AppsSection, { accountId: 'a1', bridge: app.bridge });
    await settle(10);
    flushSync();
    expect(shown.target.textContent?.trim()).toBe('Only admins of the company manage apps.');
    expect(toasts.toasts).toEqual([]);
  });

  it('saves the commands line "/Deploy Start a deploy" as /deploy with that description', async () => {
    const ipc = new FakeIpc().on('core_apps', [bot]).on('core_browse_channels', { channels: [] }).on('core_update_app', bot);
    const { app } = appOver(ipc);
    const shown = show(AppsSection, { accountId: 'a1', bridge: app.bridge });
    await settle(10);
    flushSync();
    buttonNamed(shown.target, 'Edit')!.click();
    flushSync();
    const commands = fieldNamed(shown.target, 'Slash commands') as unknown as HTMLTextAreaElement;
    expect(commands.value).toBe('/ship Ship it');
    type(commands, '/Deploy Start a deploy\n/ship Ship it');
    shown.target.querySelector('li form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle(10);
    expect((ipc.named('core_update_app')[0].args.args as any).settings.commands).toEqual([
      { command: '/deploy', description: 'Start a deploy' },
      { command: '/ship', description: 'Ship it', usageHint: '[env]' },
    ]);
    expect(toasts.toasts.map((t) => t.text)).toEqual(['App saved']);
  });

  it('shows a created app\'s token once and forgets it on "done"', async () => {
    const ipc = new FakeIpc()
      .on('core_apps', [])
      .on('core_browse_channels', { channels: [] })
      .on('core_create_app', { app: { ...bot, settings: { ...bot.settings, name: 'Fresh' } }, token: 'xoxb-secret', signingSecret: 'sig-secret', apiUrl: 'https://api.test' });
    const { app } = appOver(ipc);
    const shown = show(AppsSection, { accountId: 'a1', bridge: app.bridge });
    await settle(10);
    type(fieldNamed(shown.target, 'Name'), ' Fresh ');
    [...shown.target.querySelectorAll('form')].at(-1)!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle(10);
    flushSync();
    expect(ipc.named('core_create_app')[0].args.args).toEqual({ accountId: 'a1', name: 'Fresh' });
    expect([...shown.target.querySelectorAll('input')].map((i) => i.value)).toEqual(expect.arrayContaining(['xoxb-secret', 'sig-secret']));
    expect(toasts.toasts).toEqual([]);
    buttonNamed(shown.target, 'Done')!.click();
    flushSync();
    expect(shown.target.innerHTML).not.toContain('xoxb-secret');
  });

  it('makes one app, and one webhook, of a form sent again while the first is being made', async () => {
    const made = new Deferred();
    const hook = new Deferred();
    const ipc = new FakeIpc()
      .on('core_apps', [])
      .on('core_browse_channels', { channels: [{ id: 'c1', name: 'alerts' }] })
      .on('core_create_app', made)
      .on('core_create_webhook', hook)
      .on('core_webhooks', []);
    const { app } = appOver(ipc);
    const shown = show(AppsSection, { accountId: 'a1', bridge: app.bridge });
    await settle(10);
    change(fieldNamed(shown.target, 'Channel') as unknown as HTMLSelectElement, 'c1');
    await settle(5);
    const forms = [shown.target.querySelector('form.inline')!, [...shown.target.querySelectorAll('form')].at(-1)!];
    type(fieldNamed(forms[0], 'Name'), 'pager');
    type(fieldNamed(forms[1], 'Name'), 'Fresh');
    const send = (form: Element) => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    for (const form of forms) {
      send(form);
      await settle(5);
      send(form);
      await settle(5);
    }
    made.resolve({ app: { id: 'p2', settings: { name: 'Fresh', channels: [], commands: [], events: [], socketMode: false } }, token: 'xoxb-1', signingSecret: 's-1', apiUrl: 'https://api.test' });
    hook.resolve({ webhook: { id: 'w1', channelId: 'c1', name: 'pager' }, slackUrl: 'https://hooks.test/slack/w1', url: 'https://hooks.test/w1' });
    await settle(10);
    expect([ipc.named('core_create_app').length, ipc.named('core_create_webhook').length]).toEqual([1, 1]);
  });

  it('names the channel a new webhook posts to, and lists the hooks of the channel chosen since', async () => {
    const hooks: Record<string, { id: string; channelId: string; name: string }[]> = { c1: [], c2: [{ id: 'w2', channelId: 'c2', name: 'ci' }] };
    const reload = new Deferred();
    const ipc = new FakeIpc()
      .on('core_apps', [])
      .on('core_browse_channels', { channels: [{ id: 'c1', name: 'alerts' }, { id: 'c2', name: 'general' }] })
      .on('core_create_webhook', { webhook: { id: 'w1', channelId: 'c1', name: 'pager' }, slackUrl: 'https://hooks.test/slack/w1', url: 'https://hooks.test/w1' })
      .on('core_webhooks', (a: Record<string, any>) => hooks[a.args.channelId], reload, (a: Record<string, any>) => hooks[a.args.channelId]);
    const { app } = appOver(ipc);
    const shown = show(AppsSection, { accountId: 'a1', bridge: app.bridge });
    await settle(10);
    flushSync();
    const select = shown.target.querySelector('select') as HTMLSelectElement;
    const choose = async (id: string) => {
      change(select, id);
      await settle(10);
      flushSync();
    };
    await choose('c1');
    const form = shown.target.querySelector('form.inline') as HTMLFormElement;
    type(form.querySelector('input')!, 'pager');
    form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle(10);
    flushSync();
    expect(shown.target.querySelector('.once p')?.textContent).toContain('#alerts');
    // The list of the hook's channel is still being read when another channel is chosen.
    await choose('c2');
    hooks.c1 = [{ id: 'w1', channelId: 'c1', name: 'pager' }];
    reload.resolve(hooks.c1);
    await settle(10);
    flushSync();
    expect([...shown.target.querySelectorAll('ul.list .about')].map((e) => e.textContent)).toEqual(['ci']);
    expect(shown.target.querySelector('.once p')?.textContent).toContain('#alerts');
    expect(shown.target.querySelector('.once p')?.textContent).not.toContain('#general');
  });

  it("keeps a created app's token on screen when the account list is read again", async () => {
    const ipc = new FakeIpc()
      .on('core_preferences', { theme: 'light', density: 'comfortable', notifications: [], server: [] })
      .on('core_apps', [])
      .on('core_browse_channels', { channels: [] })
      .on('core_create_app', { app: { ...bot, settings: { ...bot.settings, name: 'Fresh' } }, token: 'xoxb-secret', signingSecret: 'sig-secret', apiUrl: 'https://api.test' });
    const { app, context } = appOver(ipc);
    app.preferences = await app.bridge.preferences();
    const shown = show(PreferencesDialog, { onclose: () => undefined, now: NOW, initialTab: 'apps' }, context);
    await settle(10);
    type(fieldNamed(shown.target, 'Name'), 'Fresh');
    [...shown.target.querySelectorAll('section.apps form')].at(-1)!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle(10);
    flushSync();
    const values = () => [...shown.target.querySelectorAll('section.apps .once input')].map((i) => (i as HTMLInputElement).value);
    expect(values()).toEqual(expect.arrayContaining(['xoxb-secret', 'sig-secret']));
    // A badge change reads the accounts again: the same account arrives as a new record.
    app.accounts = [account('a1', { badge: { unread: true, mentions: 2 } })];
    await settle(10);
    flushSync();
    expect(values()).toEqual(expect.arrayContaining(['xoxb-secret', 'sig-secret']));
  });
});

describe('accessible names', () => {
  it('leaves no control of the switcher, the new dialogs, search and the preferences without a name', async () => {
    const ipc = new FakeIpc()
      .on('core_preferences', { theme: 'light', density: 'comfortable', notifications: [{ accountId: 'a1', enabled: true, workHours: { days: [1], startMinute: 540, endMinute: 1050 } }], server: [{ accountId: 'a1', keywords: [], mailDigest: true }] })
      .on('core_search', { hits: [] })
      .on('core_browse_channels', { channels: [{ id: 'c-lob', name: 'lobby', memberCount: 3, archived: false, private: false, joined: false }] })
      .on('core_apps', []);
    const { app, context } = appOver(ipc);
    app.preferences = await app.bridge.preferences();
    const QuickSwitcher = (await import('../src/app/switcher/QuickSwitcher.svelte')).default;
    const item = { accountId: 'a1', companyName: 'Acme', kind: 'channel', channelId: 'c-gen', label: 'general' };
    show(QuickSwitcher, { open: true, search: async () => [A.switcherItem(item)], onpick: () => undefined, onclose: () => undefined });
    show(SearchView, { now: NOW, query: 'release', scope: 'all' }, context);
    for (const overlay of ['new-channel', 'browse-channels', 'new-conversation'] as const) {
      app.overlay = overlay;
      show(NewConversationDialogs, {}, context);
    }
    for (const tab of ['appearance', 'notifications', 'accounts', 'apps']) show(PreferencesDialog, { onclose: () => undefined, now: NOW, initialTab: tab }, context);
    await settle(20);
    flushSync();
    expect(unnamed(document.body)).toEqual([]);
    const combo = document.querySelector('[role=combobox]')!;
    expect(combo.getAttribute('aria-activedescendant')).toBe(document.querySelector('[role=option][aria-selected=true]')?.id);
  });
});
