// The calendar front of the test provider: the calendar of an account sits on its issuer's host,
// while the CalDAV server of the tests (Radicale) takes only Basic credentials. The front forwards
// "/.well-known/caldav" and "/dav/…" to Radicale (the "/dav" prefix taken off and announced as
// X-Script-Name, so Radicale's hrefs and redirects say "/dav/…"), putting the Basic credentials of
// the user whose provider account owns the bearer token in place of the token; an unknown token
// goes on without credentials, and Radicale refuses it itself.
//
// Knobs (shared with the provider's /_test/knobs):
//   scheduling: true        the front plays the schedule outbox Radicale lacks: it answers the
//                           principal's PROPFIND with the home and "/dav/<user>/outbox/", and a
//                           free/busy POST there from each attendee's own calendars
//   outboxStatus: n         answer outbox POSTs with this status …
//   outboxBody: "…"         … and this raw body
//   changeBeforePut: n      rewrite the resource in Radicale before each of the next n If-Match
//                           PUTs, so that Radicale answers 412 itself
import ICAL from 'ical.js';

const calendarNs = 'urn:ietf:params:xml:ns:caldav';

function xmlEscape(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function xmlUnescape(s) {
  return s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'").replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&#x([0-9a-f]+);/gi, (_, n) => String.fromCodePoint(parseInt(n, 16)))
    .replace(/&amp;/g, '&');
}

function icsUtc(time) {
  return time.toJSDate().toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

// `log` receives {method, path, ifMatch, ifNoneMatch} of every request the front serves.
export function caldavFront({ radicale, users, knobs, userOfToken, log }) {
  const basic = (user) => `Basic ${Buffer.from(`${user}:${users.get(user)}`).toString('base64')}`;

  async function toRadicale(method, path, headers, body) {
    return fetch(new URL(path, radicale), {
      method, headers: { ...headers, 'X-Script-Name': '/dav' }, body, redirect: 'manual',
    });
  }

  async function relay(res, answer) {
    const body = Buffer.from(await answer.arrayBuffer());
    const headers = {};
    for (const [k, v] of answer.headers) {
      if (!['content-length', 'content-encoding', 'transfer-encoding', 'connection'].includes(k)) {
        headers[k] = v;
      }
    }
    headers['content-length'] = body.length;
    res.writeHead(answer.status, headers);
    res.end(body);
  }

  function multistatus(res, status, xml) {
    const text = `<?xml version="1.0" encoding="utf-8"?>\n${xml}`;
    res.writeHead(status, { 'Content-Type': 'application/xml; charset=utf-8',
      'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  }

  // The calendar collections of a user, as Radicale lists them to their owner.
  async function calendarsOf(user) {
    const answer = await toRadicale('PROPFIND', `/${user}/`, {
      Authorization: basic(user), Depth: '1', 'Content-Type': 'application/xml',
    }, '<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>');
    const text = await answer.text();
    const out = [];
    for (const m of text.matchAll(/<(?:\w+:)?response\b[\s\S]*?<\/(?:\w+:)?response>/g)) {
      if (!/<(?:\w+:)?calendar\s*\/>/.test(m[0])) continue;
      const href = /<(?:\w+:)?href>([^<]*)<\/(?:\w+:)?href>/.exec(m[0]);
      if (href) out.push(xmlUnescape(href[1]).replace(/^\/dav/, ''));
    }
    return out;
  }

  async function busyOf(user, start, end) {
    const lines = [];
    for (const path of await calendarsOf(user)) {
      const answer = await toRadicale('REPORT', path, {
        Authorization: basic(user), Depth: '1', 'Content-Type': 'application/xml',
      }, `<?xml version="1.0"?><c:calendar-query xmlns:d="DAV:" xmlns:c="${calendarNs}">`
        + '<d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR">'
        + `<c:comp-filter name="VEVENT"><c:time-range start="${start}" end="${end}"/>`
        + '</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>');
      if (answer.status !== 207) throw new Error(`REPORT ${path} gave ${answer.status}`);
      const text = await answer.text();
      for (const m of text.matchAll(/<(?:\w+:)?calendar-data[^>]*>([\s\S]*?)<\/(?:\w+:)?calendar-data>/g)) {
        const calendar = new ICAL.Component(ICAL.parse(xmlUnescape(m[1])));
        for (const event of calendar.getAllSubcomponents('vevent')) {
          if (String(event.getFirstPropertyValue('transp') ?? '').toUpperCase() === 'TRANSPARENT') continue;
          const e = new ICAL.Event(event);
          lines.push(`FREEBUSY;FBTYPE=BUSY:${icsUtc(e.startDate)}/${icsUtc(e.endDate)}`);
        }
      }
    }
    return lines;
  }

  async function outbox(req, res) {
    const body = (await readBody(req)).toString('utf8');
    if (knobs.outboxStatus || knobs.outboxBody != null) {
      const text = knobs.outboxBody ?? '';
      res.writeHead(knobs.outboxStatus ?? 200, { 'Content-Type': 'application/xml',
        'Content-Length': Buffer.byteLength(text) });
      return res.end(text);
    }
    const request = new ICAL.Component(ICAL.parse(body)).getFirstSubcomponent('vfreebusy');
    const start = icsUtc(request.getFirstPropertyValue('dtstart'));
    const end = icsUtc(request.getFirstPropertyValue('dtend'));
    let xml = `<C:schedule-response xmlns:D="DAV:" xmlns:C="${calendarNs}">`;
    for (const attendee of request.getAllProperties('attendee')) {
      const address = String(attendee.getFirstValue());
      const local = address.replace(/^mailto:/i, '').split('@')[0].toLowerCase();
      xml += `<C:response><C:recipient><D:href>${xmlEscape(address)}</D:href></C:recipient>`;
      if (!users.has(local)) {
        xml += '<C:request-status>3.7;Invalid calendar user</C:request-status></C:response>';
        continue;
      }
      const reply = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//test//front//EN', 'METHOD:REPLY',
        'BEGIN:VFREEBUSY', `DTSTART:${start}`, `DTEND:${end}`, `ATTENDEE:${address}`,
        ...(await busyOf(local, start, end)), 'END:VFREEBUSY', 'END:VCALENDAR', ''].join('\r\n');
      xml += '<C:request-status>2.0;Success</C:request-status>'
        + `<C:calendar-data>${xmlEscape(reply)}</C:calendar-data></C:response>`;
    }
    return multistatus(res, 200, `${xml}</C:schedule-response>`);
  }

  // Changes the stored resource behind the client's back: its etag moves on.
  async function changeResource(user, path) {
    const got = await toRadicale('GET', path, { Authorization: basic(user) });
    if (got.status !== 200) return;
    const text = (await got.text()).replace(/\r?\nEND:VEVENT/, `\r\nX-CHANGED:${Date.now()}\r\nEND:VEVENT`);
    await toRadicale('PUT', path, { Authorization: basic(user),
      'Content-Type': 'text/calendar; charset=utf-8' }, text);
  }

  // True when the request was the front's.
  return async function handle(req, res) {
    const url = new URL(req.url, 'http://front');
    const path = url.pathname;
    if (path !== '/.well-known/caldav' && path !== '/dav' && !path.startsWith('/dav/')) return false;
    log.push({ method: req.method, path, ifMatch: req.headers['if-match'] ?? null,
      ifNoneMatch: req.headers['if-none-match'] ?? null });
    const headers = {};
    for (const name of ['content-type', 'depth', 'if-match', 'if-none-match', 'destination']) {
      if (req.headers[name] !== undefined) headers[name] = req.headers[name];
    }
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    const user = bearer ? await userOfToken(bearer[1]) : undefined;
    if (user && users.has(user)) headers.Authorization = basic(user);
    const inner = path === '/.well-known/caldav' ? path : (path.slice(4) || '/');

    if (knobs.scheduling && user && users.has(user)) {
      if (req.method === 'POST' && inner === `/${user}/outbox/`) return outbox(req, res).then(() => true);
      if (req.method === 'PROPFIND' && inner === `/${user}/`) {
        const body = (await readBody(req)).toString('utf8');
        if (body.includes('schedule-outbox-URL')) {
          multistatus(res, 207, `<D:multistatus xmlns:D="DAV:" xmlns:C="${calendarNs}"><D:response>`
            + `<D:href>/dav/${user}/</D:href><D:propstat><D:prop><C:calendar-home-set>`
            + `<D:href>/dav/${user}/</D:href></C:calendar-home-set><C:schedule-outbox-URL>`
            + `<D:href>/dav/${user}/outbox/</D:href></C:schedule-outbox-URL></D:prop>`
            + '<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>');
          return true;
        }
        await relay(res, await toRadicale(req.method, inner + url.search, headers, body));
        return true;
      }
    }
    if (req.method === 'PUT' && headers['if-match'] && knobs.changeBeforePut > 0 && user) {
      knobs.changeBeforePut -= 1;
      await changeResource(user, inner);
    }
    const body = ['GET', 'HEAD'].includes(req.method) ? undefined : await readBody(req);
    await relay(res, await toRadicale(req.method, inner + url.search, headers, body));
    return true;
  };
}
