// The request log and the scripted answers that tests queue up.

// A logged frame or body keeps at most this many bytes, so a test can send large frames without
// the log (and one GET /admin/log of it) growing with them.
export const LOG_BYTES_MAX = 65536;

// A frame's bytes as the log keeps them: base64 of at most LOG_BYTES_MAX bytes, with the full size
// when cut.
export function loggedBytes(buf) {
  const b = Buffer.isBuffer(buf) ? buf : Buffer.from(buf);
  if (b.length <= LOG_BYTES_MAX) return { bytes: b.toString('base64') };
  return { bytes: b.subarray(0, LOG_BYTES_MAX).toString('base64'), size: b.length, truncated: true };
}

// Roughly the bytes an entry holds: its texts, and a few bytes for every other value.
function entrySize(e) {
  let n = 64;
  const stack = [e];
  while (stack.length) {
    const v = stack.pop();
    if (typeof v === 'string') n += v.length;
    else if (v && typeof v === 'object') {
      for (const [k, x] of Object.entries(v)) { n += k.length + 8; stack.push(x); }
    } else n += 8;
  }
  return n;
}

// Bounded both by the number of entries and by their bytes; the oldest go first.
export class RequestLog {
  constructor({ maxEntries = 200000, maxBytes = 64 << 20 } = {}) {
    this.maxEntries = maxEntries;
    this.maxBytes = maxBytes;
    this.entries = [];
    this.sizes = [];
    this.bytes = 0;
    this.seq = 0;
  }

  add(e) {
    this.seq += 1;
    const entry = { seq: this.seq, at: Date.now(), ...e };
    const size = entrySize(entry);
    this.entries.push(entry);
    this.sizes.push(size);
    this.bytes += size;
    let drop = 0;
    while (this.entries.length - drop > 1
      && (this.entries.length - drop > this.maxEntries || this.bytes > this.maxBytes)) {
      this.bytes -= this.sizes[drop];
      drop += 1;
    }
    if (drop) {
      this.entries.splice(0, drop);
      this.sizes.splice(0, drop);
    }
  }

  since(n, filter = {}) {
    return this.entries.filter((e) => e.seq > n
      && (!filter.kind || e.kind === filter.kind)
      && (!filter.session || e.session === filter.session)
      && (!filter.t || e.t === filter.t));
  }

  clear() {
    this.entries = [];
    this.sizes = [];
    this.bytes = 0;
  }
}

// Scripts are keyed by a route: "ws:<frame type>" or "<METHOD> <path>", where the path
// may end in "*" to match a prefix. Each script is used `times` times (default once).
export class Scripts {
  constructor() {
    this.list = [];
    this.holds = new Map(); // hold name -> the waiting requests' resume functions
  }

  add(sc) {
    if (!sc || typeof sc.route !== 'string') throw new Error('a script needs a route');
    this.list.push({ times: 1, ...sc });
  }

  take(route) {
    const i = this.list.findIndex((sc) => matches(sc.route, route));
    if (i < 0) return null;
    const sc = this.list[i];
    sc.times -= 1;
    if (sc.times <= 0) this.list.splice(i, 1);
    return sc;
  }

  // A request held by a script with `hold` waits here until the test releases that name.
  hold(name) {
    return new Promise((resume) => {
      if (!this.holds.has(name)) this.holds.set(name, []);
      this.holds.get(name).push(resume);
    });
  }

  release(name) {
    const waiting = this.holds.get(name) ?? [];
    this.holds.delete(name);
    for (const resume of waiting) resume();
    return waiting.length;
  }

  clear() { this.list = []; }
}

function matches(pattern, route) {
  return pattern.endsWith('*') ? route.startsWith(pattern.slice(0, -1)) : pattern === route;
}
