import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { request, startService, online, admin } from './client.js';

let svc;
let ids;
before(async () => { svc = await startService(); ids = svc.ids; });
after(() => svc?.stop());

const call = async (token, method, path, body, status = 200) => {
  const res = await request(svc, method, `/api/v1${path}`, { token, body });
  assert.equal(res.status, status, `${method} ${path}: ${res.text}`);
  return res.json;
};
const keys = (o) => Object.keys(o);

test('channel management answers and their events', async () => {
  const A = 'token-alice';
  const mine = await call(A, 'GET', '/channels');
  const general = mine.channels.find((c) => c.channel.id === ids.general);
  assert.deepEqual(keys(general.membership), ['role', 'notify', 'muted', 'hidden', 'joined_seq', 'last_read_seq', 'mention_count', 'joined_at']);
  assert.equal(general.channel.has_guests, false);
  const dm = mine.channels.find((c) => c.channel.kind === 'dm');
  assert.equal(dm.channel.members.length, 2, 'conversations list their members');
  assert.equal(general.channel.members, undefined);

  const byIds = await call('token-bob', 'GET', `/channels?ids=${ids.general},${ids.secret}`);
  assert.deepEqual(byIds.channels.map((c) => c.channel.id), [ids.general]);
  const browse = await call(A, 'GET', '/channels/browse?limit=2');
  assert.equal(browse.channels.length, 2);
  assert.ok(browse.next_cursor);
  const withArchived = await call(A, 'GET', '/channels/browse?limit=100&archived=true');
  assert.ok(withArchived.channels.some((c) => c.id === ids['old-news'] && c.archived_at));

  const bob = await online(svc, 'token-bob');
  const made = await call(A, 'POST', '/channels', { kind: 'private', name: 'team-x', members: [ids.bob] });
  assert.deepEqual(keys(made), ['channel', 'membership']);
  assert.equal(made.membership.role, 'manager');
  const joined = await bob.next((f) => f.t === 'user.event' && f.d.event.kind === 'channel.joined');
  assert.equal(joined.d.event.data.channel.name, 'team-x');
  const id = made.channel.id;

  const conv1 = await call(A, 'POST', '/channels', { kind: 'dm', members: [ids.carol] });
  const conv2 = await call(A, 'POST', '/channels', { kind: 'dm', members: [ids.carol] });
  assert.equal(conv1.channel.id, conv2.channel.id, 'one direct conversation per pair');

  const steps = [
    ['PATCH', `/channels/${id}`, { topic: 'New topic' }, 'channel.update'],
    ['POST', `/channels/${id}/members`, { users: [ids.dave] }, 'member.join'],
    ['PUT', `/channels/${id}/members/${ids.dave}/role`, { role: 'manager' }, 'member.update'],
    ['DELETE', `/channels/${id}/members/${ids.dave}`, undefined, 'member.leave'],
    ['POST', `/channels/${id}/archive`, undefined, 'channel.update'],
    ['POST', `/channels/${id}/unarchive`, undefined, 'channel.update'],
  ];
  for (const [method, path, body, kind] of steps) {
    await call(A, method, path, body, 204);
    const ev = await bob.next((f) => f.t === 'channel.event' && f.d.event.kind === kind);
    assert.ok(ev, `${method} ${path}`);
  }
  const view = await call(A, 'GET', `/channels/${id}`);
  assert.equal(view.channel.topic, 'New topic');
  assert.equal(view.channel.archived_at, undefined);
  const members = await call(A, 'GET', `/channels/${id}/members?limit=1`);
  assert.equal(members.members.length, 1);
  assert.equal(members.users.length, 1);
  assert.ok(members.next_cursor);

  await call('token-bob', 'PUT', `/channels/${id}/membership`, { notify: 'none', muted: true, hidden: false, sidebar_section: 'Work' }, 204);
  const bobView = await call('token-bob', 'GET', `/channels/${id}`);
  assert.equal(bobView.membership.notify, 'none');
  assert.equal(bobView.membership.sidebar_section, 'Work');
  await call('token-bob', 'PUT', `/channels/${id}/membership`, { notify: 'none', muted: true, hidden: false }, 204);
  const unfiled = await call('token-bob', 'GET', `/channels/${id}`);
  assert.equal(unfiled.membership.sidebar_section, undefined);
  assert.equal(unfiled.membership.muted, true);
  await call('token-bob', 'POST', `/channels/${id}/leave`, undefined, 204);
  const left = await bob.next((f) => f.t === 'user.event' && f.d.event.kind === 'channel.left');
  assert.equal(left.d.event.data.reason, 'left');
  const carolJoin = await call('token-carol', 'POST', `/channels/${ids.random}/join`);
  assert.equal(carolJoin.membership.role, 'member');
  await call('token-carol', 'POST', `/channels/${id}/join`, undefined, 403);
  bob.close();
});

