import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decode } from '@msgpack/msgpack';
import { Client, request, admin, hex, uuidText, startService, frame } from './client.js';
import { RequestLog } from '../src/log.js';
import { nowMicros } from '../src/wire.js';

let svc;
const ids = {};

before(async () => {
  svc = await startService(['--settings', JSON.stringify({ pages: { channelsState: 3 } })]);
  Object.assign(ids, svc.ids);
});

after(() => svc?.stop());

const envelopeKeys = (raw) => {
  // The envelope is a fixmap; its keys in the order written.
  const keys = [];
  let i = 1;
  const n = raw[0] & 0x0f;
  for (let k = 0; k < n; k++) {
    const len = raw[i] & 0x1f;
    keys.push(Buffer.from(raw.subarray(i + 1, i + 1 + len)).toString());
    i += 1 + len;
    // skip the value: only needed for "t" (a fixstr) and "r" (a small uint) before "d"
    if (keys.at(-1) === 't') i += 1 + (raw[i] & 0x1f);
    else if (keys.at(-1) === 'r') i += raw[i] < 0x80 ? 1 : raw[i] === 0xcc ? 2 : raw[i] === 0xcd ? 3 : 5;
    else break;
  }
  return keys;
};

test('hello, welcome and a paged channel snapshot', async () => {
  const c = await new Client(svc, 'token-alice').connect();
  const w = await c.hello(0, 9);
  assert.deepEqual(envelopeKeys(w.raw), ['t', 'r', 'd']);
  assert.equal(w.r, 9);
  assert.equal(uuidText(w.d.user_id), ids.alice);
  assert.ok(w.d.user_id instanceof Uint8Array && w.d.user_id.length === 16);
  assert.equal(typeof w.d.server_time, 'bigint', 'times are integer microseconds');
  assert.equal(Object.keys(w.d.limits).length >= 18, true);
  assert.equal(w.d.limits.frame_max_bytes, 65536);
  const rows = [];
  for (;;) {
    const s = await c.next((f) => f.t === 'channels.state');
    assert.equal(s.r, undefined);
    assert.ok(s.d.channels.length <= 3);
    rows.push(...s.d.channels);
    if (!s.d.more) break;
  }
  assert.ok(rows.length > 3, 'the snapshot spans several frames');
  const general = rows.find((r) => uuidText(r[0]) === ids.general);
  assert.equal(general.length, 4);
  assert.ok(general[1] >= general[2]);
  c.close();
});

test('send, acknowledgement, channel event and a repeated send', async () => {
  const since = (await admin(svc, 'GET', '/log?since=0')).json.seq;
  const a = await new Client(svc, 'token-alice').connect();
  const b = await new Client(svc, 'token-bob').connect();
  await a.hello();
  await b.hello();
  const cmid = hex('0190b000-0000-7000-8000-0000000000c1');
  a.send('msg.send', { channel: hex(ids.general), client_msg_id: cmid, body: 'hello <@' + ids.bob + '>' }, 21);
  const ack = await a.next((f) => f.t === 'msg.ack');
  assert.equal(ack.r, 21);
  assert.equal(uuidText(ack.d.channel), ids.general);
  const seq = Number(ack.d.seq);
  for (const who of [a, b]) {
    const ev = await who.next((f) => f.t === 'channel.event' && f.d.event.kind === 'message.new');
    assert.equal(Number(ev.d.seq), seq);
    assert.deepEqual(Buffer.from(ev.d.event.data.message.client_msg_id), Buffer.from(cmid));
    assert.equal(ev.d.event.data.message.body, 'hello <@' + ids.bob + '>');
    assert.deepEqual(ev.d.event.data.message.reactions, []);
  }
  await b.next((f) => f.t === 'user.event' && f.d.event.kind === 'mention.new');

  a.send('msg.send', { channel: hex(ids.general), client_msg_id: cmid, body: 'hello again' }, 22);
  const again = await a.next((f) => f.t === 'msg.ack');
  assert.equal(again.r, 22);
  assert.equal(Number(again.d.seq), seq);
  assert.deepEqual(Buffer.from(again.d.id), Buffer.from(ack.d.id));
  await assert.rejects(b.next((f) => f.t === 'channel.event', 300), /no matching frame/);

  const page = await request(svc, 'GET', `/api/v1/channels/${ids.general}/messages?limit=3`, { token: 'token-bob' });
  assert.equal(page.status, 200);
  assert.equal(page.json.messages.length, 3);
  assert.equal(page.json.has_more_before, true);
  assert.equal(page.json.has_more_after, false);
  const last = page.json.messages.at(-1);
  assert.equal(last.seq, seq);
  assert.equal(last.client_msg_id, '0190b000-0000-7000-8000-0000000000c1');
  assert.match(last.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?Z$/);

  const log = (await admin(svc, 'GET', `/log?since=${since}`)).json.entries;
  const frames = log.filter((e) => e.kind === 'ws' && e.t).map((e) => `${e.dir} ${e.t}${e.r ? ' ' + e.r : ''}`);
  for (const want of ['in hello 1', 'in msg.send 21', 'out msg.ack 21', 'out channel.event', 'in msg.send 22', 'out msg.ack 22']) {
    assert.ok(frames.includes(want), want);
  }
  assert.equal(frames.filter((f) => f === 'out channel.event').length, 2, 'one event per member session, none for the repeat');
  assert.ok(log.some((e) => e.kind === 'http' && e.path === `/api/v1/channels/${ids.general}/messages` && e.query === '?limit=3' && e.status === 200 && e.auth.user === ids.bob));
  a.close();
  b.close();
});

