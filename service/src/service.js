// Assembles the service: HTTPS for REST and the websocket, plain HTTP for the controls.
import https from 'node:https';
import http from 'node:http';
import { rmSync } from 'node:fs';
import { resolve as resolvePath } from 'node:path';
import { makeCertificates } from './certs.js';
import { Workspace } from './workspace.js';
import { seedWorkspace } from './seed.js';
import { Hub } from './realtime.js';
import { Rest, envelope } from './rest.js';
import { Admin } from './admin.js';
import { RequestLog, Scripts } from './log.js';

export function defaultSettings() {
  return {
    limits: {
      message_max_bytes: 40000, attachments_max: 10, frame_max_bytes: 65536, warm_max: 20, presence_sub_max: 500,
      typing_interval_ms: 3000, typing_max_members: 100, read_interval_ms: 2000, send_per_sec: 5, send_burst: 20,
      mutate_per_sec: 10, mutate_burst: 30, events_page_max: 200, full_event_max_members: 100,
      edit_window_seconds: 86400, heartbeat_ms: 30000, resend_window_ms: 900000, dedup_window_ms: 86400000,
      team_drive: null, retention_months: null,
    },
    // Rows per frame or items per REST page when the client names no limit.
    pages: { channelsState: 100, userEvents: 100, users: 100, browse: 100, members: 100, messages: 50, saved: 200, threads: 200 },
    fanout: 'auto', // 'event', 'bump' or 'auto'
    echoToSender: true,
    historyIncludesReplies: false,
    enforceRates: false, // refuse sends and changes beyond send_per_sec/send_burst and mutate_per_sec/mutate_burst
    requireGuestSupportHeader: true,
    closeOnBadHello: true,
    trustedIssuers: [], // issuers accepted by POST /auth/session; empty accepts any
    askIssuer: false, // ask the issuer's userinfo endpoint about unknown access tokens
    serviceOff: [], // companies (id or slug) whose users get TALVENOR_NOT_ENABLED from POST /auth/session
    serverPingMs: 0, // a ping frame with a request id every so often; 0 for none
    userSeqFloor: 0,
    refreshSeconds: 86400,
    serverVersion: 'talvenor-reference 0.1.0',
    listMembers: 'conversations', // 'conversations' or 'all'
    locate: {}, // mail domain -> the Environment answered by /.well-known/morquel/locate
    appManagers: ['owner', 'admin', 'member', 'guest'], // company roles allowed on the /bots routes
    verifyRequestUrl: false, // an app's request URL must answer the url_verification challenge
    // Guest administration (src/guests.js): invitation token prefix, the company's time zone, a
    // new project's policy limit, how long an invitation stays open, invitations per actor and
    // minute (0: no limit).
    guests: { invitationPrefix: 'tvinv_', timezone: 'UTC', maxAccessDays: 30, invitationDays: 14, invitesPerMinute: 30 },
    driveUrl: null, // the Drive base in file references; null for this listener's "/drive"
    // How the Drive content route misbehaves, replaced whole by PATCH: chunked (no length),
    // length_off (announced length off by n), status (206, or 404 as an error), more/fewer (n
    // bytes more or fewer than the file), drip_ms (the body spread over that time), generate
    // (an N-byte body for any node). null: the stored file as it is.
    drive: null,
  };
}

function readBody(req, limit = 32 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let n = 0;
    req.on('data', (c) => {
      n += c.length;
      if (n > limit) { reject(new Error('body too large')); req.destroy(); } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export async function startService(opts = {}) {
  const settings = defaultSettings();
  for (const [k, v] of Object.entries(opts.settings || {})) {
    if (v && typeof v === 'object' && !Array.isArray(v) && settings[k] && typeof settings[k] === 'object') Object.assign(settings[k], v);
    else settings[k] = v;
  }
  const certs = makeCertificates(opts.certDir);
  const ws = new Workspace(settings);
  const ids = opts.seed === 'none' ? {} : seedWorkspace(ws, { size: opts.seed === 'large' ? 'large' : 'small' });
  const log = new RequestLog({ maxEntries: opts.logMax, maxBytes: opts.logMaxBytes });
  const scripts = new Scripts();
  const hub = new Hub(ws, settings, log, scripts);
  const rest = new Rest(ws, hub, settings, log, scripts);
  if (opts.updatesDir) rest.updatesDir = resolvePath(opts.updatesDir);
  const svc = { ws, hub, rest, log, scripts, settings, certs, ids };
  const admin = new Admin(svc);

  // A fault the handlers did not answer themselves: logged, and answered when nothing was sent yet.
  const fault = (req, res, e, body) => {
    log.add({ kind: 'fault', method: req.method, path: req.url.split('?')[0], error: e?.stack ?? String(e) });
    if (res.headersSent) return res.destroy();
    try {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    } catch {
      res.destroy();
    }
    return undefined;
  };
  const server = https.createServer({ key: certs.key, cert: certs.cert }, async (req, res) => {
    try { await rest.handle(req, res, await readBody(req)); } catch (e) { fault(req, res, e, envelope('INTERNAL', 'internal error')); }
  });
  server.on('tlsClientError', (e) => log.add({ kind: 'tls-error', error: e.message }));
  server.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url, 'https://127.0.0.1').pathname;
    if (path !== '/v1/ws') {
      log.add({ kind: 'ws-refused', path: req.url });
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    hub.handleUpgrade(req, socket, head);
  });
  const adminServer = http.createServer(async (req, res) => {
    try { await admin.handle(req, res, await readBody(req)); } catch (e) { fault(req, res, e, { error: 'internal error' }); }
  });
  const host = '127.0.0.1';
  await new Promise((r) => server.listen(opts.port ?? 0, host, r));
  await new Promise((r) => adminServer.listen(opts.adminPort ?? 0, host, r));
  svc.baseUrl = `https://${host}:${server.address().port}`;
  svc.adminUrl = `http://${host}:${adminServer.address().port}/admin`;
  svc.caPath = certs.caPath;
  svc.close = async () => {
    hub.closeAll(1001);
    for (const s of hub.sessions.values()) s.sock.terminate();
    const closed = Promise.all([
      new Promise((r) => server.close(r)), new Promise((r) => adminServer.close(r)),
    ]);
    server.closeAllConnections();
    adminServer.closeAllConnections();
    await closed;
    if (!opts.certDir) rmSync(certs.dir, { recursive: true, force: true });
  };
  return svc;
}