test('messages, threads, pins, saved items, followed threads and search', async () => {
  const A = 'token-alice';
  const latest = await call(A, 'GET', `/channels/${ids.general}/messages?limit=200`);
  assert.equal(latest.has_more_before, false);
  const root = latest.messages.find((m) => m.reply_count === 2);
  assert.deepEqual(keys(root), ['channel', 'seq', 'id', 'author_id', 'author_kind', 'body', 'reply_count', 'last_reply_at', 'attachments', 'reactions', 'pinned', 'created_at']);
  const withAtt = latest.messages.find((m) => m.attachments.length);
  assert.deepEqual(withAtt.attachments.map((a) => a.kind), ['file', 'call', 'event', 'mail', 'unfurl', 'card', 'hologram']);
  const card = withAtt.attachments.find((a) => a.kind === 'card').data;
  assert.deepEqual(card.blocks.map((b) => b.type), ['header', 'text', 'fields', 'image', 'context', 'divider', 'actions']);
  assert.match(withAtt.attachments[0].data.delete_after, /Z$/);
  assert.ok(latest.messages.some((m) => m.author_kind === 'bot' && m.author_name === 'CI Bot'));
  assert.ok(latest.messages.some((m) => m.deleted_at) && latest.messages.some((m) => m.edited_at));

  const before = await call(A, 'GET', `/channels/${ids.general}/messages?limit=2&before=${root.seq + 1}`);
  assert.equal(before.messages.at(-1).seq, root.seq);
  assert.equal(before.has_more_after, true);
  const after = await call(A, 'GET', `/channels/${ids.general}/messages?limit=1&after=${root.seq}`);
  assert.ok(after.messages[0].seq > root.seq);

  const thread = await call(A, 'GET', `/channels/${ids.general}/threads/${root.seq}?limit=1`);
  assert.equal(thread.replies.length, 1);
  assert.equal(thread.has_more, true);
  const rest = await call(A, 'GET', `/channels/${ids.general}/threads/${root.seq}?limit=200&after=${thread.replies[0].seq}`);
  assert.equal(rest.replies.length, 1);
  assert.equal(rest.has_more, false);

  const pins = await call(A, 'GET', `/channels/${ids.general}/pins`);
  assert.deepEqual(keys(pins.pins[0]), ['message', 'pinned_by', 'pinned_at']);
  const saved = await call(A, 'GET', '/saved?limit=200');
  assert.equal(saved.items[0].message.seq, saved.items[0].seq);
  await call(A, 'PUT', `/saved/${ids.general}/1`, { remind_at: '2030-01-01T00:00:00Z' }, 204);
  assert.equal((await call(A, 'GET', '/saved')).items.find((i) => i.seq === 1).remind_at, '2030-01-01T00:00:00Z');
  await call(A, 'DELETE', `/saved/${ids.general}/1`, undefined, 204);
  const threads = await call(A, 'GET', '/threads?limit=200');
  assert.deepEqual(keys(threads.threads[0]), ['channel', 'root_seq', 'last_read_seq', 'reply_count', 'last_reply_at']);

  const found = await call(A, 'GET', '/search?q=welcome&limit=50');
  assert.equal(found.hits.length, 1);
  assert.deepEqual(found.hits[0].highlights, [[0, 7]]);
  assert.equal((await call(A, 'GET', `/search?q=reply&from=${ids.bob}`)).hits.length, 1);
});

