import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Root from '../src/app/Root.svelte';
import { createApp } from '../src/app/context';
import { FakeEvents, FakeIpc, rejection, settle } from './support';

let mounted: Record<string, unknown>[] = [];
afterEach(() => {
  for (const m of mounted) unmount(m);
  mounted = [];
  document.body.innerHTML = '';
});

async function boot(ipc: FakeIpc, events = new FakeEvents()) {
  ipc.on('core_preferences', { theme: 'light', density: 'comfortable', notifications: [], server: [] });
  const target = document.body.appendChild(document.createElement('div'));
  mounted.push(mount(Root, { target, props: { app: createApp(ipc, events, () => true) } }));
  await settle(30);
  flushSync();
  return target;
}

const acc = (n: number, extra: Record<string, unknown> = {}) => ({ id: `a${n}`, companyName: `Company ${n}`, connection: 'online', badge: { unread: false, mentions: 0 }, ...extra });

describe('root', () => {
  it('shows the sign-in flow on the welcome screen without accounts', async () => {
    const ipc = new FakeIpc().on('core_accounts', { accounts: [] });
    const target = await boot(ipc);
    expect(target.querySelector('form input[type=email]')).not.toBeNull();
    expect(target.querySelector('[role=region], section[aria-label]')).not.toBeNull();
  });

  it('takes back the tray\'s preferences on the welcome screen with the error toast', async () => {
    const ipc = new FakeIpc().on('core_accounts', { accounts: [] });
    const events = new FakeEvents();
    ipc.on('core_preferences', { theme: 'light', density: 'comfortable', notifications: [], server: [] });
    const app = createApp(ipc, events, () => true);
    const target = document.body.appendChild(document.createElement('div'));
    mounted.push(mount(Root, { target, props: { app } }));
    await settle(30);
    flushSync();
    events.emit('shell://preferences', null);
    flushSync();
    expect(app.state.overlay).toBe('none');
    expect(document.body.querySelector('.toaster [role=alert]')?.textContent).toContain('Something went wrong. Try again.');
  });

  it('names the updates dialog\'s close button in the language of the UI', async () => {
    const ipc = new FakeIpc().on('core_accounts', { accounts: [] });
    const app = createApp(ipc, new FakeEvents(), () => true);
    ipc.on('core_preferences', { theme: 'light', density: 'comfortable', notifications: [], server: [] });
    mounted.push(mount(Root, { target: document.body.appendChild(document.createElement('div')), props: { app } }));
    await settle(30);
    const before = app.state.i18n.locale;
    await app.state.i18n.set('nl');
    app.updates.open = true;
    flushSync();
    const dialog = [...document.querySelectorAll('dialog')].find((d) => d.open)!;
    const label = dialog.querySelector('header button')?.getAttribute('aria-label');
    await app.state.i18n.set(before);
    expect(label).toBe('Annuleren');
  });

  it('shows the start failure when the core cannot be reached', async () => {
    const ipc = new FakeIpc().on('core_accounts', rejection({ code: 'INTERNAL', message: 'the core did not start' }));
    const target = await boot(ipc);
    expect(target.textContent).toMatch(/No connection|Geen verbinding/);
    expect(target.querySelector('form')).toBeNull();
  });

  it('shows the rail and the offline banner of the current account', async () => {
    const mentions = { badge: { unread: true, mentions: 120 } };
    const ipc = new FakeIpc()
      .on('core_accounts', { accounts: [acc(1, { connection: 'offline', ...mentions }), ...Array.from({ length: 9 }, (_, i) => acc(i + 2))] })
      .on('core_sidebar', (a: Record<string, any>) => ({ accountId: a.args.accountId, sections: [] }));
    const target = await boot(ipc);
    const slots = [...target.querySelectorAll('nav button[title]')].map((b) => b.getAttribute('title'));
    expect(target.querySelector('nav .all .count')?.textContent).toBe('99+');
    expect(slots[1]).toBe('Company 1, 120 mentions, Offline, Ctrl+1');
    expect(slots[10]).toBe('Company 10');
    expect(target.querySelector('main [role=status]')?.textContent).toContain('Offline. Messages are sent when the connection is back.');
    expect(ipc.named('shell_set_badge').map((c) => c.args)).toEqual([{ count: 120 }]);
  });
});

