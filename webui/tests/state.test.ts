import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreBridge } from '../src/lib/bridge';
import { I18n } from '../src/lib/i18n/i18n.svelte';
import { ShellPlatform } from '../src/lib/shell';
import { AppState } from '../src/lib/state.svelte';
import { ToastStore } from '../src/lib/toasts.svelte';
import { message } from '../src/lib/adapters';
import { Deferred, FakeEvents, FakeIpc, rejection, settle } from './support';

function setup() {
  const ipc = new FakeIpc();
  const events = new FakeEvents();
  const i18n = new I18n(() => null);
  void i18n.set('en');
  const toasts = new ToastStore();
  const app = new AppState(new CoreBridge(ipc, events, null), new ShellPlatform(ipc, events, 'X11'), i18n, toasts);
  app.accounts = [{ id: 'a', guest: false, email: '', displayName: '', company: { name: 'Acme', color: '#636e80', logo: null }, connection: 'connected', unread: false, mentions: 0, firstSync: false, files: { kind: 'own' }, status: null }];
  ipc.on('core_channel', (a: Record<string, any>) => ({ accountId: 'a', channelId: a.args.channelId, kind: 'public', label: a.args.channelId, lastSeq: 2 }));
  ipc.on('core_messages', (a: Record<string, any>) => ({ channelId: a.args.channelId, messages: [{ key: `${a.args.channelId}-1`, seq: 1, channelId: a.args.channelId, delivery: 'sent' }] }));
  return { ipc, events, app, toasts };
}

const raw = (key: string, extra: Record<string, unknown> = {}) => ({ key, channelId: 'c', delivery: 'sent', author: { id: 'u', name: 'U' }, ...extra });

