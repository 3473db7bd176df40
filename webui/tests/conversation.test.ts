// The sidebar and the conversation on a booted page over a fake core: sections and the saved row,
// resizing, the conversation menu and its rules, and the small rules behind them.

import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import Root from '../src/app/Root.svelte';
import { createApp } from '../src/app/context';
import SectionDialog from '../src/app/sidebar/SectionDialog.svelte';
import * as A from '../src/lib/adapters';
import { conversationQuery, forwardBody, popupAt, REACTION_POPUP, sidebarRows, statusEnd } from '../src/lib/conversation';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { Sizes, hover, key, show, type, unmountAll, unnamed } from './screens.svelte';
import { Deferred, FakeEvents, FakeIpc, rejection, settle } from './support';

let mounted: Record<string, unknown>[] = [];
beforeAll(() => i18n.set('en'));
afterEach(() => {
  for (const m of mounted) unmount(m);
  mounted = [];
  unmountAll();
  localStorage.clear();
});

const item = (channelId: string, label: string) => ({ channelId, kind: 'public', label, badge: { unread: false, mentions: 0 } });
const SIDEBAR = {
  accountId: 'a1',
  companyName: 'Acme',
  sections: [
    { kind: 'unread', items: [] },
    { kind: 'channels', items: [item('c-alg', 'algemeen'), item('c-x', 'we "quote" this')] },
    { kind: 'custom', title: 'Projects', items: [item('c-p', 'launch')] },
    { kind: 'directMessages', items: [] },
  ],
};
const labels: Record<string, string> = { 'c-alg': 'algemeen', 'c-x': 'we "quote" this', 'c-p': 'launch' };
const channel = (a: any) => ({ accountId: 'a1', channelId: a.args.channelId, kind: 'public', label: labels[a.args.channelId], lastSeq: 10, lastReadSeq: 10, canManage: true, memberCount: 3 });
const window10 = (a: any) => ({
  accountId: 'a1',
  channelId: a.args.channelId,
  messages: Array.from({ length: 10 }, (_, i) => ({
    key: `k${i + 1}`,
    channelId: a.args.channelId,
    seq: i + 1,
    id: `i${i + 1}`,
    author: { guest: false, id: 'u2', name: 'Bob', kind: 'user', isMe: false },
    createdAt: new Date(Date.now() - (10 - i) * 60000).toISOString(),
    deleted: false,
    blocks: [{ type: 'paragraph', inlines: [{ type: 'text', text: `message ${i + 1}` }] }],
    cards: [],
    reactions: [],
    pinned: false,
    saved: false,
    mentionsMe: false,
    grouped: i > 0,
    canEdit: false,
    canDelete: false,
    delivery: 'sent',
  })),
  hasMoreBefore: false,
  hasMoreAfter: false,
  historyTrimmed: false,
  lastReadSeq: 10,
});

async function boot(more: (ipc: FakeIpc) => void = () => undefined) {
  const events = new FakeEvents();
  const ipc = new FakeIpc()
    .on('core_preferences', { theme: 'light', density: 'comfortable', notifications: [], server: [] })
    .on('core_accounts', { accounts: [{ id: 'a1', companyName: 'Acme', email: 'alice@acme.test', connection: 'online', badge: { unread: false, mentions: 0 } }] })
    .on('core_sidebar', SIDEBAR)
    .on('core_channel', channel)
    .on('core_channel_info', channel)
    .on('core_messages', window10)
    .on('core_channel_header', { notify: 'all', muted: false })
    .on('core_scheduled', { items: [] });
  more(ipc);
  const app = createApp(ipc, events, () => true);
  const target = document.body.appendChild(document.createElement('div'));
  mounted.push(mount(Root, { target, props: { app } }));
  await settle(40);
  flushSync();
  return { ipc, app: app.state, target, events };
}

const buttonText = (root: ParentNode) => [...root.querySelectorAll('button')].map((b) => b.textContent?.trim() ?? '');
const toasts = () => [...document.querySelectorAll('.toast')].map((t) => t.textContent?.trim() ?? '');
const sidebarItem = (t: HTMLElement, name: string) => [...t.querySelectorAll('nav .item')].find((b) => b.getAttribute('aria-label')?.startsWith(name)) as HTMLElement;

async function openMenu(t: HTMLElement, name: string) {
  const el = sidebarItem(t, name);
  el.focus();
  key(el, 'F10', { shiftKey: true });
  await settle(10);
  flushSync();
  return [...document.querySelectorAll('[role=menuitem]')] as HTMLElement[];
}