test('REST answers, paging and the error envelope', async () => {
  const me = await request(svc, 'GET', '/api/v1/me', { token: 'token-alice' });
  assert.equal(me.status, 200);
  assert.deepEqual(Object.keys(me.json), ['user', 'company', 'prefs', 'device_id', 'refresh_deadline']);
  assert.equal(me.json.user.id, ids.alice);

  const p1 = await request(svc, 'GET', '/api/v1/users?limit=2', { token: 'token-alice' });
  assert.equal(p1.json.users.length, 2);
  const p2 = await request(svc, 'GET', `/api/v1/users?limit=2&cursor=${encodeURIComponent(p1.json.next_cursor)}`, { token: 'token-alice' });
  assert.notEqual(p2.json.users[0].id, p1.json.users[0].id);

  const found = await request(svc, 'GET', '/api/v1/users?limit=10&q=carol', { token: 'token-alice' });
  assert.deepEqual(found.json.users.map((u) => u.email), ['carol@acme.test']);

  const cases = [
    ['no token', 'GET', '/api/v1/me', {}, 401, 'UNAUTHORIZED'],
    ['no guest-support header', 'GET', '/api/v1/me', { token: 'token-alice', headers: { 'x-talvenor-guest-support': '' } }, 400, 'VALIDATION_ERROR'],
    ['private channel of others', 'GET', `/api/v1/channels/${ids.secret}`, { token: 'token-bob' }, 404, 'NOT_FOUND'],
    ['archived channel', 'POST', `/api/v1/channels/${ids['old-news']}/join`, { token: 'token-carol' }, 409, 'CHANNEL_ARCHIVED'],
    ['name taken', 'POST', '/api/v1/channels', { token: 'token-alice', body: { kind: 'public', name: 'general' } }, 409, 'NAME_TAKEN'],
  ];
  for (const [name, method, path, opts, status, code] of cases) {
    const res = await request(svc, method, path, opts);
    assert.equal(res.status, status, name);
    assert.equal(res.json.error.code, code, name);
    assert.equal(typeof res.json.error.message, 'string', name);
  }
  const pin = await request(svc, 'DELETE', `/api/v1/channels/${ids.general}/pins/1`, { token: 'token-alice' });
  assert.equal(pin.status, 204);
  assert.equal(pin.text, '');
});

