// A small realtime and REST client for the tests, independent of the service's own code.
import WebSocket from 'ws';
import https from 'node:https';
import http from 'node:http';
import { encode, decode } from '@msgpack/msgpack';
import { readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export const hex = (u) => Buffer.from(u.replace(/-/g, ''), 'hex');
export const uuidText = (b) => {
  const h = Buffer.from(b).toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
};

export function frame(t, d, r) {
  return encode(r ? { t, r, d } : { t, d }, { useBigInt64: true });
}

export class Client {
  constructor(svc, token) {
    this.svc = svc;
    this.token = token;
    this.frames = [];
    this.waiters = [];
    this.closed = null;
  }

  async connect() {
    const url = this.svc.base_url.replace('https:', 'wss:') + '/v1/ws';
    this.sock = new WebSocket(url, { ca: readFileSync(this.svc.ca) });
    this.sock.on('message', (data) => {
      const f = decode(data, { useBigInt64: true });
      f.raw = data;
      this.frames.push(f);
      this.wake();
    });
    this.sock.on('close', (code) => { this.closed = code; this.wake(); });
    await new Promise((resolve, reject) => { this.sock.once('open', resolve); this.sock.once('error', reject); });
    return this;
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  send(t, d, r) { this.sock.send(frame(t, d, r)); }

  sendRaw(bytes) { this.sock.send(bytes); }

  // The next received frame matching pred (taking it out of the queue).
  async next(pred = () => true, ms = 3000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = this.frames.findIndex(pred);
      if (i >= 0) return this.frames.splice(i, 1)[0];
      if (this.closed != null) throw new Error(`closed with ${this.closed} while waiting`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no matching frame: got ' + this.frames.map((f) => f.t).join(','));
      await new Promise((r) => { const tm = setTimeout(r, left); this.waiters.push(() => { clearTimeout(tm); r(); }); });
    }
  }

  async closedWith(ms = 3000) {
    const deadline = Date.now() + ms;
    while (this.closed == null && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    return this.closed;
  }

  async hello(userSeq = 0, r = 1) {
    this.send('hello', { session: this.token, device_id: hex('0190a000-0000-7000-8000-00000000d001'), user_seq: userSeq, client_version: 'test 1', capabilities: ['guest-v1'] }, r);
    return this.next((f) => f.t === 'welcome');
  }

  close() { this.sock.terminate(); }
}

export function request(svc, method, path, { token, body, headers = {} } = {}) {
  const url = new URL(svc.base_url + path);
  const h = { accept: 'application/json', 'x-talvenor-guest-support': '1', ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  const data = body === undefined ? undefined : JSON.stringify(body);
  if (data) h['content-type'] = 'application/json';
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers: h, ca: readFileSync(svc.ca) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        resolve({ status: res.statusCode, type: res.headers['content-type'], text, json: text && /json/.test(res.headers['content-type']) ? JSON.parse(text) : undefined });
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

export function admin(svc, method, path, body) {
  const url = new URL(svc.admin_url + path);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { 'content-type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        resolve({ status: res.statusCode, json: text ? JSON.parse(text) : undefined });
      });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

const MAIN = fileURLToPath(new URL('../src/main.js', import.meta.url));

// Starts the service as its own process; gives its announced URLs, the seeded ids and a stop function.
export async function startService(args = []) {
  const child = spawn(process.execPath, [MAIN, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (c) => {
      buf += c;
      if (buf.includes('\n')) resolve(buf.split('\n')[0]);
    });
    child.on('exit', (code) => reject(new Error(`service exited with ${code}`)));
  });
  const svc = JSON.parse(line);
  svc.stop = () => child.kill();
  svc.ids = {};
  const w = (await admin(svc, 'GET', '/workspace')).json;
  for (const u of w.users) svc.ids[u.email.split('@')[0]] = u.id;
  for (const c of w.channels) if (c.name) svc.ids[c.name] = c.id;
  for (const c of w.channels) if (c.kind === 'dm') svc.ids.dm = c.id;
  return svc;
}

// Connects, says hello and reads up to the end of the channel snapshot.
export async function online(svc, token, userSeq = 0) {
  const c = await new Client(svc, token).connect();
  c.welcome = await c.hello(userSeq);
  for (;;) {
    const s = await c.next((f) => f.t === 'channels.state');
    if (!s.d.more) break;
  }
  const list = (await admin(svc, 'GET', '/sessions')).json.sessions;
  c.session = Math.max(...list.map((x) => x.id));
  return c;
}
