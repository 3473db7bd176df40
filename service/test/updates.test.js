import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request, admin, startService } from './client.js';

let svc;
let root;

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'talvenor-updates-'));
  const dir = join(root, 'area');
  mkdirSync(join(dir, 'linux', 'releases'), { recursive: true });
  writeFileSync(join(dir, 'linux', 'latest.json'), '{"version":"1.0.0"}');
  writeFileSync(join(dir, 'linux', 'releases', 'p1'), 'package bytes');
  writeFileSync(join(root, 'secret'), 'outside the area');
  svc = await startService(['--seed', 'none', '--updates-dir', dir]);
});

after(() => {
  svc?.stop();
  rmSync(root, { recursive: true, force: true });
});

test('the release area serves its files as they are, without a bearer, and nothing outside it', async () => {
  const m = await request(svc, 'GET', '/talvenor/updates/linux/latest.json');
  assert.deepEqual([m.status, m.type, m.text], [200, 'application/json', '{"version":"1.0.0"}']);
  const p = await request(svc, 'GET', '/talvenor/updates/linux/releases/p1');
  assert.deepEqual([p.status, p.type, p.text], [200, 'application/octet-stream', 'package bytes']);
  for (const path of ['/talvenor/updates/linux/releases/p2', '/talvenor/updates/linux',
    '/talvenor/updates/linux/releases/%2e%2e%2f%2e%2e%2f..%2fsecret', '/talvenor/updates/%2e%2e/secret']) {
    assert.equal((await request(svc, 'GET', path)).status, 404, path);
  }
  // Scripts reach these paths too.
  await admin(svc, 'POST', '/script', { route: 'GET /talvenor/updates/linux/latest.json', status: 503, body: { down: true } });
  assert.equal((await request(svc, 'GET', '/talvenor/updates/linux/latest.json')).status, 503);
});
