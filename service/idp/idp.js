// An OpenID provider for the client's sign-in tests: oidc-provider with the desktop's public
// client, and test knobs for what it never does on its own. Listens on 127.0.0.1 (port chosen by
// the system unless --port), plain HTTP, and prints one line: {"issuer":"http://127.0.0.1:N"}.
//
//   node idp.js [--port N] [--redirect-uri URI]... [--caldav RADICALE_URL --htpasswd FILE]
//
// With --caldav, the calendar front of caldav_front.js serves "/.well-known/caldav" and "/dav/…"
// (its knobs: scheduling, outboxStatus, outboxBody, changeBeforePut); FILE holds the Radicale
// users as plain "name:password" lines, a provider account's login naming its user.
//
// Besides the provider's own routes:
//   POST /auth/introspect        {active} for the form's `token`, from the provider's token
//                                store; the caller presents the token as a Bearer, with no
//                                client authentication
//   POST /_test/knobs            JSON, merged into the knobs:
//       introspectStatus: 401|403|500|null   answer /auth/introspect with that status instead
//       slowDown: N                          answer the next N token requests "slow_down"
//                                            (armed while a device code is polled)
//       discovery: {issuer?, token_endpoint?, ...} | null   overwrite members of the discovery
//                                                           document
//       claims: {"<login>": {email?, name?, ...}}  overrides of that login's claims; a null
//                                                  value leaves the claim out
//   GET  /_test/counts           {"grants": {"<grant_type>": n}, "introspections": n,
//                                 "caldav": [the calendar front's requests]}
//
// Accounts: any login name signs in; its claims are sub = the name, email "<name>@example.test",
// name "User <name>" (given with the openid scope, so every client gets it), unless the claims
// knob says otherwise.
import http from 'node:http';
import { parseArgs } from 'node:util';

import { readFileSync } from 'node:fs';

import Provider from 'oidc-provider';

import { caldavFront } from './caldav_front.js';

const { values: args } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    'redirect-uri': { type: 'string', multiple: true, default: [] },
    caldav: { type: 'string' },
    htpasswd: { type: 'string' },
  },
});
const redirectUris = args['redirect-uri'].length
  ? args['redirect-uri']
  : ['com.morquel.signin:/oauth', 'http://127.0.0.1/oauth'];

const knobs = {
  introspectStatus: null, slowDown: 0, discovery: null, claims: {},
  scheduling: false, outboxStatus: null, outboxBody: null, changeBeforePut: 0,
};
const counts = { grants: {}, introspections: 0, caldav: [] };

function send(res, status, body, type = 'application/json') {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

let provider;

const calendarUsers = new Map(args.htpasswd
  ? readFileSync(args.htpasswd, 'utf8').split('\n').filter((l) => l.includes(':'))
    .map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1)])
  : []);
const calendar = args.caldav
  ? caldavFront({
    radicale: args.caldav,
    users: calendarUsers,
    knobs,
    log: counts.caldav,
    async userOfToken(token) {
      const found = await provider.AccessToken.find(token);
      return found && !found.isExpired ? found.accountId : undefined;
    },
  })
  : null;

async function introspect(req, res) {
  counts.introspections += 1;
  const form = new URLSearchParams(await readBody(req));
  if (knobs.introspectStatus) {
    send(res, knobs.introspectStatus, { error: 'introspection refused' });
    return;
  }
  const token = form.get('token') ?? '';
  const found = token ? await provider.AccessToken.find(token) : undefined;
  const active = Boolean(found && !found.isExpired);
  send(res, 200, active
    ? { active, username: found.accountId, exp: found.exp }
    : { active });
}

// The provider's own discovery document with the knob's members written over it.
async function discovery(req, res) {
  const inner = await fetch(`${provider.issuer}/.well-known/openid-configuration`, {
    headers: { 'X-Test-Inner': '1' },
  });
  const doc = await inner.json();
  send(res, 200, { ...doc, ...knobs.discovery });
}

const server = http.createServer(async (req, res) => {
  try {
    const path = req.url.split('?')[0];
    if (calendar && await calendar(req, res)) return undefined;
    if (req.method === 'POST' && path === '/auth/introspect') return await introspect(req, res);
    if (req.method === 'POST' && path === '/_test/knobs') {
      Object.assign(knobs, JSON.parse(await readBody(req) || '{}'));
      return send(res, 200, knobs);
    }
    if (req.method === 'GET' && path === '/_test/counts') return send(res, 200, counts);
    if (path === '/.well-known/openid-configuration' && knobs.discovery
        && !req.headers['x-test-inner']) {
      return await discovery(req, res);
    }
    if (req.method === 'POST' && path === '/token' && knobs.slowDown > 0) {
      // Armed only while a test polls a device code, so the body need not be read.
      knobs.slowDown -= 1;
      return send(res, 400, { error: 'slow_down', error_description: 'poll less often' });
    }
    if (req.method === 'GET' && path === '/auth') {
      // The provider keeps offline_access only with prompt=consent, which the client never sends.
      const url = new URL(req.url, provider.issuer);
      if ((url.searchParams.get('scope') ?? '').split(' ').includes('offline_access')
          && !url.searchParams.has('prompt')) {
        url.searchParams.set('prompt', 'consent');
        req.url = url.pathname + url.search;
      }
    }
    return provider.callback()(req, res);
  } catch (e) {
    return send(res, 500, { error: 'server_error', error_description: String(e) });
  }
});

server.listen(Number(args.port), '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  provider = new Provider(issuer, {
    clients: [{
      client_id: 'morquel-desktop',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: redirectUris,
      grant_types: ['authorization_code', 'refresh_token',
        'urn:ietf:params:oauth:grant-type:device_code'],
      response_types: ['code'],
    }],
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      deviceFlow: { enabled: true },
      userinfo: { enabled: true },
      revocation: { enabled: true },
    },
    scopes: ['openid', 'offline_access', 'email', 'profile'],
    claims: {
      openid: ['sub', 'name', 'preferred_username'],
      email: ['email', 'email_verified'],
      profile: ['name'],
    },
    async findAccount(ctx, id) {
      return {
        accountId: id,
        async claims() {
          const claims = { sub: id, email: `${id}@example.test`, email_verified: true, name: `User ${id}` };
          const extra = Object.hasOwn(knobs.claims ?? {}, id) ? knobs.claims[id] : {};
          for (const [k, v] of Object.entries(extra)) {
            if (v === null) delete claims[k]; else claims[k] = v;
          }
          return claims;
        },
      };
    },
    // A refresh token for every grant with offline_access, whatever the request's prompt.
    async issueRefreshToken(ctx, client, code) {
      return client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access');
    },
    rotateRefreshToken: true,
    ttl: { AccessToken: 3600, DeviceCode: 600, RefreshToken: 14 * 24 * 3600 },
    cookies: { keys: ['talvenor-test-idp'] },
  });
  provider.on('grant.success', (ctx) => {
    const type = ctx.oidc.params.grant_type;
    counts.grants[type] = (counts.grants[type] ?? 0) + 1;
  });
  process.stdout.write(`${JSON.stringify({ issuer })}\n`);
});

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
