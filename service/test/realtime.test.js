import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { admin, hex, uuidText, startService, online, Client, frame, request } from './client.js';

let svc;
let ids;
let cm = 0;
const newId = () => hex(`0190c000-0000-7000-8000-${(++cm).toString(16).padStart(12, '0')}`);

before(async () => {
  svc = await startService(['--settings', JSON.stringify({ limits: { message_max_bytes: 100 } })]);
  ids = svc.ids;
});
after(() => svc?.stop());

const ofKind = (kind) => (f) => f.t === 'channel.event' && f.d.event.kind === kind;

test('message changes: answers to the sender, events to the members, refusals', async () => {
  const a = await online(svc, 'token-alice');
  const b = await online(svc, 'token-bob');
  const G = hex(ids.general);
  a.send('msg.send', { channel: G, client_msg_id: newId(), body: 'to be changed' }, 1);
  const seq = Number((await a.next((f) => f.t === 'msg.ack')).d.seq);
  await b.next(ofKind('message.new'));

  const steps = [
    ['msg.edit', { channel: G, seq, body: 'changed' }, 'message.edit', (d) => assert.equal(d.body, 'changed')],
    ['reaction.add', { channel: G, seq, emoji: ':+1:' }, 'reaction.add', (d) => assert.equal(uuidText(d.user), ids.alice)],
    ['reaction.remove', { channel: G, seq, emoji: ':+1:' }, 'reaction.remove', (d) => assert.equal(d.emoji, ':+1:')],
    ['msg.delete', { channel: G, seq }, 'message.delete', (d) => assert.equal(typeof d.deleted_at, 'bigint')],
  ];
  let r = 10;
  for (const [t, d, kind, check] of steps) {
    a.send(t, d, ++r);
    const ack = await a.next((f) => f.r === r);
    assert.equal(ack.t, 'ack', t);
    const ev = await b.next(ofKind(kind));
    assert.equal(Number(ev.d.event.data.msg_seq), seq, t);
    assert.equal(Number(ack.d.seq), Number(ev.d.seq), t);
    assert.equal(uuidText(ev.d.actor), ids.alice, t);
    check(ev.d.event.data);
  }

  b.send('msg.send', { channel: G, client_msg_id: newId(), body: 'bob says' }, 40);
  const bobSeq = Number((await b.next((f) => f.t === 'msg.ack')).d.seq);
  const refusals = [
    ['edit of another one\'s message', 'msg.edit', { channel: G, seq: bobSeq, body: 'x' }, 'FORBIDDEN'],
    ['not a member', 'msg.send', { channel: hex(ids.secret), client_msg_id: newId(), body: 'x' }, 'NOT_A_MEMBER', b],
    ['archived', 'msg.send', { channel: hex(ids['old-news']), client_msg_id: newId(), body: 'x' }, 'CHANNEL_ARCHIVED'],
    ['too large', 'msg.send', { channel: G, client_msg_id: newId(), body: 'x'.repeat(101) }, 'MESSAGE_TOO_LARGE'],
    ['no such thread', 'msg.send', { channel: G, client_msg_id: newId(), body: 'x', thread_root_seq: 99999 }, 'NOT_FOUND'],
    ['deleted message', 'reaction.add', { channel: G, seq, emoji: ':x:' }, 'NOT_FOUND'],
    ['unknown channel', 'typing', { channel: newId() }, 'NOT_FOUND'],
    ['unknown frame type', 'msg.frobnicate', {}, 'VALIDATION_ERROR'],
    ['a second hello', 'hello', { session: 'token-alice', device_id: newId(), user_seq: 0, client_version: 'x', capabilities: [] }, 'VALIDATION_ERROR'],
  ];
  for (const [name, t, d, code, who = a] of refusals) {
    who.send(t, d, ++r);
    const e = await who.next((f) => f.r === r);
    assert.equal(e.t, 'error', name);
    assert.equal(e.d.code, code, name);
  }

  await admin(svc, 'PATCH', '/settings', { enforceRates: true, limits: { send_per_sec: 1, send_burst: 2 } });
  const answers = [];
  for (let i = 0; i < 3; i++) {
    a.send('msg.send', { channel: G, client_msg_id: newId(), body: `burst ${i}` }, 60 + i);
    answers.push(await a.next((f) => f.r === 60 + i));
  }
  await admin(svc, 'PATCH', '/settings', { enforceRates: false });
  assert.deepEqual(answers.map((f) => f.t), ['msg.ack', 'msg.ack', 'error']);
  assert.equal(answers[2].d.code, 'RATE_LIMITED');
  assert.ok(answers[2].d.details.retry_after_ms > 0);
  a.close();
  b.close();
});