test('people, preferences, apps, webhooks, devices and files', async () => {
  const A = 'token-alice';
  assert.equal((await call(A, 'GET', `/users/${ids.bob}`)).status.text, 'On the train');
  assert.deepEqual(keys((await call(A, 'GET', '/user-groups')).groups[0]), ['id', 'handle', 'name', 'members']);
  const a = await online(svc, A);
  await call(A, 'PUT', '/me/prefs', { keywords: ['ship'], mail_digest: true }, 204);
  assert.deepEqual((await a.next((f) => f.t === 'user.event' && f.d.event.kind === 'prefs.changed')).d.event.data.prefs, { keywords: ['ship'], mail_digest: true });
  await call(A, 'PUT', '/me/status', { text: 'Away', emoji: ':palm_tree:' }, 204);
  await a.next((f) => f.t === 'user.event' && f.d.event.kind === 'profile.changed');
  await call(A, 'PUT', '/me/dnd', { until: '2030-01-01T00:00:00.500Z' }, 204);
  assert.equal((await call(A, 'GET', '/me')).dnd_until, '2030-01-01T00:00:00.500Z');
  await call(A, 'PUT', '/me/dnd', { until: 'tomorrow' }, 400);
  a.close();

  const bots = await call(A, 'GET', '/bots');
  assert.equal(bots.bots[0].name, 'CI Bot');
  const made = await call(A, 'POST', '/bots', { name: 'Helper', channels: [ids.general], events: ['app_mention'] });
  assert.deepEqual(keys(made), ['bot', 'key', 'signing_secret']);
  assert.deepEqual(made.bot.commands, []);
  assert.equal((await call(A, 'PUT', `/bots/${made.bot.id}`, { name: 'Helper 2' })).name, 'Helper 2');
  await call(A, 'POST', '/bots', { name: 'Bad', events: ['nope'] }, 400);
  await call(A, 'DELETE', `/bots/${made.bot.id}`, undefined, 204);
  const imported = await call(A, 'POST', '/bots/manifest', { manifest: { display_information: { name: 'From manifest' } } });
  assert.equal(imported.bot.name, 'From manifest');
  const cmds = await call(A, 'GET', '/commands');
  assert.deepEqual(keys(cmds.commands[0]), ['command', 'description', 'usage_hint', 'bot', 'bot_name', 'channels']);
  const ran = await call(A, 'POST', `/channels/${ids.general}/commands`, { command: '/deploy', text: 'prod' });
  assert.deepEqual(keys(ran), ['body', 'attachments', 'in_channel']);

  const hook = await call(A, 'POST', `/channels/${ids.general}/webhooks`, { name: 'Builds' });
  assert.deepEqual(keys(hook), ['webhook', 'url', 'slack_url']);
  assert.equal((await call(A, 'GET', `/channels/${ids.general}/webhooks`)).webhooks.length, 2);
  await call(A, 'DELETE', `/webhooks/${hook.webhook.id}`, undefined, 204);

  const devs = await call('token-dave', 'GET', '/devices');
  assert.equal(devs.devices.filter((d) => d.current).length, 1);
  const d = await online(svc, 'token-dave');
  await call('token-dave', 'DELETE', `/devices/${devs.devices[0].id}?wipe=1`, undefined, 204);
  assert.equal((await d.next((f) => f.t === 'session.revoked')).d.wipe, true);
  assert.equal(await d.closedWith(), 4003);
  await call('token-dave', 'GET', '/me', undefined, 401);

  const ticket = await call(A, 'POST', `/channels/${ids.general}/files/ticket`, { name: 'a.txt', size: 3, mime: 'text/plain' });
  assert.deepEqual(keys(ticket), ['drive', 'upload_url', 'ticket', 'expires_at']);
  const up = await new Promise((resolve, reject) => {
    const req = https.request(ticket.upload_url, { method: 'PUT', headers: { authorization: `Bearer ${ticket.ticket}` }, ca: readFileSync(svc.ca) }, (res) => {
      let t = '';
      res.on('data', (c) => { t += c; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(t) }));
    });
    req.on('error', reject);
    req.end('abc');
  });
  assert.equal(up.status, 200);
  assert.deepEqual(keys(up.json), ['node_id', 'version_id', 'name', 'size', 'mime']);
  assert.equal(up.json.size, 3);
  const down = await request(svc, 'GET', `/api/v1/files/${up.json.node_id}/versions/${up.json.version_id}`, { token: A });
  assert.equal(down.status, 200);
  assert.equal(down.text, 'abc');
  assert.equal(down.type, 'text/plain');
});

