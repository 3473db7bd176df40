import { describe, expect, it } from 'vitest';
import { CoreBridge } from '../src/lib/bridge';
import { I18n } from '../src/lib/i18n/i18n.svelte';
import { ShellPlatform } from '../src/lib/shell';
import { handleGlobalKey } from '../src/lib/shortcuts';
import { AppState } from '../src/lib/state.svelte';
import { ToastStore } from '../src/lib/toasts.svelte';
import { FakeEvents, FakeIpc, rejection, settle } from './support';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64)';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)';

function setup() {
  const ipc = new FakeIpc();
  const events = new FakeEvents();
  const app = new AppState(new CoreBridge(ipc, events, null), new ShellPlatform(ipc, events, LINUX), new I18n(() => null), new ToastStore());
  const sections = (ids: string[]) => [{ id: 'channels', kind: 'channels' as const, title: null, items: ids.map((id) => ({ id, kind: 'public', name: id, unread: id === 'c2', mentions: 0, muted: false, presence: null, status: null, draft: false })) }];
  app.accounts = [1, 2].map((n) => ({ id: `a${n}`, guest: false, email: '', displayName: '', company: { name: `C${n}`, color: '#636e80', logo: null }, connection: 'connected' as const, unread: false, mentions: 0, firstSync: false, files: { kind: 'own' as const }, status: null }));
  app.accountId = 'a1';
  app.sidebars = { a1: { accountId: 'a1', company: { name: 'C1', color: '#636e80', logo: null }, nextEvent: null, savedCount: 0, sections: sections(['c1', 'c2', 'c3']) } };
  ipc.on('core_channel', (a: Record<string, any>) => ({ accountId: a.args.accountId, channelId: a.args.channelId, kind: 'public', label: 'x', lastSeq: 5, readThroughSeq: 5 }));
  ipc.on('core_messages', { messages: [{ key: 'm', seq: 5, delivery: 'sent' }] });
  return { ipc, app };
}

const key = (k: string, o: Partial<KeyboardEventInit> & { code?: string; target?: EventTarget } = {}) => {
  const e = new KeyboardEvent('keydown', { key: k, code: o.code ?? '', ctrlKey: o.ctrlKey, metaKey: o.metaKey, shiftKey: o.shiftKey, altKey: o.altKey, cancelable: true });
  if (o.target) Object.defineProperty(e, 'target', { value: o.target });
  return e;
};