// A booted page loads its screens on first use, which takes longer than a test's usual 5 s on a busy machine.
describe('sidebar', { timeout: 30000 }, () => {
  it('keeps the saved row before the first section that is not the unread one, also when a custom section collapses', async () => {
    const { target } = await boot();
    const rows = () => [...target.querySelectorAll('nav .row')].map((r) => r.getAttribute('data-key'));
    expect(rows()).toEqual(['h-unread', 'saved', 'h-channels', 'channels/c-alg', 'channels/c-x', 'h-custom-2', 'custom-2/c-p', 'h-direct']);
    const projects = [...target.querySelectorAll('nav .heading')].find((h) => h.textContent?.includes('Projects')) as HTMLElement;
    projects.click();
    flushSync();
    expect(rows()).toEqual(['h-unread', 'saved', 'h-channels', 'channels/c-alg', 'channels/c-x', 'h-custom-2', 'h-direct']);
    expect(projects.getAttribute('aria-expanded')).toBe('false');
  });

  it('keeps a collapsed section collapsed after a visit to the inbox, where the sidebar is not shown', async () => {
    const { target, app } = await boot((ipc) => ipc.on('core_everything', { items: [] }));
    const projects = () => [...target.querySelectorAll('nav .heading')].find((h) => h.textContent?.includes('Projects')) as HTMLElement;
    projects().click();
    flushSync();
    await app.openAll();
    await settle(10);
    flushSync();
    expect(target.querySelector('nav.list')).toBeNull();
    await app.openAccount('a1');
    await settle(10);
    flushSync();
    expect(projects().getAttribute('aria-expanded')).toBe('false');
    expect(target.querySelector('[data-key="custom-2/c-p"]')).toBeNull();
  });

  it('puts the saved row last when only the unread section exists', () => {
    const only = A.sidebar({ sections: [{ kind: 'unread', items: [] }] }).sections;
    expect(sidebarRows(only, {}, true).map((r) => r.key)).toEqual(['h-unread', 'saved']);
  });

  it('stops the resize handle at 320 px however long ArrowRight is held', async () => {
    const { target, ipc } = await boot();
    const handle = target.querySelector('[role=separator][aria-orientation=vertical]') as HTMLElement;
    for (let i = 0; i < 10; i++) {
      key(handle, 'ArrowRight');
      await settle(3);
      flushSync();
    }
    expect(handle.getAttribute('aria-valuenow')).toBe('320');
    expect(document.documentElement.style.getPropertyValue('--talvenor-sidebar-width')).toBe('320px');
    expect(ipc.named('core_set_preferences').length).toBeGreaterThan(0);
  });

  it('opens the conversation menu by Shift+F10 with focus inside, and Escape gives focus back to the item', async () => {
    const { target } = await boot();
    const items = await openMenu(target, 'launch');
    expect(items.map((i) => i.textContent?.trim())).toContain('Search in conversation');
    expect(document.activeElement?.getAttribute('role')).toBe('menuitem');
    key(document.activeElement!, 'Escape');
    expect(document.activeElement).toBe(sidebarItem(target, 'launch'));
  });

  it('names every control of the booted page, its sidebar, conversation, rows and composer', async () => {
    const { target } = await boot();
    sidebarItem(target, 'algemeen').click();
    await settle(40);
    flushSync();
    expect(target.querySelectorAll('[role=log] article').length).toBeGreaterThan(0);
    expect(unnamed(document.body)).toEqual([]);
  });

  it('offers neither archive nor leave for the general channel "algemeen"', async () => {
    const { target } = await boot();
    const general = (await openMenu(target, 'algemeen')).map((i) => i.textContent?.trim());
    expect(general).not.toContain('Archive channel');
    expect(general).not.toContain('Leave');
    key(document.activeElement!, 'Escape');
    const other = (await openMenu(target, 'launch')).map((i) => i.textContent?.trim());
    expect(other).toEqual(expect.arrayContaining(['Archive channel', 'Leave']));
  });

  it("opens a conversation's details from its menu on the chosen tab, without opening the conversation", async () => {
    const { target, ipc, app } = await boot((ipc) => ipc.on('core_channel_members', { members: [{ user: { guest: false, id: 'u2', name: 'Bob', kind: 'user', isMe: false }, role: 'member' }] }));
    const before = app.channel?.id;
    const items = await openMenu(target, 'launch');
    expect(items.map((i) => i.textContent?.trim())).toEqual(expect.arrayContaining(['Channel details', 'Members', 'Pinned']));
    items.find((i) => i.textContent?.trim() === 'Members')!.click();
    await settle(10);
    flushSync();
    const dialog = document.querySelector('dialog[open]') as HTMLElement;
    expect(dialog.querySelector('[role=tab][aria-selected=true]')?.textContent?.trim()).toBe('Members');
    expect(ipc.named('core_channel_members').map((c) => (c.args as any).args.channelId)).toEqual(['c-p']);
    expect(app.channel?.id).toBe(before);
    key(dialog, 'Escape');
    flushSync();
    expect(document.querySelector('dialog[open]')).toBeNull();
  });

  it('opens a direct conversation with a member chosen in the details dialog, only while its account is still the current one', async () => {
    const later = new Deferred<string>();
    const { target, app, ipc } = await boot((ipc) =>
      ipc
        .on('core_accounts', { accounts: ['a1', 'a2'].map((id) => ({ id, companyName: id, email: `${id}@acme.test`, connection: 'online', badge: { unread: false, mentions: 0 } })) })
        .on('core_channel_members', { members: [{ user: { guest: false, id: 'u2', name: 'Bob', kind: 'user', isMe: false }, role: 'member' }] })
        .on('core_open_conversation', 'c-x', later),
    );
    const messageBob = async () => {
      const items = await openMenu(target, 'launch');
      items.find((i) => i.textContent?.trim() === 'Members')!.click();
      await settle(10);
      flushSync();
      ([...document.querySelectorAll('dialog[open] button.person')].find((b) => b.textContent?.includes('Bob')) as HTMLElement).click();
    };
    await messageBob();
    await settle(20);
    flushSync();
    expect(ipc.named('core_open_conversation').map((c) => (c.args as any).args.people)).toEqual([['u2']]);
    expect(app.route).toEqual({ kind: 'channel', accountId: 'a1', channelId: 'c-x' });
    // Another account is opened before the conversation's answer comes: it stays the one shown.
    await messageBob();
    await app.openAccount('a2');
    later.resolve('c-p');
    await settle(20);
    expect([app.accountId, app.route.kind === 'channel' ? app.route.accountId : null]).toEqual(['a2', 'a2']);
  });

  it('sets the status of the account it was opened for, also when another account is opened behind the dialog', async () => {
    const { target, app, ipc } = await boot((ipc) =>
      ipc
        .on('core_accounts', {
          accounts: ['a1', 'a2'].map((id) => ({ id, companyName: id, email: `${id}@acme.test`, connection: 'online', badge: { unread: false, mentions: 0 }, ...(id === 'a2' ? { status: { text: 'On holiday', emoji: '🌴' } } : {}) })),
        })
        .on('core_set_status', null),
    );
    (target.querySelector('button.status') as HTMLElement).click();
    flushSync();
    const dialog = document.querySelector('dialog[open]') as HTMLElement;
    const text = dialog.querySelectorAll('input')[1] as HTMLInputElement;
    type(text, 'At the dentist');
    // A notification opens a conversation of the other account while the dialog is open.
    await app.openAccount('a2');
    await settle(10);
    flushSync();
    expect(buttonText(dialog)).not.toContain('Clear status');
    dialog.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle(10);
    expect(ipc.named('core_set_status').map((c) => [(c.args as any).args.accountId, (c.args as any).args.text])).toEqual([['a1', 'At the dentist']]);
  });

  it("shows the planned row of the account whose conversation is opened, not the one before's", async () => {
    const planned = (id: string) => (id === 'a1' ? [{ key: 'k1', channelId: 'c-alg', label: 'algemeen', preview: 'later', sendAt: new Date(Date.now() + 3600000).toISOString() }] : []);
    const { target, app } = await boot((ipc) =>
      ipc
        .on('core_accounts', { accounts: ['a1', 'a2'].map((id) => ({ id, companyName: id, email: `${id}@acme.test`, connection: 'online', badge: { unread: false, mentions: 0 } })) })
        .on('core_scheduled', (a: any) => ({ items: planned(a.args.accountId) })),
    );
    expect(target.querySelector('.planned .count')?.textContent).toBe('1');
    // A notification, the quick switcher or a search hit opens a conversation of the other account.
    await app.openChannel('a2', 'c-x');
    await settle(10);
    flushSync();
    expect(app.accountId).toBe('a2');
    expect(target.querySelector('.planned')).toBeNull();
  });

  it('jumps to a pinned message and moves on after leaving, from the details dialog that closes first', async () => {
    const pin = { ...window10({ args: { channelId: 'c-p' } }).messages[3], channelId: 'c-p' };
    const { target, app, ipc } = await boot((ipc) => ipc.on('core_pins', { messages: [pin] }).on('core_leave_channel', null));
    const details = async (tab: string) => {
      const items = await openMenu(target, 'launch');
      items.find((i) => i.textContent?.trim() === tab)!.click();
      await settle(10);
      flushSync();
      return document.querySelector('dialog[open]') as HTMLElement;
    };
    (await details('Pinned')).querySelector<HTMLElement>('button.pin')!.click();
    await settle(20);
    flushSync();
    expect(app.route).toEqual({ kind: 'channel', accountId: 'a1', channelId: 'c-p' });
    expect(app.focusSeq).toBe(4);
    const dialog = await details('Channel details');
    [...dialog.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Leave')!.click();
    flushSync();
    const confirm = [...document.querySelectorAll('dialog[open]')].at(-1)!;
    [...confirm.querySelectorAll('button')].filter((b) => b.textContent?.trim() === 'Leave').at(-1)!.click();
    await settle(30);
    flushSync();
    expect(ipc.named('core_leave_channel')).toHaveLength(1);
    expect(app.route).toEqual({ kind: 'channel', accountId: 'a1', channelId: 'c-alg' });
  });

  it.each([
    ['a channel of the company', {}, {}, true],
    ['a guest project', { guestProject: 'gp1' }, {}, false],
    ['a guest account', {}, { guest: true }, false],
  ])('offers Drive, meetings and planning in the header of %s only outside guest viewing', async (_what, ch, acc, offered) => {
    const { target } = await boot((ipc) =>
      ipc
        .on('core_accounts', { accounts: [{ id: 'a1', companyName: 'Acme', email: 'alice@acme.test', connection: 'online', badge: { unread: false, mentions: 0 }, fileSharing: { type: 'ownDrive' }, ...acc }] })
        .on('core_channel', (a: any) => ({ ...channel(a), ...ch })),
    );
    const tools = [...target.querySelectorAll('.conversation header .tools button')].map((b) => b.getAttribute('aria-label') ?? '');
    expect(['Share from Drive', 'Plan a meeting', 'Start a meeting'].map((name) => tools.some((t) => t.startsWith(name)))).toEqual([offered, offered, offered]);
  });

  it('shows how far an upload is and how many messages an export wrote, each gone with its answer', async () => {
    const upload = new Deferred();
    const exported = new Deferred();
    const { target, events, ipc } = await boot((ipc) =>
      ipc
        .on('core_accounts', { accounts: [{ id: 'a1', companyName: 'Acme', email: 'alice@acme.test', connection: 'online', badge: { unread: false, mentions: 0 }, fileSharing: { type: 'serverUpload' } }] })
        .on('core_upload_data', upload)
        .on('core_send', null)
        .on('core_export_channel', exported),
    );
    const progress = (kind: string, done: number, total?: number) =>
      events.emit('core://event', { type: 'transferProgress', accountId: 'a1', channelId: 'c-alg', kind, done, ...(total === undefined ? {} : { total }) });
    const chooser = target.querySelector('input.chooser') as HTMLInputElement;
    const file = { name: 'plan.pdf', type: 'application/pdf', size: 16, arrayBuffer: async () => new ArrayBuffer(16) };
    Object.defineProperty(chooser, 'files', { value: [file], configurable: true });
    chooser.dispatchEvent(new Event('change', { bubbles: true }));
    await settle(10);
    const bar = () => target.querySelector('.upload [role=progressbar]');
    expect(bar()).toBeNull();
    expect(ipc.named('core_upload_data').length).toBe(1);
    progress('upload', 1000000, 8000000);
    progress('upload', 2500000, 8000000);
    progress('upload', 8000000, 8000000);
    flushSync();
    expect([bar()?.getAttribute('aria-valuenow'), bar()?.getAttribute('aria-valuemax'), bar()?.textContent?.trim()]).toEqual(['8000000', '8000000', 'plan.pdf · 8.0 MB / 8.0 MB']);
    upload.resolve({ drive: 'd', nodeId: 'n', version: 'v', name: 'plan.pdf', size: 16, mime: 'application/pdf' });
    await settle(10);
    flushSync();
    expect(bar()).toBeNull();

    const items = await openMenu(target, 'algemeen');
    items.find((i) => i.textContent?.includes('Export conversation'))!.click();
    await settle(10);
    for (const done of [200, 450, 1200]) progress('export', done);
    flushSync();
    const note = () => [...document.querySelectorAll('[role=status], [role=alert], .toast')].map((t) => t.textContent ?? '').join(' ');
    expect(note()).toContain('Exporting conversation… 1,200');
    exported.resolve(true);
    await settle(10);
    flushSync();
    expect(note()).not.toContain('Exporting');
    expect(note()).toContain('Export saved');
  });

  it('searches in a conversation without the double quotes of its name', async () => {
    const { target, app } = await boot();
    const items = await openMenu(target, 'we "quote" this');
    items.find((i) => i.textContent?.includes('Search in conversation'))!.click();
    expect(app.route).toEqual({ kind: 'search', accountId: 'a1', query: 'in:"we quote this" ' });
    expect(conversationQuery('"')).toBe('in:"" ');
  });

  it('stops the open timeline marking the conversation read after "Mark unread" from the menu', async () => {
    const { target, app, ipc } = await boot();
    expect(app.isChannelRoute('a1', 'c-alg')).toBe(true);
    const items = await openMenu(target, 'algemeen');
    items.find((i) => i.textContent?.includes('Mark unread'))!.click();
    await settle(10);
    expect(ipc.named('core_mark_unread').map((c) => c.args.args)).toEqual([{ accountId: 'a1', channelId: 'c-alg', seq: 10 }]);
    expect([app.holdRead, app.dividerSeq]).toEqual([true, 9]);
    const before = ipc.named('core_mark_read').length;
    await app.markRead();
    expect(ipc.named('core_mark_read').length).toBe(before);
  });

  it('keeps the conversation out of sight behind the inbox and shows that same one again on the way back', async () => {
    const { target, app } = await boot((ipc) => ipc.on('core_everything', { items: [] }));
    const shown = target.querySelector('.conversation');
    await app.openAll();
    await settle(10);
    flushSync();
    const slot = target.querySelector('.conversation-slot') as HTMLElement;
    expect([target.querySelector('.conversation') === shown, slot.classList.contains('kept'), slot.inert, !!target.querySelector('nav.list')]).toEqual([true, true, true, false]);
    await app.openAccount('a1');
    await settle(10);
    flushSync();
    expect([target.querySelector('.conversation') === shown, slot.classList.contains('kept'), slot.inert, target.querySelectorAll('.timeline article.message').length]).toEqual([true, false, false, 10]);
  });

  it('keeps the reaction picker open when a fresh record of the open channel arrives', async () => {
    const { target, app, ipc } = await boot();
    for (const r of target.querySelectorAll('.timeline article.message')) hover(r);
    const add = target.querySelector(".timeline button[aria-label='Add reaction']") as HTMLElement;
    add.click();
    flushSync();
    expect(document.querySelector('.picker')).not.toBeNull();
    await settle(20);
    flushSync();
    expect(document.querySelector('.picker')).not.toBeNull();
    const before = app.channel;
    const asked = ipc.named('core_channel').length;
    app.apply({ kind: 'channel', data: { accountId: 'a1', channelId: 'c-alg' } } as any);
    await settle(20);
    flushSync();
    expect(ipc.named('core_channel').length).toBe(asked + 1);
    expect(app.channel).not.toBe(before);
    expect(document.querySelector('.picker')).not.toBeNull();
  });

  // Opens the popup of a tool of "message 10" as the keyboard does and moves focus into it: the
  // element found by `inside` (or chosen among them by `pick`), with the row told focus left it.
  async function focusInToolPopup(target: HTMLElement, label: string, inside: string, pick?: (e: Element) => boolean) {
    const { row } = await pressRowTool(target, label);
    const field = (pick ? [...document.querySelectorAll(inside)].find(pick) : document.querySelector(inside)) as HTMLElement;
    field.focus();
    row.dispatchEvent(new FocusEvent('focusout', { relatedTarget: field }));
    return { row, field };
  }

  it.each([
    ['Save for later', '[role=menu] [role=menuitem]', false],
    ['Add reaction', '.picker input[type=search]', true],
    ['Save for later', '[role=menu] [role=menuitem]', true],
  ])('gives focus back to the %s tool when its popup (%s) is closed by Escape, the pointer gone from the row: %s', async (label, inside, left) => {
    const { target } = await boot();
    const { row } = await focusInToolPopup(target, label, inside);
    if (left) row.dispatchEvent(new Event('pointerleave'));
    flushSync();
    key(document.activeElement!, 'Escape');
    flushSync();
    expect(document.activeElement?.getAttribute('aria-label')).toBe(label);
    expect(row.contains(document.activeElement)).toBe(true);
  });

  it('gives focus back to the Add reaction tool when an emoji is picked by Enter', async () => {
    const { target, ipc } = await boot((ipc) => ipc.on('core_react', null));
    const { row, field: search } = await focusInToolPopup(target, 'Add reaction', '.picker input[type=search]');
    row.dispatchEvent(new Event('pointerleave'));
    flushSync();
    key(search, 'Enter');
    await settle(5);
    flushSync();
    expect(ipc.named('core_react').map((c) => (c.args as any).args.emoji)).toEqual(['👍']);
    expect(document.querySelector('.picker')).toBeNull();
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Add reaction');
  });

  it.each([
    ['Save for later', 'Save without reminder', 'core_save'],
    ['More actions', 'Copy text', 'core_message_source'],
  ])('gives focus back to the %s tool when "%s" is chosen from its menu by the keyboard', async (label, choice, command) => {
    const { target, ipc } = await boot((ipc) => ipc.on('core_save', null).on('core_message_source', 'message 10'));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async () => undefined }, configurable: true });
    const { row, field: item } = await focusInToolPopup(target, label, '[role=menu] [role=menuitem]', (b) => !!b.textContent?.includes(choice));
    row.dispatchEvent(new Event('pointerleave'));
    flushSync();
    // Enter on a menu item is a click without a pointer.
    item.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
    await settle(5);
    flushSync();
    expect(ipc.named(command)).toHaveLength(1);
    expect(document.querySelector('[role=menu]')).toBeNull();
    expect(document.activeElement?.getAttribute('aria-label')).toBe(label);
  });

  it.each([
    ['More actions', 'Forward'],
    ['Delete', ''],
  ])('gives focus back to the %s tool when the dialog it opened is closed by Escape, the pointer gone from the row', async (label, choice) => {
    const deletable = (a: any) => ({ ...window10(a), messages: window10(a).messages.map((m: any) => ({ ...m, canDelete: true })) });
    const { target } = await boot((ipc) => ipc.on('core_messages', deletable).on('core_quick_switch', { items: [] }));
    const { row } = await pressRowTool(target, label);
    if (choice) {
      const item = [...document.querySelectorAll('[role=menu] [role=menuitem]')].find((b) => b.textContent?.includes(choice)) as HTMLElement;
      item.focus();
      item.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
      await settle(5);
      flushSync();
    }
    const dialog = [...document.querySelectorAll('dialog')].find((d) => d.open) as HTMLElement;
    expect(dialog.contains(document.activeElement) || document.activeElement === dialog).toBe(true);
    row.dispatchEvent(new Event('pointerleave'));
    row.dispatchEvent(new FocusEvent('focusout', { relatedTarget: document.activeElement }));
    flushSync();
    key(document.activeElement!, 'Escape');
    await settle(5);
    flushSync();
    expect([...document.querySelectorAll('dialog')].some((d) => d.open)).toBe(false);
    expect(document.activeElement?.getAttribute('aria-label')).toBe(label);
  });

  it('saves the message with the reminder chosen from the save menu, which closes first', async () => {
    const { target, ipc } = await boot();
    ipc.on('core_save', null);
    const rows = [...target.querySelectorAll('.timeline article.message')] as HTMLElement[];
    const row = rows.find((r) => r.textContent?.includes('message 10'))!;
    hover(row);
    (row.querySelector("button[aria-label='Save for later']") as HTMLElement).click();
    flushSync();
    const before = Date.now();
    const items = [...document.querySelectorAll('[role=menu] [role=menuitem]')] as HTMLElement[];
    items.find((i) => i.textContent?.includes('Remind me at'))!.click();
    await settle(10);
    const [call] = ipc.named('core_save').map((c) => (c.args as any).args);
    expect(call).toMatchObject({ accountId: 'a1', channelId: 'c-alg', seq: 10 });
    expect(Math.abs(Date.parse(call.remindAt) - (before + 3600000))).toBeLessThan(60000);
    expect(document.querySelector('[role=menu]')).toBeNull();
  });

  it("asks for a chosen channel's membership beside its window, and shows a header only its own channel's settings", async () => {
    const headers: Record<string, Deferred> = {};
    const launch = new Deferred();
    const { target, ipc } = await boot((ipc) =>
      ipc
        .on('core_messages', (a: any) => (a.args.channelId === 'c-p' ? launch.promise : window10(a)))
        .on('core_channel_header', (a: any) => (headers[a.args.channelId] = new Deferred()).promise),
    );
    const notify = () => target.querySelector('header .notify')?.textContent?.trim() ?? null;
    headers['c-alg'].resolve({ notify: 'all', muted: false });
    await settle(10);
    flushSync();
    expect(notify()).toBe('All messages');
    sidebarItem(target, 'launch').click();
    await settle(10);
    flushSync();
    // Asked before the window is in; the answer, in first, is not shown on the channel still open.
    expect(ipc.named('core_channel_header').map((c) => c.args.args)).toContainEqual({ accountId: 'a1', channelId: 'c-p' });
    headers['c-p'].resolve({ notify: 'mentions', muted: false });
    await settle(10);
    flushSync();
    expect([target.querySelector('header h1')?.textContent, notify()]).toEqual(['algemeen', null]);
    launch.resolve(window10({ args: { channelId: 'c-p' } }));
    await settle(20);
    flushSync();
    expect([target.querySelector('header h1')?.textContent, notify()]).toEqual(['launch', 'Mentions only']);
  });

  it('keeps a name and topic being typed in the details when a fresh record of the channel arrives, and shows a changed one', async () => {
    let topic = '';
    const { target, app } = await boot((ipc) => ipc.on('core_channel', (a: any) => ({ ...channel(a), topic })));
    (target.querySelector("button[aria-label='Conversation details']") as HTMLElement).click();
    await settle(10);
    flushSync();
    const field = (label: string) =>
      [...target.querySelectorAll('.details label')].find((l) => l.textContent?.trim().startsWith(label))!.closest('.field, div')!.querySelector('input') as HTMLInputElement;
    type(field('Topic'), 'Launch on Monday');
    type(field('Name'), 'launch-2');
    const fresh = async () => {
      app.apply({ kind: 'channel', data: { accountId: 'a1', channelId: 'c-alg' } } as any);
      await settle(20);
      flushSync();
    };
    await fresh();
    expect([field('Name').value, field('Topic').value]).toEqual(['launch-2', 'Launch on Monday']);
    topic = 'Set by someone else';
    await fresh();
    expect([field('Name').value, field('Topic').value]).toEqual(['launch-2', 'Set by someone else']);
  });

  it('reports a rename the service made as made, also when reading the record again fails', async () => {
    const { target, ipc } = await boot((ipc) => ipc.on('core_update_channel', null));
    (target.querySelector("button[aria-label='Conversation details']") as HTMLElement).click();
    await settle(10);
    flushSync();
    ipc.on('core_channel', rejection({ code: 'NETWORK', message: 'network: connection reset' }));
    const name = [...target.querySelectorAll('.details label')].find((l) => l.textContent?.trim().startsWith('Name'))!.closest('.field, div')!.querySelector('input') as HTMLInputElement;
    type(name, 'launch-2');
    (name.closest('form') as HTMLFormElement).requestSubmit();
    await settle(20);
    flushSync();
    expect(ipc.named('core_update_channel').length).toBe(1);
    expect(toasts().filter((t) => t.includes('Something went wrong'))).toEqual([]);
    expect(target.querySelector('.details .error')).toBeNull();
  });

  it('keeps the open mention suggestions when a fresh record of the open channel arrives', async () => {
    const { target, app, ipc } = await boot();
    ipc.on('core_complete', { items: [{ label: 'Bob', insert: '<@u2>', target: { type: 'user', id: 'u2' } }] });
    const area = target.querySelector('.composer textarea') as HTMLTextAreaElement;
    area.focus();
    type(area, '@Bo');
    await settle(20);
    flushSync();
    expect(document.querySelector('.composer [role=option]')?.textContent).toContain('Bob');
    app.apply({ kind: 'channel', data: { accountId: 'a1', channelId: 'c-alg' } } as any);
    await settle(20);
    flushSync();
    expect(document.querySelector('.composer [role=option]')?.textContent).toContain('Bob');
  });
});