test('test controls: injected frames, a scripted 429, a close code, bad frames, the log', async () => {
  const since = (await admin(svc, 'GET', '/log?since=0')).json.seq;
  const c = await new Client(svc, 'token-carol').connect();
  await c.hello();
  const sess = (await admin(svc, 'GET', '/sessions')).json.sessions.find((s) => s.user === ids.carol);

  await admin(svc, 'POST', `/sessions/${sess.id}/inject`, { frame: { t: 'presence', d: { user: { $uuid: ids.bob }, state: 'away' } } });
  const p = await c.next((f) => f.t === 'presence');
  assert.equal(uuidText(p.d.user), ids.bob);
  assert.equal(p.d.state, 'away');
  await admin(svc, 'POST', `/sessions/${sess.id}/inject`, { raw: Buffer.from([0x82, 0xa1, 0x74, 0xa4, 0x70, 0x69, 0x6e, 0x67, 0xa1, 0x64, 0x80]).toString('base64') });
  await c.next((f) => f.t === 'ping');
  const pings = [];
  const flooded = new Promise((resolve) => c.sock.on('ping', (d) => { pings.push(d.length); if (pings.length === 3) resolve(); }));
  await admin(svc, 'POST', `/sessions/${sess.id}/inject`, { ping: Buffer.alloc(125).toString('base64'), times: 3 });
  await flooded;
  assert.deepEqual(pings, [125, 125, 125]);

  await admin(svc, 'POST', '/script', { route: 'GET /api/v1/me', retry_after_ms: 25 });
  const limited = await request(svc, 'GET', '/api/v1/me', { token: 'token-carol' });
  assert.equal(limited.status, 429);
  assert.equal(limited.json.error.code, 'RATE_LIMITED');
  assert.equal(limited.json.error.details.retry_after_ms, 25);
  assert.equal((await request(svc, 'GET', '/api/v1/me', { token: 'token-carol' })).status, 200);

  await admin(svc, 'POST', '/script', { route: 'ws:read', error: { code: 'RATE_LIMITED', message: 'later' }, retry_after_ms: 700 });
  c.send('read', { channel: hex(ids.general), seq: 1 }, 31);
  const limitedRead = await c.next((f) => f.t === 'error');
  assert.equal(limitedRead.r, 31);
  assert.equal(limitedRead.d.code, 'RATE_LIMITED');
  assert.equal(limitedRead.d.details.retry_after_ms, 700);

  for (const bad of [Buffer.from([0xc1]), Buffer.from([0x81, 0xa1, 0x64, 0x80]), Buffer.from([0x82, 0xa1, 0x74, 0xa4, 0x70, 0x69, 0x6e, 0x67, 0xa1, 0x64, 0x80, 0x00])]) {
    c.sendRaw(bad);
    const e = await c.next((f) => f.t === 'error');
    assert.equal(e.d.code, 'VALIDATION_ERROR');
  }
  c.send('msg.send', { channel: 'not bytes', client_msg_id: hex(ids.alice), body: 'x' }, 32);
  const fieldErr = await c.next((f) => f.t === 'error' && f.r === 32);
  assert.equal(fieldErr.d.details.field, 'channel');
  c.send('ping', {}, 33);
  assert.equal((await c.next((f) => f.t === 'pong')).r, 33);

  await admin(svc, 'POST', `/sessions/${sess.id}/close`, { code: 4002 });
  assert.equal(await c.closedWith(), 4002);

  const log = (await admin(svc, 'GET', `/log?since=${since}`)).json.entries;
  const http = log.filter((e) => e.kind === 'http' && e.path === '/api/v1/me');
  assert.deepEqual(http.map((e) => e.status), [429, 200]);
  assert.equal(http[0].scripted, true);
  const inbound = log.filter((e) => e.kind === 'ws' && e.dir === 'in' && e.session === sess.id);
  assert.deepEqual(inbound.map((e) => e.t ?? 'bad'), ['hello', 'read', 'bad', 'bad', 'bad', 'msg.send', 'ping']);
  assert.deepEqual(decode(Buffer.from(inbound[0].bytes, 'base64')).t, 'hello', 'raw bytes are kept');
  assert.ok(inbound[2].error);
  assert.ok(log.some((e) => e.kind === 'ws' && e.dir === 'out' && e.injected && e.t === 'presence'));
  assert.ok(log.some((e) => e.kind === 'ws-close' && e.session === sess.id && e.code === 4002));
});

test('a held request waits for its release, then takes the real route', async () => {
  await admin(svc, 'POST', '/script', { route: 'GET /api/v1/me', hold: 'me' });
  const answer = request(svc, 'GET', '/api/v1/me', { token: 'token-dave' });
  let held = [];
  while (!held.length) held = (await admin(svc, 'GET', '/log?kind=held')).json.entries.filter((e) => e.hold === 'me');
  assert.equal(held[0].path, '/api/v1/me');
  assert.equal((await admin(svc, 'POST', '/release/me')).json.released, 1);
  const me = await answer;
  assert.equal(me.status, 200);
  assert.equal(me.json.user.id, ids.dave);
});

test('a hello with an unknown session is refused and closed', async () => {
  const c = await new Client(svc, 'no-such-token').connect();
  c.send('hello', { session: 'no-such-token', device_id: hex(ids.alice), user_seq: 0, client_version: 'x', capabilities: [] }, 1);
  const e = await c.next((f) => f.t === 'error');
  assert.equal(e.d.code, 'UNAUTHORIZED');
  assert.equal(await c.closedWith(), 4001);
});


