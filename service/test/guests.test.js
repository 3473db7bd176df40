import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request, startService, admin } from './client.js';

let svc;
let ids;
before(async () => { svc = await startService(); ids = svc.ids; });
after(() => svc?.stop());

const call = async (token, method, path, body, status = 200) => {
  const res = await request(svc, method, `/api/v1${path}`, { token, body });
  assert.equal(res.status, status, `${method} ${path}: ${res.text}`);
  return res.json;
};
const DAY = 86400e6;
const inDays = (n) => new Date(Date.now() + n * 86400e3).toISOString();

test('guest administration: invitations, policy, requests, access and the audit trail', async () => {
  const C = 'token-carol';
  const B = 'token-bob';
  const partners = ids.partners;
  let o = await call(C, 'GET', '/guests');
  assert.deepEqual(Object.keys(o), ['projects', 'guests', 'invitations', 'requests', 'legacy_guests', 'is_admin', 'timezone']);
  assert.equal(o.is_admin, true);
  assert.equal(o.projects.find((p) => p.channel_id === partners).policy.managers[0], ids.bob);
  assert.equal(o.guests[0].user_id, ids.gina);

  const inv = await call(C, 'POST', '/guests/invitations', { email: 'pat@partner.test', display_name: 'Pat', grants: [{ channel_id: partners, expires_at: null, full_history: false }] });
  assert.equal(inv.status, 'pending');
  const mail = (await admin(svc, 'GET', '/mail?to=pat@partner.test')).json;
  assert.match(mail.mails[0].token, /^tvinv_[A-Za-z0-9_-]{43}$/);
  await call(C, 'POST', `/guests/invitations/${inv.id}/resend`);
  assert.equal((await admin(svc, 'GET', '/mail?to=pat@partner.test')).json.mails.length, 2);
  await call(C, 'DELETE', `/guests/invitations/${inv.id}`, undefined, 204);
  o = await call(C, 'GET', '/guests');
  assert.equal(o.invitations.find((i) => i.id === inv.id).status, 'revoked');

  const internal = await call(C, 'POST', '/guests/invitations', { email: 'dave@acme.test', grants: [{ channel_id: partners, full_history: false }] }, 409);
  assert.equal(internal.error.details.reason, 'already_internal_member');
  const notPrivate = await call(C, 'PUT', `/channels/${ids.general}/guest-policy`, { expected_revision: 1 }, 400);
  assert.equal(notPrivate.error.details.reason, 'private_project_required');
  const stale = await call(C, 'PUT', `/channels/${partners}/guest-policy`, { expected_revision: 7, max_access_days: 10 }, 409);
  assert.equal(stale.error.details.reason, 'guest_policy_revision');

  const beyond = await call(B, 'POST', '/guests/invitations', { email: 'sam@partner.test', grants: [{ channel_id: partners, expires_at: null, full_history: false }] }, 403);
  assert.equal(beyond.error.details.reason, 'admin_approval_required');
  await call(B, 'POST', '/guests/invitations', { email: 'kim@partner.test', grants: [{ channel_id: partners, expires_at: inDays(5), full_history: false }] });
  const req = await call(B, 'POST', '/guests/requests', { email: 'sam@partner.test', grants: [{ channel_id: partners, expires_at: null, full_history: false }] });
  assert.equal(req.status, 'pending');
  await call(B, 'POST', `/guests/requests/${req.id}/approve`, undefined, 403);
  assert.equal((await call(C, 'POST', `/guests/requests/${req.id}/approve`)).status, 'approved');
  o = await call(C, 'GET', '/guests');
  assert.equal(o.requests.find((r) => r.id === req.id).status, 'approved');
  assert.ok(o.invitations.some((i) => i.email === 'sam@partner.test' && i.status === 'pending'));

  const staleAccess = await call(C, 'PUT', `/channels/${partners}/guests/${ids.gina}`, { expected_revision: 0, expires_at: null, full_history: true }, 409);
  assert.equal(staleAccess.error.details.reason, 'guest_access_revision');
  const access = await call(C, 'PUT', `/channels/${partners}/guests/${ids.gina}`, { expected_revision: 1, expires_at: inDays(3), full_history: true });
  assert.equal(access.revision, 2);
  await call(C, 'DELETE', `/channels/${partners}/guests/${ids.gina}`, undefined, 204);
  await call(C, 'DELETE', `/channels/${partners}/guests`, undefined, 204);

  const first = await call(C, 'GET', '/guests/audit?limit=3');
  assert.equal(first.entries.length, 3);
  assert.equal(first.entries[0].action, 'guest.project.ended');
  const more = await call(C, 'GET', `/guests/audit?limit=3&before=${first.next}`);
  assert.equal(more.entries[0].action, 'guest.request.approved');
  await call(B, 'GET', '/guests/audit', undefined, 403);
});