describe('conversation header', { timeout: 30000 }, () => {
  it('opens and closes the pins and members tabs of the details from its buttons', async () => {
    const pinned = (a: any) => ({ ...channel(a), pinnedCount: 2 });
    const { target } = await boot((ipc) => ipc.on('core_channel', pinned).on('core_channel_info', pinned).on('core_pins', { messages: [] }).on('core_channel_members', { members: [] }));
    const tools = () => [...target.querySelectorAll('.conversation header .tools button')].map((b) => b.textContent?.trim() || b.getAttribute('aria-label'));
    expect(tools().slice(0, 2)).toEqual(['2 pinned messages', '3 members']);
    const button = (text: string) => [...target.querySelectorAll('.conversation header .tools button')].find((b) => b.textContent?.includes(text)) as HTMLElement;
    const tab = () => target.querySelector('aside.details [role=tab][aria-selected=true]')?.textContent?.trim() ?? null;
    button('pinned').click();
    await settle(20);
    flushSync();
    expect(tab()).toBe('Pinned');
    expect(button('pinned').getAttribute('aria-pressed')).toBe('true');
    button('members').click();
    await settle(20);
    flushSync();
    expect(tab()).toBe('Members');
    button('members').click();
    await settle(20);
    flushSync();
    expect(target.querySelector('aside.details')).toBeNull();
  });

  it('brings the details up in place of a thread opened over them, and shows them pressed only while on screen', async () => {
    const { target, app } = await boot((ipc) => ipc.on('core_thread', (a: any) => ({ root: window10(a).messages[2], replies: [] })).on('core_channel_members', { members: [] }));
    const details = () => target.querySelector('.conversation header button[aria-label="Conversation details"]') as HTMLElement;
    const members = () => [...target.querySelectorAll('.conversation header .tools button')].find((b) => b.textContent?.includes('members')) as HTMLElement;
    for (const [button, tab] of [[details, 'About'], [members, 'Members']] as const) {
      button().click();
      await settle(20);
      flushSync();
      void app.openThread(app.messages[2]);
      await settle(20);
      flushSync();
      expect(target.querySelector('aside.thread')).not.toBeNull();
      expect(button().getAttribute('aria-pressed')).toBe('false');
      button().click();
      await settle(20);
      flushSync();
      expect(target.querySelector('aside.thread')).toBeNull();
      expect(target.querySelector('aside.details [role=tab][aria-selected=true]')?.textContent?.trim()).toBe(tab);
      expect(button().getAttribute('aria-pressed')).toBe('true');
      button().click();
      await settle(20);
      flushSync();
      expect(target.querySelector('aside.details')).toBeNull();
    }
  });
});