test('app managers, manifest texts, request URL checks and answers for the channel', async () => {
  const A = 'token-alice';
  await admin(svc, 'PATCH', '/settings', { appManagers: ['owner', 'admin'] });
  const refused = await request(svc, 'GET', '/api/v1/bots', { token: 'token-bob' });
  assert.equal(refused.status, 403);
  assert.equal(refused.json.error.code, 'FORBIDDEN');
  await call('token-carol', 'GET', '/bots');

  const yaml = 'display_information:\n  name: Yaml App\nfeatures:\n  slash_commands:\n    - command: /yam\n      in_channel: true\n';
  const fromYaml = await call(A, 'POST', '/bots/manifest', { manifest: yaml });
  assert.equal(fromYaml.bot.name, 'Yaml App');
  assert.equal(fromYaml.bot.commands[0].command, '/yam');
  const fromJson = await call(A, 'POST', '/bots/manifest', { manifest: JSON.stringify({ name: 'Json App' }) });
  assert.equal(fromJson.bot.name, 'Json App');
  const bad = await request(svc, 'POST', '/api/v1/bots/manifest', { token: A, body: { manifest: 'name: [unclosed' } });
  assert.equal(bad.status, 400);
  assert.equal(bad.json.error.code, 'VALIDATION_ERROR');

  // An answer for the channel is posted there too.
  await call(A, 'PUT', `/bots/${fromYaml.bot.id}`, { channels: [ids.general] });
  const ran = await call(A, 'POST', `/channels/${ids.general}/commands`, { command: '/yam', text: 'now' });
  assert.equal(ran.in_channel, true);
  const page = await call(A, 'GET', `/channels/${ids.general}/messages?limit=1`);
  assert.equal(page.messages.at(-1).body, ran.body);
  assert.equal(page.messages.at(-1).author_kind, 'bot');

  // Request URLs must echo the challenge posted to them.
  const echo = http.createServer((req, res) => {
    let t = '';
    req.on('data', (c) => { t += c; });
    req.on('end', () => res.end(JSON.stringify({ challenge: JSON.parse(t).challenge })));
  });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  await admin(svc, 'PATCH', '/settings', { verifyRequestUrl: true });
  try {
    await call(A, 'POST', '/bots', { name: 'Echo', request_url: `http://127.0.0.1:${echo.address().port}/e` });
    const mute = await request(svc, 'POST', '/api/v1/bots', { token: A, body: { name: 'Mute', request_url: 'http://127.0.0.1:1/x' } });
    assert.equal(mute.status, 400);
    assert.match(mute.json.error.message, /url_verification/);
  } finally {
    await admin(svc, 'PATCH', '/settings', { verifyRequestUrl: false, appManagers: ['owner', 'admin', 'member', 'guest'] });
    echo.close();
  }
});

test('sessions from an identity token, pictures and incoming webhooks', async () => {
  await admin(svc, 'POST', '/idp-tokens', { token: 'idp-carol', email: 'carol@acme.test' });
  const device = { name: 'carol-desktop', platform: 'linux', client_version: '0.1.0' };
  const issuer = 'https://id.example.test';
  const cases = [
    ['unknown identity token', 'idp-nobody', { issuer, device }, 401, 'UNAUTHORIZED'],
    ['no platform', 'idp-carol', { issuer, device: { name: 'x' } }, 400, 'VALIDATION_ERROR'],
  ];
  for (const [name, token, body, status, code] of cases) {
    const res = await request(svc, 'POST', '/api/v1/auth/session', { token, body });
    assert.equal(res.status, status, name);
    assert.equal(res.json.error.code, code, name);
  }
  await admin(svc, 'PATCH', '/settings', { askIssuer: true });
  const untrusted = await request(svc, 'POST', '/api/v1/auth/session', { token: 'idp-nobody', body: { issuer: 'https://127.0.0.1:1', device } });
  assert.equal(untrusted.json.error.code, 'ISSUER_NOT_TRUSTED', 'unlisted issuers are never asked');
  await admin(svc, 'PATCH', '/settings', { askIssuer: false });
  const made = await request(svc, 'POST', '/api/v1/auth/session', { token: 'idp-carol', body: { issuer, device } });
  assert.equal(made.status, 200);
  assert.deepEqual(keys(made.json), ['session', 'device_id', 'user_id', 'company', 'refresh_deadline']);
  assert.equal(made.json.user_id, ids.carol);
  const me = await call(made.json.session, 'GET', '/me');
  assert.equal(me.device_id, made.json.device_id);
  const pic = await request(svc, 'GET', '/media/avatar/carol.png', { token: made.json.session });
  assert.equal(pic.status, 200);
  assert.equal(pic.type, 'image/png');
  await call(made.json.session, 'DELETE', '/auth/session', undefined, 204);
  await call(made.json.session, 'GET', '/me', undefined, 401);

  const hook = await call('token-alice', 'POST', `/channels/${ids.general}/webhooks`, { name: 'Deploys' });
  const posted = await request(svc, 'POST', new URL(hook.slack_url).pathname, { body: { text: 'deployed' } });
  assert.equal(posted.status, 204);
  const page = await call('token-alice', 'GET', `/channels/${ids.general}/messages?limit=1`);
  assert.equal(page.messages[0].author_kind, 'webhook');
  assert.equal(page.messages[0].body, 'deployed');
});