test('reads, typing, presence, calls and token refresh', async () => {
  const a = await online(svc, 'token-alice');
  const b = await online(svc, 'token-bob');
  const G = hex(ids.general);

  a.send('read', { channel: G, seq: 2 }, 1);
  assert.equal((await a.next((f) => f.r === 1)).t, 'ack');
  const read = await a.next((f) => f.t === 'user.event' && f.d.event.kind === 'read');
  assert.equal(Number(read.d.event.data.seq) >= 2, true);

  a.send('typing', { channel: G, thread_root_seq: 3 });
  const ty = await b.next((f) => f.t === 'typing');
  assert.equal(uuidText(ty.d.user), ids.alice);
  assert.equal(ty.d.thread_root_seq, 3);

  a.send('presence.sub', { users: [hex(ids.bob), hex(ids.dave)] }, 2);
  const list = await a.next((f) => f.t === 'presence.list');
  assert.equal(list.r, 2);
  const states = Object.fromEntries(list.d.users.map((p) => [uuidText(p.user), p.state]));
  assert.deepEqual(states, { [ids.bob]: 'active', [ids.dave]: 'offline' });
  const d = await online(svc, 'token-dave');
  assert.equal((await a.next((f) => f.t === 'presence')).d.state, 'active');

  const call = newId();
  a.send('call.ring', { channel: G, call_id: call, url: 'https://meet.example.test/x' }, 3);
  assert.equal((await a.next((f) => f.r === 3)).t, 'ack');
  const ring = await b.next((f) => f.t === 'call.ring');
  assert.equal(uuidText(ring.d.from), ids.alice);
  b.send('call.decline', { channel: G, call_id: call, reply: 'busy' }, 4);
  const dec = await a.next((f) => f.t === 'call.decline');
  assert.equal(uuidText(dec.d.user), ids.bob);
  assert.equal(dec.d.reply, 'busy');

  a.send('auth.refresh', { token: 'token-alice' }, 5);
  const ref = await a.next((f) => f.r === 5);
  assert.equal(ref.t, 'auth.refreshed');
  assert.equal(typeof ref.d.refresh_deadline, 'bigint');
  a.send('auth.refresh', { token: 'token-bob' }, 6);
  assert.equal((await a.next((f) => f.r === 6)).d.code, 'UNAUTHORIZED');
  for (const c of [a, b, d]) c.close();
});