// Presses the tool `label` of "message 10" as the keyboard does, the pointer over its row.
async function pressRowTool(target: HTMLElement, label: string) {
  const row = [...target.querySelectorAll('.timeline article.message')].find((r) => r.textContent?.includes('message 10')) as HTMLElement;
  hover(row);
  const tool = row.querySelector(`.tools button[aria-label='${label}']`) as HTMLElement;
  tool.focus();
  tool.click();
  flushSync();
  await settle(5);
  return { row };
}

// A channel of 120 messages read through seq 100, for the jumps to its first unread.
const unreadFrom101 = (a: any) => ({ ...channel(a), lastSeq: 120, lastReadSeq: 100 });
const readTo100 = (a: any) => {
  const w = window10(a);
  w.messages = Array.from({ length: 120 }, (_, i) => ({ ...w.messages[0], key: `k${i + 1}`, seq: i + 1, id: `i${i + 1}`, grouped: i > 0 }));
  return { ...w, lastReadSeq: 100 };
};

describe('meeting button', { timeout: 30000 }, () => {
  it('starts one meeting when pressed again while the first is being started', async () => {
    const started = new Deferred();
    const { target, ipc } = await boot((ipc) => ipc.on('core_start_call', started));
    const meet = () => [...target.querySelectorAll('.conversation header button')].find((b) => b.getAttribute('aria-label')?.startsWith('Start a meeting')) as HTMLElement;
    meet().click();
    await settle(5);
    meet().click();
    await settle(5);
    expect(ipc.named('core_start_call')).toHaveLength(1);
    started.resolve({ accountId: 'a1', channelId: 'c-alg', callId: 'k1', url: 'https://meet.test/k1', moderatorUrl: 'https://meet.test/k1?mod', ringing: false });
    await settle(20);
    meet().click();
    await settle(5);
    expect(ipc.named('core_start_call')).toHaveLength(2);
  });
});