test('malformed requests answer a 4xx error envelope', async () => {
  const A = 'token-alice';
  const refused = async (method, path, body, status = 400) => {
    const res = await request(svc, method, `/api/v1${path}`, { token: A, body });
    assert.equal(res.status, status, `${method} ${path}: ${res.text}`);
    assert.ok(res.json?.error?.code, `${method} ${path}: ${res.text}`);
    return res.json.error;
  };
  for (const members of [5, 'abc', { a: 1 }, true]) {
    const e = await refused('POST', '/channels', { kind: 'private', name: 'bad-members', members });
    assert.equal(e.details.field, 'members');
  }
  for (const field of ['events', 'commands', 'channels']) {
    const e = await refused('POST', '/bots', { name: 'listless', [field]: 5 });
    assert.equal(e.details.field, field);
  }
  await refused('GET', '/users/%E0%A4%A');
  await refused('GET', '/channels/%/messages');
  await refused('GET', `/channels/${ids.general}/threads/%zz`);

  const hook = await call(A, 'POST', `/channels/${ids.general}/webhooks`, { name: 'Deep' });
  const nested = (n) => { let v = null; for (let i = 0; i < n; i++) v = [v]; return v; };
  const post = (data) => request(svc, 'POST', `/hooks/${hook.webhook.id}`, { body: { text: 'deep', attachments: [{ kind: 'x-poll', data }] } });
  const deep = await post(nested(129));
  assert.equal(deep.status, 400, deep.text);
  assert.equal(deep.json.error.details.field, 'attachments');
  assert.ok((await post(nested(128))).status < 300);
});

test('meeting tokens from an identity token', async () => {
  await admin(svc, 'POST', '/idp-tokens', { token: 'idp-meet-alice', email: 'alice@acme.test' });
  const issuer = 'https://id.example.test';
  const meet = (token, body, headers) => request(svc, 'POST', '/api/meet/token', { token, body, headers });
  const made = await meet('idp-meet-alice', { issuer });
  assert.equal(made.status, 200, made.text);
  assert.deepEqual(keys(made.json), ['room', 'url', 'moderatorUrl', 'expiresAt']);
  assert.match(made.json.url, new RegExp(`^https://127\\.0\\.0\\.1:\\d+/meet/${made.json.room}$`));
  assert.ok(made.json.moderatorUrl.startsWith(`${made.json.url}?moderator=`));
  assert.ok(Number.isInteger(made.json.expiresAt) && made.json.expiresAt > Date.now() / 1000);
  const named = await meet('idp-meet-alice', { issuer, room: 'standup' });
  assert.equal(named.json.room, 'standup');
  for (const [name, token, status] of [['session token', 'token-alice', 401], ['no token', undefined, 401]]) {
    assert.equal((await meet(token, { issuer })).status, status, name);
  }
  const log = (await admin(svc, 'GET', '/log?kind=http')).json;
  const entry = log.entries.filter((e) => e.path === '/api/meet/token').at(0);
  assert.deepEqual(entry.auth, { scheme: 'Bearer', valid: true, user: ids.alice });
  await admin(svc, 'POST', '/script', { route: 'POST /api/meet/token', status: 429, body: { error: { code: 'RATE_LIMITED' } } });
  assert.equal((await meet('idp-meet-alice', { issuer })).status, 429);
});
