import { describe, expect, it } from 'vitest';
import { CoreBridge } from '../src/lib/bridge';
import type { UiEvent } from '../src/lib/events';
import { FakeEvents, FakeIpc, settle } from './support';

function setup() {
  const ipc = new FakeIpc();
  const events = new FakeEvents();
  const bridge = new CoreBridge(ipc, events, null);
  const seen: UiEvent[] = [];
  bridge.subscribe((e) => seen.push(e));
  return { ipc, events, bridge, seen };
}

describe('event pump', () => {
  it('passes upserts before removals, in order, and caches the upserts', async () => {
    const { events, bridge, seen } = setup();
    events.emit('core://event', JSON.stringify({
      type: 'messagesChanged',
      accountId: 'a',
      channelId: 'c',
      upserted: [{ key: 'm1', seq: 1, channelId: 'c', delivery: 'sent' }, { key: 'm2', channelId: 'c', delivery: 'pending' }],
      removed: ['m0'],
    }));
    await settle();
    expect(seen.map((e) => e.kind)).toEqual(['message.new', 'message.new', 'message.delete']);
    expect(seen[2].data).toEqual({ accountId: 'a', channelId: 'c', id: 'm0' });
    expect(bridge.messages.get('m2')).toMatchObject({ delivery: 'pending' });
  });

  it.each([
    ['an unknown event type', { type: 'brandNew', accountId: 'a' }],
    ['a payload that is not JSON', '{not json'],
    ['a payload without a type', { accountId: 'a' }],
    ['a notification', { type: 'notify', notification: {} }],
    ['a preferences change', { type: 'preferencesChanged' }],
  ])('ignores %s', async (_name, payload) => {
    const { events, seen } = setup();
    events.emit('core://event', payload);
    await settle();
    expect(seen).toEqual([]);
  });

  it.each([
    [{ type: 'sidebarChanged', accountId: 'a' }, { kind: 'sidebar', data: { accountId: 'a' } }],
    [{ type: 'presenceChanged', accountId: 'a', users: [] }, { kind: 'sidebar', data: { accountId: 'a' } }],
    [{ type: 'channelRemoved', accountId: 'a', channelId: 'c' }, { kind: 'timeline', data: { accountId: 'a', channelId: 'c' } }],
    [{ type: 'typing', typing: { accountId: 'a', channelId: 'c', users: [{ name: 'Ann' }] } }, { kind: 'typing', data: { accountId: 'a', channelId: 'c', names: ['Ann'] } }],
    [{ type: 'callEnded', accountId: 'a', channelId: 'c', callId: 'x', end: 'missed' }, { kind: 'call.ended', data: { accountId: 'a', channelId: 'c', callId: 'x', end: 'missed', by: null, reply: null } }],
  ])('converts %o', async (payload, expected) => {
    const { events, seen } = setup();
    events.emit('core://event', payload);
    await settle();
    expect(seen).toEqual([expected]);
  });

  it('reloads the accounts on a connection change and clears the cache for a guest that dropped', async () => {
    const { ipc, events, bridge, seen } = setup();
    ipc.on('core_accounts', { accounts: [{ id: 'g', guest: true, connection: 'offline' }] });
    bridge.messages.putAll([{ key: 'm' }]);
    bridge.sidebars.set('g', {});
    events.emit('core://event', { type: 'connectionChanged', accountId: 'g', state: 'offline' });
    await settle();
    expect(seen.map((e) => e.kind)).toEqual(['accounts']);
    expect(bridge.messages.size).toBe(0);
    expect(bridge.sidebars.has('g')).toBe(false);
  });

  it('listens to the core stream once however often it is asked', async () => {
    const { events, bridge } = setup();
    bridge.subscribe(() => undefined);
    await bridge.accounts();
    await settle();
    expect(events.handlers.get('core://event')).toHaveLength(1);
  });
});