describe('meeting planner', { timeout: 30000 }, () => {
  it("asks for the day's busy times once while the conversation's record is read again beneath it", async () => {
    const { target, events, ipc } = await boot((ipc) => ipc.on('core_free_busy', { people: [] }));
    (target.querySelector('.conversation header button[aria-label="Plan a meeting"]') as HTMLElement).click();
    await settle(20);
    flushSync();
    expect(ipc.named('core_free_busy')).toHaveLength(1);
    for (let i = 0; i < 3; i++) {
      events.emit('core://event', { type: 'channelChanged', accountId: 'a1', channelId: 'c-alg' });
      await settle(20);
      flushSync();
    }
    expect(ipc.named('core_channel').length).toBeGreaterThan(1);
    expect(ipc.named('core_free_busy')).toHaveLength(1);
  });
});

describe('details panel', { timeout: 30000 }, () => {
  it("asks for the members and pins once while the channel's record is read again unchanged, and again when their counts change", async () => {
    let counts = { memberCount: 3, pinnedCount: 1 };
    const { target, events, ipc } = await boot((ipc) =>
      ipc.on('core_channel', (a: any) => ({ ...channel(a), ...counts })).on('core_channel_members', { members: [] }).on('core_pins', { messages: [] }),
    );
    (target.querySelector('.conversation header button[aria-pressed]') as HTMLElement).click();
    await settle(20);
    flushSync();
    expect(target.querySelector('aside.details [role=tab][aria-selected=true]')?.textContent?.trim()).toBe('Pinned');
    const asked = () => [ipc.named('core_channel_members').length, ipc.named('core_pins').length];
    expect(asked()).toEqual([1, 1]);
    const refresh = async () => {
      events.emit('core://event', { type: 'channelChanged', accountId: 'a1', channelId: 'c-alg' });
      await settle(20);
      flushSync();
    };
    await refresh();
    await refresh();
    expect(asked()).toEqual([1, 1]);
    counts = { memberCount: 4, pinnedCount: 2 };
    await refresh();
    expect(asked()).toEqual([2, 2]);
  });
});

