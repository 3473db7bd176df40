// Signs a user in at the test provider the way a browser would, through its development
// interactions, and prints the raw Location of the redirect back to the client (a custom-scheme
// URI is printed as sent, never rewritten).
//
//   node login.js AUTHORIZE_URL LOGIN            the browser sign-in
//   node login.js --device VERIFY_URL USER_CODE LOGIN   approves a device code; prints "approved"
//   node login.js --abort AUTHORIZE_URL          the user aborts at the login page
//   node login.js --device-abort VERIFY_URL USER_CODE   the user refuses a device code
//   node login.js --token ISSUER LOGIN           signs in and prints the issued access token
//   node login.js --refresh ISSUER LOGIN         signs in with offline access and prints the
//                                                issued refresh token, as a finished sign-in of
//                                                the desktop leaves it stored
const cookies = new Map();

function remember(res) {
  for (const line of res.headers.getSetCookie()) {
    const [pair] = line.split(';');
    const eq = pair.indexOf('=');
    cookies.set(pair.slice(0, eq), pair.slice(eq + 1));
  }
}

async function step(url, init = {}) {
  const headers = { ...init.headers, Cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') };
  const res = await fetch(url, { ...init, headers, redirect: 'manual' });
  remember(res);
  return res;
}

function form(fields) {
  return {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  };
}

// Follows the provider's redirects through its login and consent pages; gives the first Location
// that leaves the provider (the browser sign-in) or the last page's text (the device flow).
async function interact(res, base, login, abort = false) {
  for (let i = 0; i < 12; i += 1) {
    const location = res.headers.get('location');
    if (!location) return { page: await res.text() };
    const next = new URL(location, base);
    if (next.origin !== new URL(base).origin) return { location };
    if (next.pathname.startsWith('/interaction/') && abort) {
      res = await step(`${next.href.replace(/\/$/, '')}/abort`);
    } else if (next.pathname.startsWith('/interaction/')) {
      const page = await (await step(next.href)).text();
      const prompt = page.includes('name="login"') ? 'login' : 'consent';
      res = await step(next.href, form(prompt === 'login' ? { prompt, login, password: 'x' } : { prompt }));
    } else {
      res = await step(next.href);
    }
  }
  throw new Error('too many redirects');
}

async function browser(authorizeUrl, login, abort = false) {
  const { location, page } = await interact(await step(authorizeUrl), authorizeUrl, login, abort);
  if (!location) throw new Error(`no redirect to the client: ${page.slice(0, 300)}`);
  return location;
}

const xsrfOf = (page) => /name="xsrf" value="([^"]+)"/.exec(page)?.[1];

// The verification page takes the user code, asks to confirm it, then signs the user in.
async function device(verifyUrl, userCode, login) {
  let page = await (await step(verifyUrl)).text();
  page = await (await step(verifyUrl, form({ xsrf: xsrfOf(page), user_code: userCode }))).text();
  const res = await step(verifyUrl, form({ xsrf: xsrfOf(page), user_code: userCode, confirm: 'yes' }));
  const done = await interact(res, verifyUrl, login);
  if (!done.page || !/success/i.test(done.page)) throw new Error(`device approval failed: ${done.page}`);
  return 'approved';
}

async function deviceAbort(verifyUrl, userCode) {
  let page = await (await step(verifyUrl)).text();
  page = await (await step(verifyUrl, form({ xsrf: xsrfOf(page), user_code: userCode }))).text();
  await step(verifyUrl, form({ xsrf: xsrfOf(page), user_code: userCode, abort: 'yes' }));
  return 'aborted';
}

// A whole browser sign-in with PKCE and the code grant: the tokens the provider issues.
async function tokens(issuer, login, scope) {
  const { createHash, randomBytes } = await import('node:crypto');
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const redirect = 'http://127.0.0.1/oauth';
  const authorize = `${issuer}/auth?${new URLSearchParams({
    client_id: 'morquel-desktop', response_type: 'code', redirect_uri: redirect,
    scope, state: 's', code_challenge: challenge, code_challenge_method: 'S256',
  })}`;
  const code = new URL(await browser(authorize, login)).searchParams.get('code');
  const res = await fetch(`${issuer}/token`, form({
    grant_type: 'authorization_code', code, redirect_uri: redirect, client_id: 'morquel-desktop',
    code_verifier: verifier,
  }));
  return res.json();
}

async function token(issuer, login) {
  const body = await tokens(issuer, login, 'openid email');
  if (!body.access_token) throw new Error(`no access token: ${JSON.stringify(body)}`);
  return body.access_token;
}

async function refresh(issuer, login) {
  const body = await tokens(issuer, login, 'openid email offline_access');
  if (!body.refresh_token) throw new Error(`no refresh token: ${JSON.stringify(body)}`);
  return body.refresh_token;
}

const argv = process.argv.slice(2);
const modes = {
  '--token': () => token(argv[1], argv[2]),
  '--refresh': () => refresh(argv[1], argv[2]),
  '--device': () => device(argv[1], argv[2], argv[3]),
  '--abort': () => browser(argv[1], '', true),
  '--device-abort': () => deviceAbort(argv[1], argv[2]),
};
const out = await (modes[argv[0]] ?? (() => browser(argv[0], argv[1])))();
process.stdout.write(`${out}\n`);