test('catch-up: events since a seq, user events since a user_seq, resync', async () => {
  const a = await online(svc, 'token-alice');
  a.send('channel.events_since', { channel: hex(ids.general), seq: 0, limit: 2 }, 7);
  const page = await a.next((f) => f.t === 'channel.events');
  assert.equal(page.r, 7);
  assert.deepEqual(page.d.events.map((e) => Number(e.seq)), [1, 2]);
  assert.equal(page.d.more, true);
  assert.equal(page.d.events[0].event.kind, 'message.new');
  let seqNow = 0;
  for (const seq of [1, 2, 3]) {
    a.send('read', { channel: hex(ids.general), seq, unread: true }, 20 + seq);
    seqNow = Number((await a.next((f) => f.t === 'user.event')).d.user_seq);
  }
  a.close();

  await admin(svc, 'PATCH', '/settings', { pages: { userEvents: 2 } });
  const b = await new Client(svc, 'token-alice').connect();
  await b.hello(seqNow - 3);
  const got = [];
  for (;;) {
    const f = await b.next((x) => x.t === 'user.events');
    got.push(...f.d.events.map((e) => Number(e.user_seq)));
    if (!f.d.more) break;
  }
  assert.deepEqual(got, [seqNow - 2, seqNow - 1, seqNow]);
  await b.next((f) => f.t === 'channels.state');
  b.close();

  const c = await new Client(svc, 'token-alice').connect();
  await c.hello(seqNow + 50);
  assert.equal((await c.next((f) => f.t === 'resync.required')).d.reason, 'user_seq_gone');
  c.close();
});

test('bumps instead of events, warm channels, server pings, moves and cell epochs', async () => {
  await admin(svc, 'PATCH', '/settings', { fanout: 'bump' });
  const a = await online(svc, 'token-alice');
  const b = await online(svc, 'token-bob');
  b.send('channels.warm', { ids: [hex(ids.random)] });
  a.send('msg.send', { channel: hex(ids.general), client_msg_id: newId(), body: `hi <@${ids.bob}>` }, 1);
  const bump = await b.next((f) => f.t === 'channel.bump');
  assert.equal(uuidText(bump.d.channel), ids.general);
  assert.equal(bump.d.mention, true);
  a.send('msg.send', { channel: hex(ids.random), client_msg_id: newId(), body: 'warm' }, 2);
  await b.next(ofKind('message.new'));
  await admin(svc, 'PATCH', '/settings', { fanout: 'auto' });

  const { r } = (await admin(svc, 'POST', `/sessions/${b.session}/ping`)).json;
  assert.equal((await b.next((f) => f.t === 'ping')).r, r);

  const epoch = Number(a.welcome.d.cell_epoch);
  assert.equal((await admin(svc, 'POST', '/cell-epoch', {})).json.cell_epoch, epoch + 1);
  await admin(svc, 'POST', `/sessions/${a.session}/move`, { url: 'https://elsewhere.example.test' });
  assert.equal((await a.next((f) => f.t === 'moved')).d.url, 'https://elsewhere.example.test');
  assert.equal(await a.closedWith(), 4004);
  const again = await online(svc, 'token-alice');
  assert.equal(Number(again.welcome.d.cell_epoch), epoch + 1);

  await admin(svc, 'POST', `/sessions/${again.session}/silent`, { silent: true });
  again.send('ping', {}, 9);
  await assert.rejects(again.next((f) => f.t === 'pong', 300), /no matching frame/);
  again.close();
  b.close();
});

test('payloads of every frame type with values of the wrong kinds get an answer, not a crash', async () => {
  const a = await online(svc, 'token-alice');
  let x = 12345;
  const rnd = (n) => { x = (x * 1103515245 + 12345) % 2147483648; return x % n; };
  const values = () => [
    null, true, -1, 0, 7, 2 ** 40, -(2 ** 40), 'text', '', new Uint8Array(rnd(20)), hex(ids.general), [1, 'a'], { k: 1 }, 2n ** 64n - 1n, 1.5,
  ][rnd(15)];
  const shapes = {
    'hello': ['session', 'device_id', 'user_seq', 'client_version', 'capabilities'],
    'auth.refresh': ['token'], 'channels.warm': ['ids'], 'channel.events_since': ['channel', 'seq', 'limit'],
    'msg.send': ['channel', 'client_msg_id', 'body', 'thread_root_seq', 'attachments'],
    'msg.edit': ['channel', 'seq', 'body', 'attachments'], 'msg.delete': ['channel', 'seq'],
    'reaction.add': ['channel', 'seq', 'emoji'], 'reaction.remove': ['channel', 'seq', 'emoji'],
    'read': ['channel', 'seq', 'thread_root_seq', 'unread'], 'typing': ['channel', 'thread_root_seq'],
    'presence.sub': ['users'], 'call.ring': ['channel', 'call_id', 'url'], 'call.answer': ['channel', 'call_id'],
    'call.decline': ['channel', 'call_id', 'reply'], 'call.cancel': ['channel', 'call_id'], 'ping': [],
  };
  let r = 1000;
  for (let round = 0; round < 12; round++) {
    for (const [t, fields] of Object.entries(shapes)) {
      const d = {};
      for (const k of fields) if (rnd(4)) d[k] = values();
      a.send(t, d, ++r);
      const ans = await a.next((f) => f.r === r);
      assert.ok(ans.t, `${t} ${JSON.stringify(Object.keys(d))}`);
    }
  }
  a.send('ping', {}, 1);
  assert.equal((await a.next((f) => f.r === 1)).t, 'pong');
  assert.deepEqual((await admin(svc, 'GET', '/log?kind=ws-fault')).json.entries, []);
  a.close();
});