describe('delete confirmation', { timeout: 30000 }, () => {
  it('closes when another conversation opens beneath it, so nothing is deleted through the new one', async () => {
    const deletable = (a: any) => ({ ...window10(a), messages: window10(a).messages.map((m: any) => ({ ...m, canDelete: true })) });
    const { target, app, ipc } = await boot((i) => i.on('core_messages', deletable).on('core_delete', null));
    const row = target.querySelector('.timeline article.message') as HTMLElement;
    row.dispatchEvent(new PointerEvent('pointerenter'));
    flushSync();
    (row.querySelector('button[aria-label="Delete"]') as HTMLElement).click();
    flushSync();
    const question = () => [...document.querySelectorAll('dialog')].find((d) => d.open && d.textContent?.includes('Delete message?'));
    expect(question()).toBeTruthy();
    await app.openChannel('a1', 'c-p');
    await settle(20);
    flushSync();
    expect(question()).toBeUndefined();
    expect(ipc.named('core_delete')).toEqual([]);
  });
});

describe('side panels', { timeout: 30000 }, () => {
  it('leaves the focus in the composer when the details or the thread close from within', async () => {
    const { target, app } = await boot();
    const composer = () => target.querySelector('.conversation .composer textarea');
    (target.querySelector('.conversation header button[aria-label="Conversation details"]') as HTMLElement).click();
    await settle(20);
    flushSync();
    const closeDetails = target.querySelector('aside.details button[aria-label="Close details"]') as HTMLElement;
    closeDetails.focus();
    closeDetails.click();
    await settle(10);
    flushSync();
    expect(target.querySelector('aside.details')).toBeNull();
    expect(document.activeElement).toBe(composer());

    void app.openThread(app.messages[2]);
    await settle(20);
    flushSync();
    const closeThread = target.querySelector('aside.thread button[aria-label="Close thread"]') as HTMLElement;
    closeThread.focus();
    key(closeThread, 'Escape');
    await settle(10);
    flushSync();
    expect(target.querySelector('aside.thread')).toBeNull();
    expect(document.activeElement).toBe(composer());
  });
});

describe('jumping to the first unread', { timeout: 30000 }, () => {
  it('brings the first unread message back each time the pill is pressed, also after scrolling away from it', async () => {
    const sizes = new Sizes();
    try {
      const { target } = await boot((ipc) => ipc.on('core_channel', unreadFrom101).on('core_messages', readTo100));
      const scroller = target.querySelector('.timeline [role=log]') as HTMLElement;
      sizes.report(scroller, 300);
      await settle(10);
      flushSync();
      const pill = () => [...target.querySelectorAll('.timeline .pill button')].find((b) => b.textContent?.includes('Jump to first unread')) as HTMLElement | undefined;
      const end = scroller.scrollTop;
      pill()!.click();
      await settle(10);
      flushSync();
      const atUnread = scroller.scrollTop;
      expect(atUnread).toBeLessThan(end);
      scroller.dispatchEvent(new Event('wheel', { bubbles: true }));
      scroller.scrollTop = 100000;
      scroller.dispatchEvent(new Event('scroll'));
      await settle(10);
      flushSync();
      pill()!.click();
      await settle(10);
      flushSync();
      expect(scroller.scrollTop).toBe(atUnread);
    } finally {
      sizes.stop();
    }
  });
});

describe('jumping to the first unread after a thread reply was read', { timeout: 30000 }, () => {
  it('draws the divider and jumps to the next message when the read position is a reply', async () => {
    const sizes = new Sizes();
    try {
      // Seq 101 is a reply in a thread: the timeline holds 1 to 100 and 102 to 121.
      const withReply = (a: any) => {
        const w = readTo100(a);
        w.messages = w.messages.map((m: any) => (m.seq > 100 ? { ...m, seq: m.seq + 1, key: `k${m.seq + 1}`, id: `i${m.seq + 1}` } : m));
        return { ...w, lastReadSeq: 101 };
      };
      const { target, app } = await boot((ipc) => ipc.on('core_channel', (a: any) => ({ ...unreadFrom101(a), lastSeq: 121, lastReadSeq: 101 })).on('core_messages', withReply));
      const scroller = target.querySelector('.timeline [role=log]') as HTMLElement;
      sizes.report(scroller, 300);
      await settle(10);
      flushSync();
      const end = scroller.scrollTop;
      ([...target.querySelectorAll('.timeline .pill button')].find((b) => b.textContent?.includes('Jump to first unread')) as HTMLElement).click();
      await settle(10);
      flushSync();
      expect(app.focusSeq).toBe(102);
      expect(scroller.scrollTop).toBeLessThan(end);
    } finally {
      sizes.stop();
    }
  });
});

describe('reading a conversation', { timeout: 30000 }, () => {
  it('leaves the reader where they scrolled after a jump when new pictures reload the window', async () => {
    const sizes = new Sizes();
    try {
      const { target, events } = await boot((ipc) => ipc.on('core_channel', unreadFrom101).on('core_messages', readTo100));
      const scroller = target.querySelector('.timeline [role=log]') as HTMLElement;
      sizes.report(scroller, 300);
      await settle(10);
      flushSync();
      ([...target.querySelectorAll('.timeline .pill button')].find((b) => b.textContent?.includes('Jump to first unread')) as HTMLElement).click();
      await settle(10);
      flushSync();
      scroller.dispatchEvent(new Event('wheel', { bubbles: true }));
      scroller.scrollTop = 1500;
      scroller.dispatchEvent(new Event('scroll'));
      await settle(10);
      flushSync();
      events.emit('core://event', { type: 'imagesChanged', accountId: 'a1' });
      await settle(20);
      flushSync();
      expect(scroller.scrollTop).toBe(1500);
    } finally {
      sizes.stop();
    }
  });
});

