import { describe, expect, it } from 'vitest';
import { CoreBridge, MAX_UPLOAD_BYTES, MESSAGE_CACHE_LIMIT } from '../src/lib/bridge';
import { Deferred, FakeEvents, FakeIpc, rejection, settle } from './support';

const ACC = 'a0000000-0000-0000-0000-000000000001';
const CH = 'c0000000-0000-0000-0000-000000000001';

function setup() {
  const ipc = new FakeIpc();
  const events = new FakeEvents();
  const copied: string[] = [];
  const bridge = new CoreBridge(ipc, events, { writeText: async (t) => void copied.push(t) });
  return { ipc, events, bridge, copied };
}

function cache(bridge: CoreBridge, ...messages: Record<string, unknown>[]) {
  bridge.messages.putAll(messages.map((m) => ({ channelId: CH, author: { id: 'u', name: 'U' }, ...m })));
}

describe('argument shaping', () => {
  const sent = { key: 'k-sent', seq: 7, delivery: 'sent', reactions: [{ emoji: '👍', mine: true }] };
  const pending = { key: 'k-pending', delivery: 'pending' };
  const cases: [string, (b: CoreBridge) => Promise<unknown>, string, Record<string, unknown>][] = [
    ['accounts', (b) => b.accounts(), 'core_accounts', {}],
    ['everything', (b) => b.everything(), 'core_everything', {}],
    ['preferences', (b) => b.preferences(), 'core_preferences', {}],
    ['messages', (b) => b.messagesWindow(ACC, CH, { type: 'before', seq: 4 }, 160), 'core_messages', { accountId: ACC, channelId: CH, anchor: { type: 'before', seq: 4 }, limit: 160 }],
    ['react toggles own', (b) => b.react(ACC, CH, 'k-sent', '👍'), 'core_react', { accountId: ACC, channelId: CH, seq: 7, emoji: '👍', add: false }],
    ['react adds', (b) => b.react(ACC, CH, 'k-sent', '🎉'), 'core_react', { accountId: ACC, channelId: CH, seq: 7, emoji: '🎉', add: true }],
    ['remove sent', (b) => b.remove(ACC, CH, 'k-sent'), 'core_delete', { accountId: ACC, channelId: CH, seq: 7 }],
    ['remove pending', (b) => b.remove(ACC, CH, 'k-pending'), 'core_discard', { accountId: ACC, key: 'k-pending' }],
    ['source unsent', (b) => b.source(ACC, CH, 'k-pending'), 'core_message_source', { accountId: ACC, channelId: CH, seq: null, key: 'k-pending' }],
    ['send scheduled', (b) => b.send(ACC, CH, 'hi', null, Date.UTC(2026, 0, 2, 10, 15, 42, 900)), 'core_send', { accountId: ACC, channelId: CH, draft: { body: 'hi', threadRootSeq: null, files: [], sendAt: '2026-01-02T10:15:42Z' } }],
    ['send now', (b) => b.send(ACC, CH, 'hi', 3), 'core_send', { accountId: ACC, channelId: CH, draft: { body: 'hi', threadRootSeq: 3, files: [] } }],
    ['run command without root', (b) => b.runCommand(ACC, CH, '/deploy', 'x', null), 'core_run_command', { accountId: ACC, channelId: CH, command: '/deploy', text: 'x' }],
    ['draft of a thread', (b) => b.draft(ACC, CH, 9), 'core_draft', { accountId: ACC, channelId: CH, threadRoot: 9 }],
    ['draft of a channel', (b) => b.draft(ACC, CH), 'core_draft', { accountId: ACC, channelId: CH }],
    ['create channel without topic', (b) => b.createChannel(ACC, { name: 'ops', topic: '', private: true, members: [] }), 'core_create_channel', { accountId: ACC, input: { name: 'ops', private: true, members: [] } }],
    ['cancel scheduled', (b) => b.cancelScheduled(ACC, 'k'), 'core_discard', { accountId: ACC, key: 'k' }],
    ['dnd off', (b) => b.setDnd(ACC, null), 'core_set_dnd', { accountId: ACC, until: null }],
    ['membership', (b) => b.setMembership(ACC, CH, { level: 'mentions', muted: true, hidden: false, section: null }), 'core_set_membership', { accountId: ACC, channelId: CH, settings: { notify: 'mentions', muted: true, hidden: false } }],
    ['save with reminder', (b) => b.save(ACC, CH, 'k-sent', Date.UTC(2026, 5, 1, 8, 0, 0, 500)), 'core_save', { accountId: ACC, channelId: CH, seq: 7, remindAt: '2026-06-01T08:00:00Z' }],
  ];

  it.each(cases)('%s', async (_name, run, command, args) => {
    const { ipc, bridge } = setup();
    cache(bridge, sent, pending);
    await run(bridge);
    const call = ipc.calls.find((c) => c.command.startsWith('core_'));
    expect(call).toEqual({ command, args: { args } });
  });

  it('sends shell commands without an args record', async () => {
    const { ipc } = setup();
    const { ShellPlatform } = await import('../src/lib/shell');
    const shell = new ShellPlatform(ipc, new FakeEvents(), 'Mozilla/5.0 (X11; Linux x86_64)');
    await shell.setBadge(3);
    await shell.openExternal('https://example.org');
    expect(ipc.calls).toEqual([
      { command: 'shell_set_badge', args: { count: 3 } },
      { command: 'shell_open_external', args: { url: 'https://example.org' } },
    ]);
    expect(shell.os()).toBe('linux');
  });

  it('uploads a pasted image by a fixed name and then sends its reference', async () => {
    const { ipc, bridge } = setup();
    ipc.on('core_upload_data', { drive: 'd', nodeId: 'n' });
    const bytes = new Uint8Array([1, 2, 3]);
    await bridge.attach(ACC, CH, { name: '', type: 'image/png', size: 3, arrayBuffer: async () => bytes.buffer });
    expect(ipc.calls.map((c) => c.args.args)).toEqual([
      { accountId: ACC, channelId: CH, name: 'plakken.png', mime: 'image/png', data: [1, 2, 3] },
      { accountId: ACC, channelId: CH, draft: { body: '', threadRootSeq: null, files: [{ drive: 'd', nodeId: 'n' }] } },
    ]);
  });

  it('copies a guest access key as prefix and unpadded base64url', async () => {
    const { ipc, bridge, copied } = setup();
    ipc.on('core_guest_operation', '{"k":"??>"}');
    expect(await bridge.guestOperation(null, 'copyAccessKey', {})).toBeNull();
    expect(ipc.calls[0].args).toEqual({ args: { accountId: null, action: 'accessKey', request: '{}' } });
    expect(copied[0]).toMatch(/^.{20}eyJrIjoiPz8-In0$/);
  });

  it('fails copying an access key where the page has no clipboard, instead of answering as done', async () => {
    const ipc = new FakeIpc().on('core_guest_operation', '{"k":"v"}');
    const bridge = new CoreBridge(ipc, new FakeEvents(), null);
    await expect(bridge.guestOperation('a1', 'copyAccessKey', {})).rejects.toMatchObject({ code: 'INTERNAL' });
  });
});

