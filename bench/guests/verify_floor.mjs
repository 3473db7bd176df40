// The least a guest's code verification can cost, beside the client's verifyLogin: a bare client
// that makes the same requests over kept-alive TLS connections and opens the guest's websocket up
// to the welcome and the snapshot row of the entry project. Driven line by line on stdin:
//
//   challenge <email> <invitation token>   -> "challenged <challenge id>"   (not timed)
//   verify <challenge id> <code>            -> "took <microseconds>"       (timed)
//   quit
//
// Usage: node verify_floor.mjs <service url> <CA file> <service source folder>
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const [base, caFile, serviceDir] = process.argv.slice(2);
const WebSocket = createRequire(`${serviceDir}/package.json`)('ws');
const { pack, unpack, uuidToBytes, bytesToUuid } = await import(pathToFileURL(`${serviceDir}/src/wire.js`).href);

const ca = readFileSync(caFile);
const agent = new https.Agent({ keepAlive: true, maxSockets: 4, ca });
const installation = randomUUID();
const device = { client_version: 'talvenor-floor 1.0', name: 'floor desk', platform: 'linux' };
const sockets = [];

function rest(method, path, body, token) {
  const text = body === undefined ? undefined : JSON.stringify(body);
  const headers = { 'x-talvenor-guest-support': '1', 'idempotency-key': randomUUID() };
  if (text !== undefined) {
    headers['content-type'] = 'application/json';
    headers['content-length'] = Buffer.byteLength(text);
  }
  if (token) headers.authorization = `Bearer ${token}`;
  return new Promise((resolve, reject) => {
    const req = https.request(`${base}/api/v1${path}`, { method, agent, headers }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const answer = Buffer.concat(parts).toString('utf8');
        if (res.statusCode >= 300) reject(new Error(`${method} ${path}: ${res.statusCode} ${answer}`));
        else resolve(answer ? JSON.parse(answer) : null);
      });
    });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

// Hello, then frames until the welcome and a snapshot row naming the project.
function connect(session, project) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${base.replace(/^https/, 'wss')}/v1/ws`, { ca });
    sockets.push(ws);
    let welcomed = false;
    ws.on('error', reject);
    ws.on('open', () => {
      ws.send(pack({ t: 'hello', r: 1, d: {
        session: session.created.session, device_id: uuidToBytes(session.created.device_id),
        user_seq: 0, client_version: device.client_version, capabilities: [],
      } }));
    });
    ws.on('message', (data) => {
      const frame = unpack(data);
      if (frame.t === 'welcome') welcomed = true;
      else if (frame.t === 'error') reject(new Error(`websocket: ${JSON.stringify(frame.d)}`));
      if (welcomed && frame.t === 'channels.state' && frame.d.channels.some((row) => bytesToUuid(row[0]) === project)) resolve();
    });
  });
}

// After the code's check, everything the new account asks for at once: its websocket, the
// linked profiles, and the REST reads a runtime makes when it starts.
async function verify(challenge, code) {
  const session = await rest('POST', '/guest/verify', { challenge_id: challenge, code, installation_id: installation, device });
  const token = session.created.session;
  await Promise.all([
    connect(session, session.entry_project),
    rest('POST', '/guests/linked', {
      known_users: [session.created.user_id], device, installation_id: installation, refresh_token: session.refresh_token,
    }, token),
    ...['/me', '/channels', '/user-groups', '/saved', '/threads'].map((path) => rest('GET', path, undefined, token)),
  ]);
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [command, a, b] = line.split(' ');
  try {
    if (command === 'challenge') {
      const answer = await rest('POST', '/guest/challenge', { company: null, email: a, invitation: b, access_key: null });
      console.log(`challenged ${answer.challenge_id}`);
    } else if (command === 'verify') {
      const t0 = process.hrtime.bigint();
      await verify(a, b);
      console.log(`took ${Number((process.hrtime.bigint() - t0) / 1000n)}`);
    } else break;
  } catch (e) {
    console.log(`failed ${String(e.message).replace(/\n/g, ' ')}`);
  }
}
for (const ws of sockets) ws.close();
agent.destroy();