describe('app shell overlays', { timeout: 30000 }, () => {
  const twoAccounts = () =>
    new FakeIpc()
      .on('core_accounts', { accounts: [acc(1), acc(2)] })
      .on('core_sidebar', (a: Record<string, any>) => ({ accountId: a.args.accountId, sections: [] }));
  const current = (target: HTMLElement) => target.querySelector('nav button[aria-current=page]')?.getAttribute('title');
  const ctrl = (code: string, key: string) => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key, code, ctrlKey: true, bubbles: true, cancelable: true }));
    flushSync();
  };

  it.each([
    ['the gear', (t: HTMLElement) => (t.querySelector('nav button[aria-label=Preferences]') as HTMLElement).click(), 'Preferences'],
    ['Ctrl+,', () => ctrl('Comma', ','), 'Preferences'],
    ['Ctrl+K', () => ctrl('KeyK', 'k'), 'Jump to'],
    ['Ctrl+N', () => ctrl('KeyN', 'n'), 'New conversation'],
  ])('%s opens its dialog; Escape takes the overlay back and Ctrl+2 still works', async (_name, open, title) => {
    const ipc = twoAccounts();
    const target = await boot(ipc);
    expect(current(target)).toBe('Company 1, Ctrl+1');
    open(target);
    // The preferences come as their own asset: wait for it to arrive.
    const dialog = await vi.waitFor(() => {
      flushSync();
      const d = [...document.querySelectorAll('dialog')].find((x) => x.open);
      if (!d) throw new Error('no dialog yet');
      return d;
      // A loaded machine can take seconds to bring the preferences' asset in.
    }, { timeout: 15000, interval: 50 });
    expect(dialog.querySelector('h2')?.textContent?.trim()).toBe(title);
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    flushSync();
    ctrl('Digit2', '2');
    await settle(10);
    flushSync();
    expect(current(target)).toBe('Company 2, Ctrl+2');
  });

  it('saves a status for the account whose dialog it is, whatever account key is pressed meanwhile', async () => {
    const ipc = twoAccounts().on('core_set_status', null);
    const target = await boot(ipc);
    (target.querySelector('aside button.status') as HTMLElement).click();
    flushSync();
    const dialog = [...document.querySelectorAll('dialog')].find((d) => d.open)!;
    const field = [...dialog.querySelectorAll('input')][1] as HTMLInputElement;
    field.value = 'Reviewing';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    field.dispatchEvent(new KeyboardEvent('keydown', { key: '2', code: 'Digit2', ctrlKey: true, bubbles: true, cancelable: true }));
    await settle(10);
    flushSync();
    expect(current(target)).toBe('Company 1, Ctrl+1');
    (dialog.querySelector('button[type=submit]') as HTMLElement).click();
    await settle(10);
    expect(ipc.named('core_set_status').map((c) => (c.args.args as { accountId: string }).accountId)).toEqual(['a1']);
  });

  it('searches in a conversation of the current account only, though other accounts have one of that name', async () => {
    const general = (a: Record<string, any>) => ({ accountId: a.args.accountId, sections: [{ kind: 'channels', items: [{ channelId: `${a.args.accountId}-gen`, kind: 'public', label: 'algemeen' }] }] });
    const hit = (accountId: string, seq: number) => ({ accountId, channelId: `${accountId}-gen`, channelLabel: 'algemeen', seq, at: '2026-12-16T09:00:00Z', author: { name: 'Bob' }, snippet: [{ text: 'release' }] });
    const ipc = twoAccounts()
      .on('core_sidebar', general)
      .on('core_channel_info', (a: Record<string, any>) => ({ accountId: a.args.accountId, channelId: a.args.channelId, kind: 'public', label: 'algemeen', lastSeq: 3 }))
      .on('core_channel', (a: Record<string, any>) => ({ accountId: a.args.accountId, channelId: a.args.channelId, kind: 'public', label: 'algemeen', lastSeq: 3 }))
      .on('core_messages', { messages: [] })
      .on('core_search', { hits: [hit('a1', 1), hit('a2', 2)] })
      .on('core_search_server', { hits: [] });
    const target = await boot(ipc);
    const row = await vi.waitFor(() => {
      flushSync();
      const r = target.querySelector('aside [data-key="channels/a1-gen"] button') as HTMLElement | null;
      if (!r) throw new Error('no sidebar yet');
      return r;
    });
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
    await settle(10);
    flushSync();
    const search = [...document.querySelectorAll('[role=menuitem]')].find((i) => i.textContent?.trim() === 'Search in conversation') as HTMLElement;
    search.click();
    await settle(10);
    flushSync();
    expect((target.querySelector('input[type=search]') as HTMLInputElement).value).toBe('in:"algemeen" ');
    expect(ipc.named('core_search').at(-1)?.args.args).toEqual({ query: 'in:"algemeen" ' });
    expect(target.querySelectorAll('.hits button')).toHaveLength(1);
    expect(target.querySelector('.hits button')?.textContent).not.toContain('Company 2');
  });

  it('gives focus back to the menu when the preferences opened from it are closed', async () => {
    const target = await boot(twoAccounts());
    const trigger = target.querySelector('aside button[aria-haspopup=menu]') as HTMLElement;
    trigger.focus();
    trigger.click();
    // The menu puts focus on its first item once open.
    await settle(1);
    const item = [...target.querySelectorAll('[role=menuitem]')].find((i) => i.textContent?.trim() === 'Preferences') as HTMLElement;
    item.focus();
    item.click();
    const shown = () => [...document.querySelectorAll('dialog')].find((d) => d.open);
    // The dialog is its own asset, fetched on first use.
    await vi.waitFor(() => expect(shown()?.textContent).toContain('Preferences'));
    shown()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    flushSync();
    expect([shown(), document.activeElement]).toEqual([undefined, trigger]);
  });

  it('asks before signing out the current account from its menu, and gives focus back to the menu', async () => {
    const ipc = twoAccounts().on('core_sign_out', null);
    const target = await boot(ipc);
    const trigger = target.querySelector('aside button[aria-haspopup=menu]') as HTMLElement;
    const chooseSignOut = () => {
      trigger.focus();
      trigger.click();
      flushSync();
      const items = [...target.querySelectorAll('[role=menuitem]')] as HTMLElement[];
      expect(items.map((i) => i.textContent?.trim())).toEqual(['Set a status', 'Preferences', 'Add account', 'Sign out']);
      items[3].focus();
      items[3].click();
      flushSync();
      return [...target.querySelectorAll('dialog')].find((d) => d.open)!;
    };
    const first = chooseSignOut();
    expect(first.textContent).toContain('Sign out of Company 1?');
    first.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    flushSync();
    expect([first.open, document.activeElement]).toEqual([false, trigger]);
    expect(ipc.named('core_sign_out')).toEqual([]);

    const dialog = chooseSignOut();
    const buttons = [...dialog.querySelectorAll('footer button')] as HTMLElement[];
    buttons[buttons.length - 1].click();
    await settle(10);
    flushSync();
    expect(ipc.named('core_sign_out').map((c) => c.args)).toEqual([{ args: { accountId: 'a1' } }]);
    expect(dialog.open).toBe(false);
  });

  it('signs out the account the confirmation was opened for, though another became current behind it', async () => {
    const ipc = twoAccounts().on('core_sign_out', null);
    const events = new FakeEvents();
    const target = await boot(ipc, events);
    (target.querySelector('aside button[aria-haspopup=menu]') as HTMLElement).click();
    flushSync();
    ([...target.querySelectorAll('[role=menuitem]')].find((i) => i.textContent?.trim() === 'Sign out') as HTMLElement).click();
    flushSync();
    const dialog = [...target.querySelectorAll('dialog')].find((d) => d.open)!;
    // A notification of the other account is opened meanwhile.
    events.emit('shell://open', { accountId: 'a2', channelId: 'a2-gen', seq: null });
    await settle(10);
    flushSync();
    expect(current(target)).toMatch(/^Company 2/);
    expect(dialog.textContent).toContain('Sign out of Company 1?');
    const buttons = [...dialog.querySelectorAll('footer button')] as HTMLElement[];
    buttons[buttons.length - 1].click();
    await settle(10);
    expect(ipc.named('core_sign_out').map((c) => c.args)).toEqual([{ args: { accountId: 'a1' } }]);
  });
});