describe('application state', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows only the later of two channel openings', async () => {
    const { ipc, app } = setup();
    const slow = new Deferred();
    ipc.on('core_channel', slow, (a: Record<string, any>) => ({ accountId: 'a', channelId: a.args.channelId, label: 'B' }));
    const first = app.openChannel('a', 'A');
    await app.openChannel('a', 'B');
    slow.resolve({ accountId: 'a', channelId: 'A', label: 'A' });
    await first;
    expect(app.channel?.id).toBe('B');
    expect(app.messages.map((m) => m.id)).toEqual(['B-1']);
  });

  it('replaces an upserted message in place, and appends only without newer pages', async () => {
    const { events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    await app.openChannel('a', 'c');
    const send = (m: Record<string, unknown>) => events.emit('core://event', { type: 'messagesChanged', accountId: 'a', channelId: 'c', upserted: [m], removed: [] });
    send(raw('c-1', { edited: true, editedAt: '2026-01-01T00:00:00Z' }));
    send(raw('c-2', { seq: 2 }));
    await settle();
    expect(app.messages.map((m) => [m.id, m.editedAt !== null])).toEqual([['c-1', true], ['c-2', false]]);
    app.hasAfter = true;
    send(raw('c-3', { seq: 3 }));
    await settle();
    expect(app.messages).toHaveLength(2);
  });

  it('puts history the core fetched among the loaded messages by seq, leaves what is older than all of them to its page, and follows the end only for the newest', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    ipc.on('core_messages', () => ({ channelId: 'c', hasMoreBefore: true, messages: [5, 7].map((n) => raw(`c-${n}`, { seq: n })) }));
    await app.openChannel('a', 'c');
    const end = app.scrollToEnd;
    events.emit('core://event', {
      type: 'messagesChanged', accountId: 'a', channelId: 'c', removed: [],
      upserted: [raw('c-2', { seq: 2, author: { id: 'me', name: 'Me', isMe: true } }), raw('c-6', { seq: 6, author: { id: 'me', name: 'Me', isMe: true } })],
    });
    await settle();
    expect([app.messages.map((m) => m.id), app.scrollToEnd]).toEqual([['c-5', 'c-6', 'c-7'], end]);
    events.emit('core://event', { type: 'messagesChanged', accountId: 'a', channelId: 'c', removed: [], upserted: [raw('c-8', { seq: 8, author: { id: 'me', name: 'Me', isMe: true } })] });
    await settle();
    expect([app.messages.map((m) => m.id), app.scrollToEnd]).toEqual([['c-5', 'c-6', 'c-7', 'c-8'], end + 1]);
  });

  it('keeps what arrives while a channel window is read, laid over the answer by key and seq', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    const answer = new Deferred();
    ipc.on('core_messages', answer);
    const opened = app.openChannel('a', 'c');
    const send = (upserted: Record<string, unknown>[], removed: string[] = []) =>
      events.emit('core://event', { type: 'messagesChanged', accountId: 'a', channelId: 'c', upserted, removed });
    send([raw('c-5', { seq: 5, body: 'live' }), raw('c-2', { seq: 2, edited: true, editedAt: '2026-01-01T00:00:00Z' })]);
    send([raw('c-4', { seq: 4 }), raw('own', { seq: null, delivery: 'sending' })], ['c-3']);
    await settle();
    answer.resolve({ channelId: 'c', messages: [1, 2, 3].map((n) => raw(`c-${n}`, { seq: n })) });
    await opened;
    expect(app.messages.map((m) => [m.id, m.editedAt !== null])).toEqual([['c-1', false], ['c-2', true], ['c-4', false], ['c-5', false], ['own', false]]);
    // Once the window is in, live messages take the ordinary path again.
    send([raw('c-6', { seq: 6 })]);
    await settle();
    expect(app.messages.at(-1)?.id).toBe('c-6');
  });

  it('shows the open conversation until the next one\'s window is in, and drops an older page asked before a reopen', async () => {
    const { ipc, app } = setup();
    const page = (ch: string, from: number, n: number) => Array.from({ length: n }, (_, i) => ({ key: `${ch}${from + i}`, seq: from + i, channelId: ch, delivery: 'sent' }));
    const older = new Deferred();
    const reopened = new Deferred();
    const other = new Deferred();
    ipc.on('core_messages', { channelId: 'A', messages: page('A', 51, 50), hasMoreBefore: true }, older, reopened, other);
    await app.openChannel('a', 'A');
    const paging = app.loadOlder();
    await settle();
    // The page asked for answers after the channel was opened again at its newest messages.
    const reopening = app.openChannel('a', 'A');
    reopened.resolve({ channelId: 'A', messages: page('A', 61, 50), hasMoreBefore: true });
    await reopening;
    older.resolve({ channelId: 'A', messages: page('A', 1, 50), hasMoreBefore: false });
    await paging;
    expect([app.messages[0].seq, app.messages.length, app.hasBefore]).toEqual([61, 50, true]);
    const switching = app.openChannel('a', 'B');
    await settle();
    expect([app.channel?.id, app.messages.length]).toEqual(['A', 50]);
    other.resolve({ channelId: 'B', messages: page('B', 1, 3) });
    await switching;
    expect([app.channel?.id, app.messages.map((m) => m.id)]).toEqual(['B', ['B1', 'B2', 'B3']]);
  });

  it.each([
    ['shows the conversation kept behind it again until its fresh window is in', 'A', 'A', ['A-1'], 0],
    ['builds another conversation from its fresh window alone', 'B', null, [], 1],
  ])('going back from the inbox %s', async (_, target, shownId, shownMessages, askedAtOnce) => {
    const { ipc, app } = setup();
    await app.openChannel('a', 'A');
    await app.openAll();
    const fresh = new Deferred();
    ipc.on('core_messages', fresh);
    const asked = () => ipc.named('core_messages').length + ipc.named('core_channel').length - 2;
    const back = app.openChannel('a', target);
    await settle();
    expect([app.route.kind, app.channel?.id ?? null, app.messages.map((m) => m.id)]).toEqual(['channel', shownId, shownMessages]);
    // The kept one is asked for once the frame showing it is out, so its answers do not hold it up.
    expect(asked()).toBe(2 * askedAtOnce);
    await vi.advanceTimersByTimeAsync(20);
    expect(asked()).toBe(2);
    fresh.resolve({ channelId: target, messages: [{ key: `${target}-2`, seq: 2, channelId: target, delivery: 'sent' }] });
    await vi.advanceTimersByTimeAsync(50);
    await back;
    expect([app.channel?.id, app.messages.map((m) => m.id)]).toEqual([target, [`${target}-2`]]);
  });

  it.each([
    ['shown', false],
    ['kept behind the inbox', true],
  ])('drops the conversation %s when its guest account goes offline', async (_, inbox) => {
    const { app } = setup();
    await app.openChannel('a', 'A');
    if (inbox) await app.openAll();
    app.apply({ kind: 'accounts', data: { accounts: [{ ...app.accounts[0], guest: true, connection: 'offline' }] } });
    expect([app.channel, app.messages]).toEqual([null, []]);
  });

  it('marks nothing read behind the inbox: the kept conversation is not on screen', async () => {
    const { ipc, app } = setup();
    await app.openChannel('a', 'A');
    await app.openAll();
    await app.markRead();
    const back = app.openChannel('a', 'A');
    await vi.advanceTimersByTimeAsync(50);
    await back;
    await app.markRead();
    expect(ipc.named('core_mark_read').map((c) => c.args.args)).toEqual([{ accountId: 'a', channelId: 'A', seq: 2 }]);
  });

  it.each([
    ['the inbox', (app: AppState) => app.openAll()],
    ['search', (app: AppState) => app.openSearch('x')],
  ])('leaves the reader on %s when a channel reload asked before fails', async (_, leave) => {
    const { ipc, app } = setup();
    await app.openChannel('a', 'A');
    const reload = new Deferred();
    ipc.on('core_channel', reload, (a: Record<string, any>) => ({ accountId: 'a', channelId: a.args.channelId, label: 'A' }));
    app.apply({ kind: 'channel', data: { accountId: 'a', channelId: 'A' } });
    const route = (await leave(app), app.route);
    reload.reject(rejection({ code: 'INTERNAL', message: 'gone' }));
    await vi.advanceTimersByTimeAsync(50);
    expect(app.route).toEqual(route);
  });

  it('keeps the shown conversation\'s record until the next one\'s window is in, and marks neither read by the other\'s messages', async () => {
    const { ipc, app } = setup();
    ipc.on('core_messages', { channelId: 'A', messages: [raw('A-50', { channelId: 'A', seq: 50 })] });
    await app.openChannel('a', 'A');
    const window = new Deferred();
    ipc.on('core_messages', window);
    const opening = app.openChannel('a', 'B');
    await vi.advanceTimersByTimeAsync(20);
    // The conversation being opened changes (a message in it) before its window comes.
    app.apply({ kind: 'channel', data: { accountId: 'a', channelId: 'B' } });
    await settle();
    expect([app.channel?.id, app.messages.map((m) => m.id)]).toEqual(['A', ['A-50']]);
    await app.markRead();
    window.resolve({ channelId: 'B', messages: [raw('B-1', { channelId: 'B', seq: 1 })] });
    await opening;
    await app.markRead();
    expect(ipc.named('core_mark_read').map((c) => c.args.args)).toEqual([{ accountId: 'a', channelId: 'B', seq: 2 }]);
  });

  it('asks for the channel of an account opened before telling the core it is active', async () => {
    const { ipc, app } = setup();
    app.lastChannel.set('a', 'c');
    await app.openAccount('a');
    const order = ipc.calls.map((c) => c.command).filter((c) => ['core_channel', 'core_messages', 'core_set_active'].includes(c));
    expect(order).toEqual(['core_channel', 'core_messages', 'core_set_active']);
  });

  it('continues paging where the reader is when older history arrives, and reopens otherwise', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => ({ key: `k${from + i}`, seq: from + i, channelId: 'c', delivery: 'sent' }));
    ipc.on(
      'core_messages',
      { channelId: 'c', messages: page(51, 50), hasMoreBefore: true },
      { channelId: 'c', messages: [], hasMoreBefore: true, loading: true },
      { channelId: 'c', messages: page(1, 50), hasMoreBefore: false },
      { channelId: 'c', messages: page(51, 50), hasMoreBefore: true },
    );
    await app.openChannel('a', 'c');
    await app.loadOlder();
    events.emit('core://event', { type: 'timelineReset', accountId: 'a', channelId: 'c' });
    await settle();
    const anchors = () => ipc.named('core_messages').map((c) => (c.args.args as { anchor: unknown }).anchor);
    expect(anchors()).toEqual([{ type: 'latest' }, { type: 'before', seq: 51 }, { type: 'before', seq: 51 }]);
    expect(app.messages.map((m) => m.seq)).toEqual(page(1, 100).map((m) => m.seq));
    expect(app.hasBefore).toBe(false);
    // With no older page awaited, a reset reopens the channel at its newest messages.
    events.emit('core://event', { type: 'timelineReset', accountId: 'a', channelId: 'c' });
    await settle();
    expect(anchors()).toHaveLength(4);
    expect(anchors()[3]).toEqual({ type: 'latest' });
  });

  it('adds a page only to the window it continues: never twice, nor to a window that replaced it', async () => {
    const { ipc, app } = setup();
    const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => ({ key: `k${from + i}`, seq: from + i, channelId: 'c', delivery: 'sent' }));
    const around = { channelId: 'c', messages: page(41, 20), hasMoreBefore: true, hasMoreAfter: true };
    // Two scroll events near the end ask for the same newer page before it comes.
    const newer = new Deferred();
    ipc.on('core_messages', around, newer);
    await app.openChannel('a', 'c', 50);
    const first = app.loadNewer();
    const second = app.loadNewer();
    newer.resolve({ channelId: 'c', messages: page(61, 20), hasMoreAfter: false });
    await Promise.all([first, second]);
    const seqs = app.messages.map((m) => m.seq);
    expect([seqs.length, new Set(seqs).size, seqs[0], seqs.at(-1)]).toEqual([40, 40, 41, 80]);
    // An older page asked for lands after a jump to the latest replaced the window.
    const older = new Deferred();
    ipc.on('core_messages', around, older, { channelId: 'c', messages: page(121, 80), hasMoreBefore: true, hasMoreAfter: false });
    await app.openChannel('a', 'c', 50);
    const paging = app.loadOlder();
    await app.jumpToLatest();
    older.resolve({ channelId: 'c', messages: page(21, 20), hasMoreBefore: true });
    await paging;
    expect([app.messages[0].seq, app.messages.length, app.hasBefore]).toEqual([121, 80, true]);
  });

  it.each([
    ['the last newer page', (app: AppState) => app.loadNewer()],
    ['a jump to the latest', (app: AppState) => app.jumpToLatest()],
    ['a jump to the first unread', (app: AppState) => ((app.dividerSeq = 70), app.jumpToUnread())],
    ['the window with new pictures', (app: AppState, ipc: FakeIpc) => {
      ipc.on('core_accounts', { accounts: [{ id: 'a', companyName: 'Acme', connection: 'online' }] });
      app.hasAfter = false;
      app.apply({ kind: 'images', data: { accountId: 'a' } });
    }],
  ])('keeps a message that arrives while %s is read, which may have been read before it', async (_, read) => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => raw(`k${from + i}`, { seq: from + i }));
    const answer = new Deferred();
    ipc.on('core_messages', { channelId: 'c', messages: page(41, 20), hasMoreBefore: true, hasMoreAfter: true }, answer);
    await app.openChannel('a', 'c', 50);
    const reading = read(app, ipc);
    await settle();
    events.emit('core://event', { type: 'messagesChanged', accountId: 'a', channelId: 'c', upserted: [raw('k81', { seq: 81 })], removed: ['k70'] });
    await settle();
    answer.resolve({ channelId: 'c', messages: page(61, 20), hasMoreBefore: true, hasMoreAfter: false });
    await reading;
    await settle();
    const seqs = app.messages.map((m) => m.seq);
    expect([seqs.at(-1), seqs.includes(70), app.hasAfter]).toEqual([81, false, false]);
  });

  it('reads the older page at once when its arrival overtakes the answer that it is being fetched', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => ({ key: `k${from + i}`, seq: from + i, channelId: 'c', delivery: 'sent' }));
    const fetching = new Deferred();
    ipc.on('core_messages', { channelId: 'c', messages: page(51, 50), hasMoreBefore: true }, fetching, { channelId: 'c', messages: page(1, 50), hasMoreBefore: false });
    await app.openChannel('a', 'c');
    const older = app.loadOlder();
    events.emit('core://event', { type: 'timelineReset', accountId: 'a', channelId: 'c' });
    await settle();
    fetching.resolve({ channelId: 'c', messages: [], hasMoreBefore: true, loading: true });
    await older;
    await settle();
    const anchors = ipc.named('core_messages').map((c) => (c.args.args as { anchor: unknown }).anchor);
    expect(anchors).toEqual([{ type: 'latest' }, { type: 'before', seq: 51 }, { type: 'before', seq: 51 }]);
    expect([app.messages.length, app.messages[0].seq, app.hasBefore]).toEqual([100, 1, false]);
  });

  it('reads a sidebar again once a frame however many change events arrive, one read at a time', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    const slow = new Deferred();
    ipc.on('core_sidebar', slow, { accountId: 'a', sections: [] });
    const reads = () => ipc.calls.filter((c) => c.command === 'core_sidebar').length;
    const burst = (n: number) => {
      for (let i = 0; i < n; i++) events.emit('core://event', { type: 'sidebarChanged', accountId: 'a' });
    };
    burst(5000);
    await settle();
    expect(reads()).toBe(0);
    vi.advanceTimersToNextFrame();
    await settle();
    expect(reads()).toBe(1);
    // Changes while that read is out wait for its answer, then one more read a frame later.
    burst(5000);
    vi.advanceTimersToNextFrame();
    vi.advanceTimersToNextFrame();
    await settle();
    expect(reads()).toBe(1);
    slow.resolve({ accountId: 'a', sections: [] });
    await settle();
    vi.advanceTimersToNextFrame();
    await settle();
    expect(reads()).toBe(2);
    vi.advanceTimersToNextFrame();
    await settle();
    expect(reads()).toBe(2);
  });

  it('keeps the scheduled list of the current account, whichever answer comes last', async () => {
    const { ipc, app } = setup();
    app.accounts = [...app.accounts, { ...app.accounts[0], id: 'b' }];
    app.accountId = 'a';
    const slow = new Deferred();
    const item = (key: string) => ({ items: [{ key, channelId: 'c', label: 'c', preview: key, sendAt: '2026-12-18T09:00:00Z' }] });
    ipc.on('core_scheduled', slow, item('b-1'), rejection({ code: 'INTERNAL', message: 'no' }));
    const first = app.refreshScheduled('a');
    await app.openAccount('b');
    slow.resolve(item('a-1'));
    await first;
    expect(app.scheduled.map((i) => i.key)).toEqual(['b-1']);
    // A failed load leaves the account's own list, never another account's.
    await app.openAccount('a');
    await settle();
    expect(app.scheduled).toEqual([]);
  });

  it('shows on the saved route only the saved items of its account', async () => {
    const { ipc, app } = setup();
    const items = (account: string) => ({ items: [{ accountId: account, channelId: 'c', channelLabel: 'c', seq: 1, preview: account, savedAt: '2026-12-18T09:00:00Z' }] });
    const slow = new Deferred();
    ipc.on('core_saved', items('a'), slow, items('b'), rejection({ code: 'INTERNAL', message: 'no' }));
    await app.openSaved('a');
    const stale = app.openSaved('a');
    await app.openSaved('b');
    slow.resolve(items('a'));
    await stale;
    expect(app.saved.map((i) => i.accountId)).toEqual(['b']);
    // A failed load leaves the route's own list, never another account's.
    await app.openSaved('a');
    expect(app.saved).toEqual([]);
  });

  it('shows a thread whose replies are all stored as soon as it is opened, and drops one opened before another', async () => {
    const { ipc, app } = setup();
    await app.openChannel('a', 'c');
    const root = message(raw('c-1', { seq: 1, thread: { replyCount: 1, unread: true } }));
    const thread = (rootKey: string, rootSeq: number, reply: string) => ({ root: raw(rootKey, { seq: rootSeq, thread: { replyCount: 1, unread: true } }), replies: [raw(reply, { seq: rootSeq + 10, threadRootSeq: rootSeq })] });
    // Every reply is stored: the core answers at once and sends no thread event after it.
    ipc.on('core_thread', thread('c-1', 1, 'r1'));
    await app.openThread(root);
    expect(app.thread?.replies.map((r) => r.id)).toEqual(['r1']);
    expect(app.pendingThread).toBeNull();
    expect(ipc.named('core_mark_thread_read').map((c) => c.args.args)).toEqual([{ accountId: 'a', channelId: 'c', rootSeq: 1, seq: 11 }]);
    const slow = new Deferred();
    ipc.on('core_thread', slow, thread('c-2', 2, 'r2'));
    const first = app.openThread(root);
    await app.openThread(message(raw('c-2', { seq: 2 })));
    slow.resolve(thread('c-1', 1, 'r1'));
    await first;
    expect(app.thread?.replies.map((r) => r.id)).toEqual(['r2']);
  });

  it('leaves the open thread\'s root alone when another account of the same company sees that message change', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    app.accounts = [...app.accounts, { ...app.accounts[0], id: 'b' }];
    await app.openChannel('a', 'c');
    ipc.on('core_thread', { root: raw('c-1', { seq: 1, thread: { replyCount: 1 } }), replies: [raw('r1', { seq: 11, threadRootSeq: 1 })] });
    await app.openThread(message(raw('c-1', { seq: 1 })));
    // The same message, as the other account sees it: written by that account's user.
    events.emit('core://event', { type: 'messagesChanged', accountId: 'b', channelId: 'c', upserted: [raw('c-1', { seq: 1, canEdit: true, author: { id: 'u', name: 'U', isMe: true } })], removed: [] });
    await settle();
    expect([app.thread?.root.own, app.thread?.root.canEdit]).toEqual([false, false]);
  });

  it('takes a discarded reply out of the open thread', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    await app.openChannel('a', 'c');
    ipc.on('core_thread', { root: raw('c-1', { seq: 1, thread: { replyCount: 1 } }), replies: [raw('r1', { seq: 11, threadRootSeq: 1 }), raw('own', { seq: null, threadRootSeq: 1, delivery: 'failed' })] });
    await app.openThread(message(raw('c-1', { seq: 1 })));
    events.emit('core://event', { type: 'messagesChanged', accountId: 'a', channelId: 'c', upserted: [], removed: ['own'] });
    await settle();
    expect(app.thread?.replies.map((r) => r.id)).toEqual(['r1']);
  });

  it('marks no reply of the open thread read while the conversation is out of sight', async () => {
    const { ipc, events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    await app.openChannel('a', 'c');
    ipc.on('core_thread', { root: raw('c-1', { seq: 1, thread: { replyCount: 1, unread: true } }), replies: [raw('r1', { seq: 11, threadRootSeq: 1 })] });
    await app.openThread(message(raw('c-1', { seq: 1 })));
    const reply = (key: string, seq: number) =>
      events.emit('core://event', { type: 'messagesChanged', accountId: 'a', channelId: 'c', upserted: [raw(key, { seq, threadRootSeq: 1 })], removed: [] });
    const marked = () => ipc.named('core_mark_thread_read').map((c) => (c.args.args as { seq: number }).seq);
    await app.openAll();
    reply('r2', 12);
    app.openSearch('x');
    reply('r3', 13);
    await settle();
    expect(marked()).toEqual([11]);
    const back = app.openChannel('a', 'c');
    await vi.advanceTimersByTimeAsync(50);
    await back;
    reply('r4', 14);
    await settle();
    expect(marked()).toEqual([11, 14]);
  });

  it('empties the typing names 5 seconds after the last event', () => {
    const { app } = setup();
    app.apply({ kind: 'typing', data: { accountId: 'a', channelId: 'c', names: ['Ann'] } });
    vi.advanceTimersByTime(4000);
    app.apply({ kind: 'typing', data: { accountId: 'a', channelId: 'c', names: ['Ann', 'Bo'] } });
    vi.advanceTimersByTime(4999);
    expect(app.typingFor('a', 'c')).toEqual(['Ann', 'Bo']);
    vi.advanceTimersByTime(1);
    expect(app.typingFor('a', 'c')).toEqual([]);
  });

  it.each([
    ['/unknown hello', null, 'No app here knows /unknown.'],
    ['/Bad!', null, 'No app here knows /Bad!.'],
    ['/deploy now', Date.now() + 60000, 'App commands cannot be sent later.'],
  ])('refuses %s and sends nothing', async (text, sendAt, toast) => {
    const { ipc, app, toasts } = setup();
    ipc.on('core_commands', [{ command: '/other' }]);
    await app.openChannel('a', 'c');
    await app.send(text, null, sendAt);
    expect(toasts.toasts.map((t) => t.text)).toEqual([toast]);
    expect(ipc.named('core_send')).toEqual([]);
    expect(ipc.named('core_run_command')).toEqual([]);
  });

  it.each([
    ['an unknown command', [{ command: '/other' }], null, false],
    ['a command list that cannot be read', rejection({ code: 'UPSTREAM_UNAVAILABLE', message: 'offline' }), null, false],
    ['a command the app did not answer', [{ command: '/deploy' }], rejection({ code: 'UPSTREAM_UNAVAILABLE', message: 'timeout' }), false],
    ['a command the app answered', [{ command: '/deploy' }], { blocks: [], cards: [], inChannel: true }, true],
  ])('sends no message for %s, and says the text was taken only when the app took it', async (_case, commands, answer, taken) => {
    const { ipc, app } = setup();
    ipc.on('core_commands', commands).on('core_run_command', answer);
    await app.openChannel('a', 'c');
    expect(await app.send('/deploy prod')).toBe(taken);
    expect(ipc.named('core_send')).toEqual([]);
  });

  it.each([
    ['cards alone', { blocks: [], cards: [{ type: 'rich', blocks: [{ type: 'divider' }] }], inChannel: false }, 1],
    ['an answer posted to the channel', { blocks: [{ type: 'paragraph', inlines: [] }], cards: [], inChannel: true }, null],
    ['nothing', { blocks: [], cards: [], inChannel: false }, null],
  ])('shows a command answer of %s only when it is private and not empty', async (_what, answer, cards) => {
    const { ipc, app } = setup();
    ipc.on('core_commands', [{ command: '/deploy', appName: 'CI Bot' }]).on('core_run_command', answer);
    await app.openChannel('a', 'c');
    await app.send('/deploy prod');
    expect(ipc.named('core_run_command').map((c) => c.args.args)).toEqual([{ accountId: 'a', channelId: 'c', command: '/deploy', text: 'prod' }]);
    expect(app.commandAnswer?.answer.cards.length ?? null).toBe(cards);
  });

  it('holds read marking after marking unread until a message is sent', async () => {
    const { ipc, app } = setup();
    await app.openChannel('a', 'c');
    await app.markUnread(message(raw('c-1', { seq: 1 })));
    await app.markRead();
    expect(ipc.named('core_mark_read')).toEqual([]);
    expect(app.dividerSeq).toBe(0);
    await app.send('hi');
    await app.markRead();
    expect(ipc.named('core_mark_read').map((c) => c.args.args)).toEqual([{ accountId: 'a', channelId: 'c', seq: 2 }]);
  });

  it('leaves a conversation opened while a message of another was being marked unread reading as before', async () => {
    const { ipc, app } = setup();
    const slow = new Deferred();
    ipc.on('core_mark_unread', slow);
    await app.openChannel('a', 'c');
    const marking = app.markUnread(message(raw('c-5', { seq: 5 })));
    await app.openChannel('a', 'd');
    const divider = app.dividerSeq;
    slow.resolve(null);
    await marking;
    expect([app.holdRead, app.dividerSeq]).toEqual([false, divider]);
    await app.markRead();
    expect(ipc.named('core_mark_read').map((c) => c.args.args)).toEqual([{ accountId: 'a', channelId: 'd', seq: 2 }]);
  });

  it('reports the time zone at start and a network change per online event', async () => {
    const { ipc, app } = setup();
    vi.spyOn(Date.prototype, 'getTimezoneOffset').mockReturnValue(-120);
    ipc.on('core_accounts', { accounts: [] });
    ipc.on('core_preferences', { theme: 'dark', density: 'compact', notifications: [], server: [] });
    await app.start();
    window.dispatchEvent(new Event('online'));
    window.dispatchEvent(new Event('online'));
    expect(ipc.named('core_set_utc_offset').map((c) => c.args)).toEqual([{ args: { minutes: 120 } }]);
    expect(ipc.named('core_network_changed')).toHaveLength(2);
    expect([app.ready, document.documentElement.dataset.theme, document.documentElement.dataset.density]).toEqual([true, 'dark', 'compact']);
    expect(ipc.named('shell_set_badge').map((c) => c.args)).toEqual([{ count: 0 }]);
  });

  it('reports the time zone again when summer time begins, and only then', async () => {
    const { ipc, app } = setup();
    const offset = vi.spyOn(Date.prototype, 'getTimezoneOffset').mockReturnValue(-60);
    ipc.on('core_accounts', { accounts: [] });
    ipc.on('core_preferences', { theme: 'system', density: 'comfortable', notifications: [], server: [] });
    await app.start();
    vi.advanceTimersByTime(5 * 60000);
    offset.mockReturnValue(-120);
    vi.advanceTimersByTime(60000);
    vi.advanceTimersByTime(5 * 60000);
    expect(ipc.named('core_set_utc_offset').map((c) => c.args)).toEqual([{ args: { minutes: 60 } }, { args: { minutes: 120 } }]);
  });

  it('keeps an account list that changed while it started over the one it read first', async () => {
    const { ipc, events, app } = setup();
    const view = (connection: string, mentions: number) => ({ accounts: [{ id: 'a', companyName: 'Acme', connection, badge: { unread: false, mentions } }] });
    // The connection comes up between the start's read of the accounts and its preferences.
    ipc.on('core_accounts', view('connecting', 0), view('online', 3));
    const preferences = new Deferred();
    ipc.on('core_preferences', preferences);
    ipc.on('core_sidebar', { sections: [] });
    const started = app.start();
    await settle();
    events.emit('core://event', { type: 'connectionChanged', accountId: 'a' });
    await settle();
    preferences.resolve({ theme: 'light', density: 'comfortable', notifications: [], server: [] });
    await started;
    expect(app.accounts.map((a) => [a.connection, a.mentions])).toEqual([['connected', 3]]);
    expect(ipc.named('shell_set_badge').at(-1)?.args).toEqual({ count: 3 });
  });

  it('says who declined an outgoing call, and which ringing call was missed', () => {
    const { app, toasts } = setup();
    app.apply({ kind: 'call.ended', data: { accountId: 'a', channelId: 'c', callId: 'x', end: 'declined', by: 'Ann', reply: 'In a meeting' } });
    app.apply({ kind: 'call.incoming', data: { accountId: 'a', channelId: 'c', callId: 'y', url: 'u', company: 'Acme', from: 'Bo' } });
    app.apply({ kind: 'call.incoming', data: { accountId: 'a', channelId: 'c', callId: 'y', url: 'u', company: 'Acme', from: 'Bo' } });
    expect(app.calls).toHaveLength(1);
    app.apply({ kind: 'call.ended', data: { accountId: 'a', channelId: 'c', callId: 'y', end: 'missed', by: null, reply: null } });
    expect(app.calls).toEqual([]);
    expect(toasts.toasts.map((t) => t.text)).toEqual(['Ann: In a meeting', 'Missed call from Bo']);
  });

  it('keeps how far each transfer is from the core\'s events until its command ends it', () => {
    const { events, app } = setup();
    app.bridge.subscribe((e) => app.apply(e));
    const progress = (kind: string, done: number, extra: Record<string, unknown> = {}) =>
      events.emit('core://event', { type: 'transferProgress', accountId: 'a', channelId: 'c', kind, done, ...extra });
    progress('download', 1000, { nodeId: 'n', total: 8000 });
    progress('download', 5000, { nodeId: 'n', total: 8000 });
    progress('export', 450);
    expect([app.transferOf('download', 'n'), app.transferOf('export'), app.transferOf('download', 'other')]).toEqual([
      { done: 5000, total: 8000 },
      { done: 450, total: null },
      null,
    ]);
    app.endTransfer('download', 'n');
    expect([app.transferOf('download', 'n'), app.transferOf('export')]).toEqual([null, { done: 450, total: null }]);
  });
});