describe('conversation notifications', { timeout: 30000 }, () => {
  it("keeps a mute made from the sidebar's menu when the header's menu then changes the level", async () => {
    let stored: Record<string, unknown> = { notify: 'all', muted: false };
    const { target, ipc } = await boot((ipc) =>
      ipc.on('core_channel_header', () => stored).on('core_set_membership', (a: any) => void (stored = a.args.settings)),
    );
    const items = await openMenu(target, 'algemeen');
    items.find((i) => i.textContent?.trim() === 'Mute')!.click();
    await settle(20);
    flushSync();
    (target.querySelector('header .notify') as HTMLElement).click();
    flushSync();
    ([...target.querySelectorAll('header [role=menuitem]')].find((b) => b.textContent?.includes('Mentions only')) as HTMLElement).click();
    await settle(20);
    flushSync();
    expect(ipc.named('core_set_membership').map((c) => (c.args.args as any).settings)).toEqual([
      { notify: 'all', muted: true, hidden: false },
      { notify: 'mentions', muted: true, hidden: false },
    ]);
  });

  it('closes the section dialog of a conversation left for another one, so its name goes to neither', async () => {
    const { target, ipc, app } = await boot();
    (target.querySelector('header .notify') as HTMLElement).click();
    flushSync();
    ([...target.querySelectorAll('header [role=menuitem]')].find((b) => b.textContent?.includes('Move to section')) as HTMLElement).click();
    await settle(10);
    flushSync();
    expect(document.querySelector('dialog[open] input')).not.toBeNull();
    // A notification clicked meanwhile opens another conversation.
    await app.openChannel('a1', 'c-p');
    await settle(20);
    flushSync();
    const input = document.querySelector('dialog[open] input') as HTMLInputElement | null;
    if (input) {
      type(input, 'Projects of algemeen');
      (input.form as HTMLFormElement).requestSubmit();
      await settle(10);
    }
    expect(ipc.named('core_set_membership')).toEqual([]);
  });
});

describe('incoming calls', { timeout: 30000 }, () => {
  it.each([
    ['Answer', 'core_answer_call'],
    ['Decline', 'core_decline_call'],
  ])('says so when %s fails, once the card is gone', async (button, command) => {
    const { target, events, ipc } = await boot((ipc) => ipc.on(command, rejection({ code: 'NETWORK', message: 'network: connection reset' })));
    events.emit('core://event', { type: 'incomingCall', accountId: 'a1', companyName: 'Acme', channelId: 'c-alg', callId: 'k1', url: 'https://meet.example.test/k1', from: { id: 'u2', name: 'Bob Baker', kind: 'user' } });
    await settle(10);
    flushSync();
    const card = target.querySelector('[role=alertdialog]') as HTMLElement;
    const before = toasts().length;
    ([...card.querySelectorAll('button')].find((b) => b.textContent?.trim() === button) as HTMLElement).click();
    await settle(20);
    flushSync();
    expect(ipc.named(command).length).toBe(1);
    expect(target.querySelector('[role=alertdialog]')).toBeNull();
    expect(toasts().slice(before)).toEqual(['Something went wrong. Try again.']);
    // An answer the core refused opens no meeting.
    expect(ipc.named('shell_open_external')).toEqual([]);
  });
});

describe('sending from the composer', { timeout: 30000 }, () => {
  const composerArea = (t: HTMLElement) => t.querySelector('.composer textarea') as HTMLTextAreaElement;

  async function scheduleInAnHour(t: HTMLElement, text: string) {
    const area = composerArea(t);
    area.focus();
    type(area, text);
    (t.querySelector(".composer button[aria-label='Send later']") as HTMLElement).click();
    flushSync();
    ([...document.querySelectorAll('.composer [role=menuitem]')] as HTMLElement[]).find((i) => i.textContent?.includes('In an hour'))!.click();
    await settle(20);
    flushSync();
  }

  it.each([
    ['the core refuses it', 'see you tomorrow', 1, 'Something went wrong. Try again.'],
    ['it is an app command behind a space', ' /remind me', 0, 'App commands cannot be sent later.'],
  ])('says a message was scheduled only when it was, and gives the text back: not when %s', async (_, text, sends, shown) => {
    const { target, ipc } = await boot((ipc) => ipc.on('core_send', rejection({ code: 'VALIDATION_ERROR', message: 'message body larger than 40960 bytes' })).on('core_commands', { commands: [] }));
    await scheduleInAnHour(target, text);
    expect(ipc.named('core_send').length).toBe(sends);
    expect(toasts().some((x) => x.includes('Message scheduled'))).toBe(false);
    expect(toasts().some((x) => x.includes(shown))).toBe(true);
    expect(composerArea(target).value).toBe(text);
  });

  it('gives an app command back to the composer when the commands cannot be read, as the toast asks to try again', async () => {
    const { target, ipc } = await boot((ipc) => ipc.on('core_commands', rejection({ code: 'UPSTREAM_UNAVAILABLE', message: 'offline' })).on('core_set_draft', null));
    const area = composerArea(target);
    area.focus();
    type(area, '/deploy production --force');
    key(area, 'Enter');
    await settle(20);
    flushSync();
    expect(toasts().some((x) => x.includes('Could not load app commands. Try again.'))).toBe(true);
    expect([ipc.named('core_send').length, area.value]).toEqual([0, '/deploy production --force']);
  });

  it.each([
    ['refuses it', 'a long log', 'a long log'],
    ['has it', 'hello', ''],
  ])('gives the text back to the composer only when the core %s', async (_, typed, left) => {
    const answer = left ? rejection({ code: 'VALIDATION_ERROR', message: 'message body larger than 40960 bytes' }) : 'k-new';
    const { target, ipc } = await boot((ipc) => ipc.on('core_send', answer).on('core_set_draft', null));
    const area = composerArea(target);
    area.focus();
    type(area, typed);
    key(area, 'Enter');
    await settle(20);
    flushSync();
    expect([ipc.named('core_send').length, area.value]).toEqual([1, left]);
    // A text given back is the conversation's draft again.
    if (left) expect(ipc.named('core_set_draft').map((c) => (c.args as any).args.text).at(-1)).toBe(left);
  });
});

