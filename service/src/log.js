// The request log and the scripted answers that tests queue up.

export class RequestLog {
  constructor(max = 200000) {
    this.max = max;
    this.entries = [];
    this.seq = 0;
  }

  add(e) {
    this.seq += 1;
    this.entries.push({ seq: this.seq, at: Date.now(), ...e });
    if (this.entries.length > this.max) this.entries.splice(0, this.entries.length - this.max);
  }

  since(n, filter = {}) {
    return this.entries.filter((e) => e.seq > n
      && (!filter.kind || e.kind === filter.kind)
      && (!filter.session || e.session === filter.session)
      && (!filter.t || e.t === filter.t));
  }

  clear() { this.entries = []; }
}

// Scripts are keyed by a route: "ws:<frame type>" or "<METHOD> <path>", where the path
// may end in "*" to match a prefix. Each script is used `times` times (default once).
export class Scripts {
  constructor() { this.list = []; }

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

  clear() { this.list = []; }
}

function matches(pattern, route) {
  return pattern.endsWith('*') ? route.startsWith(pattern.slice(0, -1)) : pattern === route;
}