test('the log keeps at most 64 KiB of a frame and is bounded by bytes', async () => {
  const c = await new Client(svc, 'token-dave').connect();
  await c.hello();
  const since = (await admin(svc, 'GET', '/log?since=0')).json.seq;
  const big = Buffer.from(frame('ping', { pad: 'x'.repeat(200000) }, 7));
  c.sendRaw(big);
  assert.equal((await c.next((f) => f.t === 'error')).d.code, 'MESSAGE_TOO_LARGE');
  const [inbound] = (await admin(svc, 'GET', `/log?since=${since}&kind=ws`)).json.entries.filter((e) => e.dir === 'in');
  assert.equal(inbound.size, big.length);
  assert.equal(inbound.truncated, true);
  assert.deepEqual(Buffer.from(inbound.bytes, 'base64'), big.subarray(0, 65536));
  c.close();

  const log = new RequestLog({ maxEntries: 1000, maxBytes: 1 << 20 });
  for (let i = 0; i < 100; i++) log.add({ kind: 'ws', bytes: 'a'.repeat(65536) });
  const kept = log.since(0);
  assert.ok(kept.length >= 14 && kept.length <= 16, `${kept.length} entries kept`);
  assert.equal(kept.at(-1).seq, 100, 'the newest stay');
  assert.equal(log.seq, 100);
});

test('a fault of the service is logged and answered, never dropped without a word', async () => {
  await admin(svc, 'POST', '/script', { route: 'GET /api/v1/me', status: 200, body: {}, headers: { 'x-broken': 'a\nb' } });
  const res = await request(svc, 'GET', '/api/v1/me', { token: 'token-carol' });
  assert.equal(res.status, 500);
  assert.equal(res.json.error.code, 'INTERNAL');
  const [fault] = (await admin(svc, 'GET', '/log?kind=fault')).json.entries;
  assert.equal(fault.path, '/api/v1/me');
  assert.match(fault.error, /x-broken/);
});

test('the service clock never steps back between two readings', () => {
  // Its microseconds come from a second clock that is not in step with the milliseconds.
  let last = nowMicros();
  let back = 0;
  for (let i = 0; i < 2e6; i++) {
    const t = nowMicros();
    if (t < last) back++;
    last = t;
  }
  assert.equal(back, 0);
});

test('the clock control moves the service time: edit windows, session expiry, server time', async () => {
  const wall = Date.now() * 1000;
  const clock = async (body) => (await admin(svc, body ? 'POST' : 'GET', '/clock', body)).json;
  assert.ok(Math.abs((await clock()).now - wall) < 60e6);

  await admin(svc, 'POST', '/tokens', { token: 'token-brief', user: ids.bob, ttl_seconds: 60 });
  await admin(svc, 'POST', '/tokens', { token: 'token-lasting', user: ids.alice, ttl_seconds: 10 * 86400 });
  assert.equal((await request(svc, 'GET', '/api/v1/me', { token: 'token-brief' })).status, 200);
  const posted = (await admin(svc, 'POST', '/messages', { channel: ids.general, author: ids.alice, body: 'soon too old' })).json;

  const moved = await clock({ advance_seconds: 86401 });
  assert.ok(moved.now - wall >= 86401e6);
  const expired = await request(svc, 'GET', '/api/v1/me', { token: 'token-brief' });
  assert.equal(expired.status, 401);
  assert.equal(expired.json.error.code, 'SESSION_EXPIRED');
  const a = await new Client(svc, 'token-lasting').connect();
  const w = await a.hello();
  assert.ok(Number(w.d.server_time) - wall >= 86401e6, 'the welcome tells the moved time');
  a.send('msg.edit', { channel: hex(ids.general), seq: posted.seq, body: 'late' }, 5);
  assert.equal((await a.next((f) => f.r === 5)).d.code, 'EDIT_WINDOW_CLOSED');
  a.close();

  const set = await clock({ now: '2030-01-01T00:00:00Z' });
  assert.ok(set.now >= 1893456000e6 && set.now < 1893456000e6 + 60e6);
  assert.equal((await admin(svc, 'POST', '/clock', { now: 'soon' })).status, 400);
  const back = await clock({ reset: true });
  assert.ok(Math.abs(back.now - Date.now() * 1000) < 60e6);
  assert.equal(back.offset_micros, 0);
});

test('the messages control posts a list in one call, in order', async () => {
  const channel = async () => (await admin(svc, 'GET', '/workspace')).json.channels.find((c) => c.id === ids.general);
  const before = await channel();
  const list = ['one', 'two', 'three'].map((body) => ({ channel: ids.general, author: ids.bob, body }));
  const posted = (await admin(svc, 'POST', '/messages', { messages: list })).json.messages;
  assert.deepEqual(posted.map((p) => p.seq), [1, 2, 3].map((n) => before.last_seq + n));
  assert.equal(new Set(posted.map((p) => p.id)).size, 3);
  const after = await channel();
  assert.deepEqual([after.last_seq, after.messages], [before.last_seq + 3, before.messages + 3]);
  const single = (await admin(svc, 'POST', '/messages', { channel: ids.general, author: ids.bob, body: 'four' })).json;
  assert.equal(single.seq, before.last_seq + 4);
});