describe('answers the page does not read', () => {
  it('asks the shell to leave out the activation answer, and only that one', async () => {
    const { ipc, bridge } = setup();
    await bridge.activate(ACC);
    await bridge.sidebar(ACC).catch(() => undefined);
    expect(ipc.calls.map((c) => [c.command, c.options])).toEqual([
      ['core_set_active', { discard: true }],
      ['core_sidebar', undefined],
    ]);
  });

  it('posts discard only when it is asked for', async () => {
    const posted: unknown[] = [];
    const w = globalThis as unknown as { webkit?: unknown };
    w.webkit = { messageHandlers: { talvenor: { postMessage: async (m: unknown) => { posted.push(m); return null; } } } };
    try {
      const { ShellIpcClient } = await import('../src/lib/ipc');
      const client = new ShellIpcClient();
      await client.invoke('core_set_active', { args: { accountId: ACC } }, { discard: true });
      await client.invoke('core_sidebar', { args: { accountId: ACC } });
      expect(posted).toEqual([
        { cmd: 'core_set_active', payload: { args: { accountId: ACC } }, discard: true },
        { cmd: 'core_sidebar', payload: { args: { accountId: ACC } } },
      ]);
    } finally {
      delete w.webkit;
    }
  });
});

describe('errors made by the bridge', () => {
  const big = { name: 'a.bin', type: '', size: MAX_UPLOAD_BYTES + 1, arrayBuffer: async () => new ArrayBuffer(0) };
  const cases: [string, (b: CoreBridge) => Promise<unknown>, string, string][] = [
    ['message not cached', (b) => b.react(ACC, CH, 'gone', '👍'), 'NOT_FOUND', 'message is not on screen'],
    ['unsent message', (b) => b.pin(ACC, CH, 'k-pending', true), 'VALIDATION_ERROR', 'message is not sent yet'],
    ['card action without seq', (b) => b.cardAction(ACC, CH, 'k-pending', { actionId: 'a', blockId: null, value: null }), 'VALIDATION_ERROR', 'not an action of a sent message'],
    ['button without action', (b) => b.cardAction(ACC, CH, 'k-sent', { actionId: null, blockId: null, value: null }), 'VALIDATION_ERROR', 'not an action of a sent message'],
    ['file without Drive', (b) => b.downloadFile(ACC, CH, { source: null, name: 'a', size: 1, mime: '', received: false, deleteAfter: null }), 'VALIDATION_ERROR', 'Missing Drive reference'],
    ['appointment without uid', (b) => b.answerEvent(ACC, { uid: null, start: 0, end: 0 }, 'accepted'), 'VALIDATION_ERROR', 'appointment without uid'],
    ['thread loading', (b) => b.thread(ACC, CH, 3), 'NOT_FOUND', 'thread is loading'],
    ['wait without sign-in', (b) => b.signIn('a@b.c'), 'VALIDATION_ERROR', 'no sign-in in progress'],
    ['code without sign-in', (b) => b.signInWithCode(), 'VALIDATION_ERROR', 'no sign-in in progress'],
    ['file too large', (b) => b.attach(ACC, CH, big), 'MESSAGE_TOO_LARGE', 'file too large'],
  ];

  it.each(cases)('%s', async (_name, run, code, message) => {
    const { ipc, bridge } = setup();
    cache(bridge, { key: 'k-sent', seq: 1, delivery: 'sent' }, { key: 'k-pending', delivery: 'pending' });
    await expect(run(bridge)).rejects.toEqual({ code, message });
    expect(ipc.calls.filter((c) => c.command !== 'core_thread')).toEqual([]);
  });

  it('passes the core error object through and makes a malformed rejection INTERNAL', async () => {
    const { ipc, bridge } = setup();
    ipc.on('core_sidebar', rejection({ code: 'NOT_FOUND', message: 'unknown account', reason: 'x' }));
    await expect(bridge.sidebar(ACC)).rejects.toEqual({ code: 'NOT_FOUND', message: 'unknown account', reason: 'x' });
    ipc.on('core_sidebar', rejection(42));
    await expect(bridge.sidebar(ACC)).rejects.toMatchObject({ code: 'INTERNAL' });
  });

  it('keeps only the newest 5000 messages and moves a re-put key to the newest place', () => {
    const { bridge } = setup();
    cache(bridge, { key: 'first' });
    bridge.messages.putAll(Array.from({ length: MESSAGE_CACHE_LIMIT - 1 }, (_, i) => ({ key: `m${i}` })));
    cache(bridge, { key: 'first' });
    bridge.messages.putAll([{ key: 'newest' }]);
    expect(bridge.messages.size).toBe(MESSAGE_CACHE_LIMIT);
    expect(bridge.messages.get('first')).toBeDefined();
    expect(bridge.messages.get('m0')).toBeUndefined();
  });
});