// A msg.send frame whose one attachment carries data nested `depth` arrays deep, built by hand:
// the test's own packer recurses.
function deepSend(channel, clientMsgId, depth, r) {
  const marker = 'DEEP-DATA-MARKER';
  const bytes = Buffer.from(frame('msg.send', { channel, client_msg_id: clientMsgId, body: 'deep', attachments: [{ kind: 'x-poll', data: marker }] }, r));
  const at = bytes.indexOf(Buffer.from(marker));
  return Buffer.concat([bytes.subarray(0, at - 1), Buffer.alloc(depth, 0x91), Buffer.from([0xc0]), bytes.subarray(at + marker.length)]);
}

test('attachment data nested too deep, kinds named like object members, frames over 1 MiB', async () => {
  const a = await online(svc, 'token-alice');
  const b = await online(svc, 'token-bob');
  const G = hex(ids.general);
  for (const [depth, r] of [[33, 501], [30000, 502]]) {
    a.sendRaw(deepSend(G, newId(), depth, r));
    const e = await a.next((f) => f.r === r);
    assert.equal(e.t, 'error', `depth ${depth}`);
    assert.equal(e.d.code, 'VALIDATION_ERROR');
    assert.equal(e.d.details.field, 'attachments');
  }
  a.sendRaw(deepSend(G, newId(), 32, 503));
  assert.equal((await a.next((f) => f.r === 503)).t, 'msg.ack');
  let data = (await b.next(ofKind('message.new'))).d.event.data.message.attachments[0].data;
  let levels = 0;
  for (; Array.isArray(data); data = data[0]) levels += 1;
  assert.equal(levels, 32);
  const history = await request(svc, 'GET', `/api/v1/channels/${ids.general}/messages`, { token: 'token-bob' });
  assert.equal(history.status, 200, history.text);

  // Unknown kinds are kept, whatever their name.
  for (const kind of ['__proto__', 'constructor', 'toString', 'hasOwnProperty']) {
    a.send('msg.send', { channel: G, client_msg_id: newId(), body: kind, attachments: [{ kind, data: [1] }, { kind }] }, 510);
    assert.equal((await a.next((f) => f.r === 510)).t, 'msg.ack', kind);
    const m = (await b.next(ofKind('message.new'))).d.event.data.message;
    assert.deepEqual(m.attachments, [{ kind, data: [1] }, { kind }], kind);
  }

  a.sendRaw(Buffer.alloc((1 << 20) + 1, 0xc0));
  const big = await a.next((f) => f.t === 'error');
  assert.equal(big.d.code, 'MESSAGE_TOO_LARGE');
  a.send('ping', {}, 520);
  assert.equal((await a.next((f) => f.r === 520)).t, 'pong', 'the connection stays open');
  a.close();
  b.close();
});
