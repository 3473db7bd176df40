import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request, startService, admin } from './client.js';

let svc;
let ids;
before(async () => {
  svc = await startService();
  ids = svc.ids;
  ids.group = (await admin(svc, 'GET', '/workspace')).json.channels.find((c) => c.kind === 'group').id;
});
after(() => svc?.stop());

const call = async (who, method, path, body, status = 200) => {
  const res = await request(svc, method, `/api/v1${path}`, { token: `token-${who}`, body });
  assert.equal(res.status, status, `${who} ${method} ${path}: ${res.text}`);
  return res.json;
};
const reason = (answer) => answer.error.details?.reason ?? answer.error.code;

test('whom guests, members and admins reach, and what each may create', async () => {
  const names = async (who, q = '') => (await call(who, 'GET', `/guests/recipients?q=${q}`)).users.map((u) => u.display_name);
  assert.deepEqual(await names('gina'), ['Alice Archer']);
  assert.deepEqual(await names('alice', 'GUEST'), ['Gina Guest']);
  assert.deepEqual(await names('bob', 'guest'), []); // not in the project
  assert.deepEqual(await names('carol', 'guest'), ['Gina Guest']); // an admin reaches every granted guest
  assert.ok(!(await names('dave')).includes('Dave Dunn'));

  assert.deepEqual((await call('gina', 'GET', `/users/${ids.alice}/guest-direct-projects`)).projects, [{ channel_id: ids.partners, name: 'partners' }]);
  assert.deepEqual((await call('alice', 'GET', `/users/${ids.bob}/guest-direct-projects`)).projects, []);

  const made = await call('alice', 'POST', `/channels/${ids.partners}/guest-direct`, { user_id: ids.gina });
  assert.equal(made.channel.kind, 'dm');
  assert.equal(made.channel.guest_project, ids.partners);
  const again = await call('gina', 'POST', `/channels/${ids.partners}/guest-direct`, { user_id: ids.alice });
  assert.equal(again.channel.id, made.channel.id);

  const refusals = [
    ['bob', 'POST', `/channels/${ids.partners}/guest-direct`, { user_id: ids.gina }, 404, 'NOT_FOUND'],
    ['alice', 'POST', `/channels/${ids.partners}/guest-direct`, { user_id: ids.bob }, 403, 'NOT_A_MEMBER'],
    ['alice', 'POST', `/channels/${ids.secret}/guest-direct`, { user_id: ids.carol }, 400, 'guest_project_required'],
    ['gina', 'POST', '/channels', { kind: 'private', name: 'outside' }, 403, 'guest_not_allowed'],
    ['gina', 'POST', '/channels', { kind: 'dm', members: [ids.bob] }, 403, 'guest_recipient_required'],
    ['bob', 'POST', '/channels', { kind: 'private', name: 'p1', source_group: ids.group }, 403, 'admin_required'],
    ['dave', 'POST', '/channels', { kind: 'private', name: 'p2', source_group: ids.general }, 403, 'admin_required'],
    ['carol', 'POST', '/channels', { kind: 'private', name: 'p3', source_group: ids.general }, 400, 'group_required'],
    ['carol', 'POST', '/channels', { kind: 'public', name: 'p4', source_group: ids.group }, 400, 'private_project_required'],
    ['carol', 'POST', '/channels', { kind: 'private', name: 'p5', source_group: ids.group, members: [ids.dave] }, 400, 'VALIDATION_ERROR'],
  ];
  for (const [who, method, path, body, status, why] of refusals) {
    assert.equal(reason(await call(who, method, path, body, status)), why, `${who} ${path} ${JSON.stringify(body)}`);
  }
  const project = await call('carol', 'POST', '/channels', { kind: 'private', name: 'joint', source_group: ids.group, members: [ids.bob] });
  assert.equal(project.channel.kind, 'private');
  assert.equal((await call('gina', 'POST', '/channels', { kind: 'dm', members: [ids.alice] })).channel.kind, 'dm');
});