describe('editing a message', { timeout: 30000 }, () => {
  // ArrowUp in the empty composer opens the user's last message for editing; the editor field, as
  // it is now.
  async function editLast(target: HTMLElement) {
    const area = target.querySelector('.composer textarea') as HTMLTextAreaElement;
    area.focus();
    key(area, 'ArrowUp');
    await settle(10);
    flushSync();
    return () => target.querySelector('textarea.editor') as HTMLTextAreaElement | null;
  }

  it('keeps what was typed in the editor when its row scrolls out of the page and back', async () => {
    const sizes = new Sizes();
    try {
      const long = (a: any) => {
        const w = window10(a);
        w.messages = Array.from({ length: 120 }, (_, i) => ({ ...w.messages[0], key: `k${i + 1}`, seq: i + 1, id: `i${i + 1}`, grouped: i > 0, blocks: [{ type: 'paragraph', inlines: [{ type: 'text', text: `message ${i + 1}` }] }] }));
        Object.assign(w.messages[119], { author: { guest: false, id: 'me', name: 'Alice', kind: 'user', isMe: true }, canEdit: true });
        return w;
      };
      const { target } = await boot((ipc) => ipc.on('core_messages', long).on('core_message_source', 'message 120'));
      const scroller = target.querySelector('.timeline [role=log]') as HTMLElement;
      sizes.report(scroller, 300);
      await settle(10);
      flushSync();
      const editor = await editLast(target);
      expect(editor()?.value).toBe('message 120');
      type(editor()!, 'message 120, corrected');
      const scrollTo = async (y: number) => {
        scroller.dispatchEvent(new Event('wheel', { bubbles: true }));
        scroller.scrollTop = y;
        scroller.dispatchEvent(new Event('scroll'));
        await settle(10);
        flushSync();
      };
      await scrollTo(0);
      expect(editor()).toBeNull();
      await scrollTo(100000);
      expect(editor()?.value).toBe('message 120, corrected');
    } finally {
      sizes.stop();
    }
  });

  it('keeps what was typed in the editor across a switch to another channel and back', async () => {
    const own = (a: any) => {
      const w = window10(a);
      Object.assign(w.messages[9], { author: { guest: false, id: 'me', name: 'Alice', kind: 'user', isMe: true }, canEdit: true });
      return w;
    };
    const { target, ipc } = await boot((ipc) => ipc.on('core_messages', own).on('core_message_source', 'message 10'));
    const editor = await editLast(target);
    type(editor()!, 'message 10, corrected');
    sidebarItem(target, 'launch').click();
    await settle(40);
    flushSync();
    expect(editor()).toBeNull();
    sidebarItem(target, 'algemeen').click();
    await settle(40);
    flushSync();
    expect(editor()?.value).toBe('message 10, corrected');
    expect(ipc.named('core_edit')).toEqual([]);
  });

  it("keeps an edit typed in one channel when another channel's edit text arrives after the switch back", async () => {
    const own = (a: any) => {
      const w = window10(a);
      Object.assign(w.messages[9], { key: `${a.args.channelId}-k10`, author: { guest: false, id: 'me', name: 'Alice', kind: 'user', isMe: true }, canEdit: true });
      return w;
    };
    const late = new Deferred<string>();
    const { target } = await boot((ipc) => ipc.on('core_messages', own).on('core_message_source', 'launch 10', late));
    const open = async (name: string) => {
      sidebarItem(target, name).click();
      await settle(40);
      flushSync();
    };
    await open('launch');
    const editor = await editLast(target);
    type(editor()!, 'launch 10, corrected');
    await open('algemeen');
    await editLast(target);
    await open('launch');
    expect(editor()?.value).toBe('launch 10, corrected');
    late.resolve('message 10');
    await settle(10);
    flushSync();
    expect(editor()?.value).toBe('launch 10, corrected');
  });

  it('opens the editor again with the typed text when the core refuses the edit', async () => {
    const own = (a: any) => {
      const w = window10(a);
      Object.assign(w.messages[9], { author: { guest: false, id: 'me', name: 'Alice', kind: 'user', isMe: true }, canEdit: true });
      return w;
    };
    const { target, ipc } = await boot((ipc) =>
      ipc.on('core_messages', own).on('core_message_source', 'message 10').on('core_edit', rejection({ code: 'VALIDATION_ERROR', message: 'message body larger than 40960 bytes' })),
    );
    const editor = await editLast(target);
    type(editor()!, 'message 10, with a very long log');
    key(editor()!, 'Enter');
    await settle(10);
    flushSync();
    expect(ipc.named('core_edit').length).toBe(1);
    expect(editor()?.value).toBe('message 10, with a very long log');
    expect([...document.querySelectorAll('.toast')].some((t) => t.textContent?.includes('Something went wrong'))).toBe(true);
  });
});

describe('conversation rules', () => {
  it.each([
    // local time, end
    ['2026-12-20T10:00', '2026-12-20T23:59'],
    ['2026-12-16T10:00', '2026-12-20T23:59'],
    ['2026-12-21T00:30', '2026-12-27T23:59'],
  ])('a status set at %s "until the end of the week" ends %s', (at, end) => {
    expect(statusEnd('week', new Date(at).getTime())).toBe(new Date(end).getTime());
  });

  it("quotes a message into its own conversation's composer, not into the one opened while its text was read", async () => {
    const source = new Deferred<string>();
    const { target, app } = await boot((ipc) => ipc.on('core_message_source', source));
    const row = [...target.querySelectorAll('.timeline article.message')].find((r) => r.textContent?.includes('message 10')) as HTMLElement;
    hover(row);
    (row.querySelector('button[aria-label="More actions"]') as HTMLElement).click();
    flushSync();
    ([...row.querySelectorAll('[role=menuitem]')].find((b) => b.textContent?.includes('Quote')) as HTMLElement).click();
    await app.openChannel('a1', 'c-p');
    await settle(20);
    flushSync();
    expect(app.channel?.id).toBe('c-p');
    source.resolve('message 10');
    await settle(10);
    flushSync();
    expect((target.querySelector('.composer textarea') as HTMLTextAreaElement).value).toBe('');
  });

  it('escapes the markdown characters of the forward header', () => {
    const origin = i18n.t('message.forwardedFrom', { name: 'A_B', channel: '#sales' });
    expect(forwardBody('', origin, 'one\n\ntwo', 'https://l.test/1', 'View message')).toBe(
      '> **Forwarded from A\\_B**\n> one\n>\n> two\n> [View message](https://l.test/1)',
    );
    expect(forwardBody('fyi', '[*~`\\]', 'x', null, 'View')).toBe('fyi\n\n> **\\[\\*\\~\\`\\\\\\]**\n> x');
  });

  it('keeps a reaction popup opened at the bottom right 8 px inside the window', () => {
    const win = { width: 1000, height: 700 };
    const at = popupAt({ left: 995, bottom: 698 }, win, REACTION_POPUP);
    expect(at).toEqual({ top: 700 - 370, left: 1000 - 336 });
    expect(popupAt({ left: 10, bottom: 0 }, { width: 300, height: 300 }, REACTION_POPUP)).toEqual({ top: 8, left: 8 });
  });

  it('takes at most 50 characters in the section dialog, never cutting a pair in two', () => {
    let saved: string | null | undefined;
    const { target } = show(SectionDialog, { open: true, onsave: (s: string | null) => (saved = s) });
    const input = target.querySelector('input') as HTMLInputElement;
    type(input, 'x'.repeat(51));
    expect(input.value).toBe('x'.repeat(50));
    type(input, 'x'.repeat(49) + '😀😀');
    expect(input.value).toBe('x'.repeat(49) + '😀');
    (target.querySelector('form') as HTMLFormElement).dispatchEvent(new Event('submit', { cancelable: true }));
    expect(saved).toBe('x'.repeat(49) + '😀');
  });
});