describe('sign-in bookkeeping', () => {
  const SIGN = 's0000000-0000-0000-0000-000000000001';

  it('cancels an overtaken locate in the core and fails it with CANCELLED', async () => {
    const { ipc, bridge } = setup();
    const first = new Deferred();
    ipc.on('core_begin_sign_in', first, { type: 'browser', signInId: 'second', url: 'u' });
    const one = bridge.locate('a@b.nl');
    await bridge.locate('a@c.nl');
    first.resolve({ type: 'browser', signInId: 'first', url: 'u' });
    await expect(one).rejects.toEqual({ code: 'CANCELLED', message: 'sign-in cancelled' });
    expect(ipc.named('core_cancel_sign_in')).toEqual([{ command: 'core_cancel_sign_in', args: { args: { signInId: 'first' } } }]);
  });

  it.each([
    ['notFound', 'LOCATE_NOT_FOUND'],
    ['dnsMissing', 'TALVENOR_DNS_MISSING'],
    ['notEnabled', 'TALVENOR_NOT_ENABLED'],
    ['unreachable', 'UPSTREAM_UNAVAILABLE'],
    ['cancelled', 'CANCELLED'],
    ['expired', 'EXPIRED'],
    ['alreadyAdded', 'ALREADY_ADDED'],
    ['other', 'INTERNAL'],
    ['somethingNew', 'INTERNAL'],
  ])('maps the failure reason %s to %s', async (reason, code) => {
    const { ipc, bridge } = setup();
    ipc.on('core_begin_sign_in', { type: 'failed', signInId: SIGN, reason });
    await expect(bridge.locate('a@b.nl')).rejects.toEqual({ code, message: '' });
  });

  it('settles a wait with a step that came before it, and flags another address', async () => {
    const { ipc, events, bridge } = setup();
    ipc.on('core_begin_sign_in', { type: 'browser', signInId: SIGN, url: 'u' });
    await bridge.locate(' Ann@B.nl ');
    events.emit('core://event', JSON.stringify({ type: 'signIn', step: { type: 'confirm', signInId: SIGN, email: 'other@b.nl', displayName: 'Ann', companyName: 'B' } }));
    await settle();
    await expect(bridge.signIn(' Ann@B.nl ')).resolves.toEqual({
      handoffId: SIGN,
      email: 'other@b.nl',
      displayName: 'Ann',
      company: { name: 'B', color: '#636e80', logo: null },
      mismatch: true,
    });
  });

  it('fails a waiting sign-in when it is cancelled, and tells the core', async () => {
    const { ipc, bridge } = setup();
    ipc.on('core_begin_sign_in', { type: 'browser', signInId: SIGN, url: 'u' });
    await bridge.locate('a@b.nl');
    const waiting = bridge.signIn('a@b.nl');
    bridge.cancelSignIn();
    await expect(waiting).rejects.toEqual({ code: 'CANCELLED', message: '' });
    expect(ipc.named('core_cancel_sign_in')).toHaveLength(1);
  });

  it('answers the device code, and refuses any other step', async () => {
    const { ipc, bridge } = setup();
    ipc.on('core_begin_sign_in', { type: 'browser', signInId: SIGN, url: 'u' });
    ipc.on('core_device_sign_in', { type: 'deviceCode', signInId: SIGN, userCode: 'ABCD-EFGH', verificationUrl: 'https://idp/device' }, { type: 'browser', signInId: SIGN });
    await bridge.locate('a@b.nl');
    await expect(bridge.signInWithCode()).resolves.toEqual({ userCode: 'ABCD-EFGH', verificationUrl: 'https://idp/device' });
    await expect(bridge.signInWithCode()).rejects.toEqual({ code: 'INTERNAL', message: 'unexpected step browser' });
  });

  it('fails a confirmation whose account is not in the reloaded list', async () => {
    const { ipc, bridge } = setup();
    ipc.on('core_confirm_sign_in', 'new-id');
    ipc.on('core_accounts', { accounts: [{ id: 'old-id' }] });
    await expect(bridge.confirmAccount(SIGN)).rejects.toEqual({ code: 'NOT_FOUND', message: 'account not added' });
  });
});