describe('global shortcuts', () => {
  it('toggles the quick switcher, also from another overlay', () => {
    const { app } = setup();
    app.overlay = 'preferences';
    expect(handleGlobalKey(app, key('k', { ctrlKey: true }), LINUX)).toBe(true);
    expect(app.overlay).toBe('switcher');
    handleGlobalKey(app, key('K', { ctrlKey: true }), LINUX);
    expect(app.overlay).toBe('none');
    expect(handleGlobalKey(app, key('k', { metaKey: true }), LINUX)).toBe(false);
    handleGlobalKey(app, key('k', { metaKey: true }), MAC);
    expect(app.overlay).toBe('switcher');
  });

  it('opens an account by its number, but not behind a dialog', async () => {
    const { app } = setup();
    app.overlay = 'add-account';
    expect(handleGlobalKey(app, key('2', { ctrlKey: true, code: 'Digit2' }), LINUX)).toBe(false);
    expect(app.accountId).toBe('a1');
    app.overlay = 'none';
    handleGlobalKey(app, key('2', { ctrlKey: true, code: 'Digit2' }), LINUX);
    await settle();
    expect(app.accountId).toBe('a2');
  });

  it('acts on nothing behind an open dialog that is not an overlay, such as the status dialog', async () => {
    const { app } = setup();
    app.route = { kind: 'channel', accountId: 'a1', channelId: 'c1' };
    const dialog = document.body.appendChild(document.createElement('dialog'));
    dialog.setAttribute('open', '');
    try {
      for (const [k, mods] of [
        ['2', { ctrlKey: true, code: 'Digit2' }],
        ['f', { ctrlKey: true }],
        ['n', { ctrlKey: true }],
        [',', { ctrlKey: true }],
        ['ArrowDown', { altKey: true }],
      ] as const) {
        expect(handleGlobalKey(app, key(k, mods), LINUX)).toBe(false);
      }
      await settle();
      expect([app.accountId, app.route, app.overlay]).toEqual(['a1', { kind: 'channel', accountId: 'a1', channelId: 'c1' }, 'none']);
      expect(handleGlobalKey(app, key('k', { ctrlKey: true }), LINUX)).toBe(true);
      expect(app.overlay).toBe('switcher');
    } finally {
      dialog.remove();
    }
  });

  it.each([
    ['f', { ctrlKey: true }, (app: AppState) => app.route.kind === 'search'],
    ['n', { ctrlKey: true }, (app: AppState) => app.overlay === 'new-conversation'],
    [',', { ctrlKey: true }, (app: AppState) => app.overlay === 'preferences'],
  ])('Ctrl+%s opens its view', (k, mods, check) => {
    const { app } = setup();
    handleGlobalKey(app, key(k, mods), LINUX);
    expect(check(app)).toBe(true);
  });

  it('steps through channels with Alt+arrows, wrapping, and over unread ones with Shift', async () => {
    const { app } = setup();
    app.route = { kind: 'channel', accountId: 'a1', channelId: 'c3' };
    handleGlobalKey(app, key('ArrowDown', { altKey: true }), LINUX);
    await settle();
    expect(app.route).toEqual({ kind: 'channel', accountId: 'a1', channelId: 'c1' });
    handleGlobalKey(app, key('ArrowUp', { altKey: true, shiftKey: true }), LINUX);
    await settle();
    expect(app.route).toMatchObject({ channelId: 'c2' });
  });

  it('closes the thread with Escape outside a text field, and marks read inside one', async () => {
    const { ipc, app } = setup();
    await app.openChannel('a1', 'c1');
    app.threadChannel = { accountId: 'a1', channelId: 'c1', name: 'x' };
    handleGlobalKey(app, key('Escape', { target: document.createElement('textarea') }), LINUX);
    await settle();
    expect(app.threadChannel).not.toBeNull();
    expect(ipc.named('core_mark_read').map((c) => c.args.args)).toEqual([{ accountId: 'a1', channelId: 'c1', seq: 5 }]);
    handleGlobalKey(app, key('Escape', { target: document.body }), LINUX);
    expect(app.threadChannel).toBeNull();
  });
});

describe('the meeting shortcut', () => {
  it.each([
    ['the inbox', (app: AppState) => void app.openAll()],
    ['the search view', (app: AppState) => app.openSearch('')],
    ['the saved messages', (app: AppState) => void app.openSaved('a1')],
  ])('starts no meeting in the conversation left behind %s', async (_where, leave) => {
    const { ipc, app } = setup();
    ipc.on('core_start_call', { moderatorUrl: 'https://meet.example/m' });
    await app.openChannel('a1', 'c1');
    leave(app);
    await settle();
    expect(handleGlobalKey(app, key('M', { ctrlKey: true, shiftKey: true }), LINUX)).toBe(false);
    await settle();
    expect(ipc.named('core_start_call')).toEqual([]);
    expect(ipc.named('shell_open_external')).toEqual([]);
  });

  it('starts one in the open conversation and says so when the browser cannot be opened', async () => {
    const { ipc, app } = setup();
    ipc.on('core_start_call', { moderatorUrl: 'https://meet.example/m' });
    ipc.on('shell_open_external', rejection({ code: 'FORBIDDEN', message: 'refused' }));
    await app.openChannel('a1', 'c1');
    expect(handleGlobalKey(app, key('M', { ctrlKey: true, shiftKey: true }), LINUX)).toBe(true);
    await settle();
    expect(ipc.named('core_start_call').map((c) => c.args.args)).toEqual([{ accountId: 'a1', channelId: 'c1' }]);
    expect(app.toasts.toasts.map((t) => [t.tone, t.text])).toEqual([['error', app.i18n.t('calls.startFailed')]]);
  });
});
