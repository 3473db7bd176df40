#!/usr/bin/python3
"""The conversation screens' own costs in the desktop program beside the bare WebKitGTK floor, both
driven by WebKitWebDriver in one Xvfb over the large workspace, five interleaved runs, medians:

- a key in the quick switcher to its list painted, beside the floor filling in 30 plain rows on a key;
- opening a channel whose newest page is stored: the page's IPC call for the window to its rows
  painted, and the core's share (the call to its answer), beside the floor painting the same rows'
  texts as plain rows;
- scrolling a channel of 500 loaded messages from its start to its end, a stretch a frame: the
  frame time's 95th percentile beside the floor scrolling 500 static rows;
- a burst of 10,000 live messages into a channel that is not open: how often the page re-reads the
  sidebar, against the animation frames that passed;
- the sidebar with 2,000 channels: a click on the account's slot (from the inbox, which shows no
  sidebar) to its rows painted, beside the floor filling in 50 plain rows on a click; then PSS and
  footprint (distinct resident pages of the process tree) beside the floor's.

    page_bench.py <program> <floor> <seed_account> <service_main.js>

PAGE_BENCH_PARTS (a comma list of switcher, open, scroll, burst, sidebar; all by default) runs only
some of them, for working on one figure.

One in-page probe for every paint: from the input event's time, a MutationObserver until what is
expected is in, then two animation frames. The IPC figures wrap the page's message handler from
the driver's script, so the program carries nothing for the benchmark.
"""

import json
import os
import ssl
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import PERSON, Service, footprint_mb, pss_mb, tree  # noqa: E402
from switch_bench import (APP_READY, ARM, COLLECT, FIND_ITEM, RUNS, driven, open_channel, p95,  # noqa: E402
                          settle, stale)
from desktop_session import Display, descendants  # noqa: E402

KEYS = 20
OPENS = 10
SIDEBAR_CLICKS = 10
CHANNELS = 2000
BURST = 10000
SCROLL_STEP = 120
SCROLL_CHANNEL = "bench-8"
BURST_CHANNEL = "bench-9"
CTRL = "\ue009"
BACKSPACE = "\ue003"
# Each measured key goes from the recent list to the channels matching one digit, whose lists are
# known from a first pass; Backspace between them is not measured.
KEYS_TYPED = "123456789"


def call(wd, script, *args):
    return wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": list(args), "script": script})


def probe(wd, event, ready):
    """Arms the probe for the next `event` (click or keydown) until `ready` holds."""
    wd.execute(ARM.replace("READY", ready).replace("'click'", f"'{event}'"))


def collect(wd):
    return call(wd, COLLECT)


# --- the quick switcher

LIST_STATE = """
const o = [...document.querySelectorAll('[role=listbox] [role=option] .label')];
return [o.length, o.length ? o[0].textContent.trim() : ''];
"""


def settled_list(wd, query):
    """The switcher's list once it holds still for the query typed (the same twice, apart)."""
    last = None
    while True:
        now = wd.wait_until(f"""const inp = document.querySelector('input[role=combobox]');
if (!inp || inp.value !== {json.dumps(query)}) return null;
{LIST_STATE}""")
        if now == last:
            return now
        last = now
        time.sleep(0.3)


def list_is(state):
    count, first = state
    return f"""const o = [...document.querySelectorAll('[role=listbox] [role=option] .label')];
return o.length === {count} && (o.length ? o[0].textContent.trim() : '') === {json.dumps(first)};"""


def app_switcher(wd):
    wd.press("k", CTRL)
    wd.wait_until("return document.activeElement && document.activeElement.getAttribute('role') === 'combobox';")
    recent = settled_list(wd, "")
    expected = {}
    for key in KEYS_TYPED:
        wd.type_keys(key)
        expected[key] = settled_list(wd, key)
        wd.type_keys(BACKSPACE)
        wd.wait_until(list_is(recent))
    times = []
    for i in range(KEYS):
        key = KEYS_TYPED[i % len(KEYS_TYPED)]
        probe(wd, "keydown", f"""if (document.querySelector('input[role=combobox]').value !== {json.dumps(key)}) return false;
{list_is(expected[key])}""")
        wd.type_keys(key)
        times.append(collect(wd))
        wd.type_keys(BACKSPACE)
        wd.wait_until(list_is(recent))
    wd.press("\ue00c")
    return times


def floor_switcher(wd):
    field = wd.wait_for("#filter")
    wd.focus(field)
    times = []
    for i in range(KEYS):
        key = KEYS_TYPED[i % len(KEYS_TYPED)]
        wd.execute("document.getElementById('filter').value = ''; document.getElementById('list').replaceChildren();")
        probe(wd, "keydown", f"""const r = document.querySelectorAll('#list .row');
return r.length === 30 && r[0].textContent.startsWith('# ' + {json.dumps(key)} + '-');""")
        wd.type_keys(key)
        times.append(collect(wd))
    return times


# --- opening a channel: the window's IPC call to its rows painted

WRAP_IPC = """
const h = window.webkit.messageHandlers.talvenor;
if (!h.__wrapped) {
  const post = h.postMessage.bind(h);
  window.__ipc = [];
  h.postMessage = (m) => {
    const entry = {cmd: m && m.cmd, at: performance.now(), frame: window.__frame || 0, answered: null};
    window.__ipc.push(entry);
    const p = post(m);
    p.then(() => { entry.answered = performance.now(); }, () => { entry.answered = performance.now(); });
    return p;
  };
  h.__wrapped = true;
}
window.__ipc = [];
"""

OPEN_DONE = """
const done = arguments[arguments.length - 1];
const check = () => {
  const call = window.__ipc.find((c) => c.cmd === 'core_messages');
  if (window.__probe === null || !call || call.answered === null) return requestAnimationFrame(check);
  const painted = window.__clickAt + window.__probe;
  done([painted - call.at, call.answered - call.at,
        [...document.querySelectorAll('.timeline article.message')].map((r) => r.innerText)]);
};
check();
"""

# The floor paints the texts of the rows the program painted, all at once, as plain rows.
FLOOR_STATIC = """
const texts = arguments[0], done = arguments[arguments.length - 1];
const start = performance.now(), rows = document.getElementById('rows'), frag = document.createDocumentFragment();
for (const t of texts) {
  const r = document.createElement('div');
  r.className = 'row';
  const [head, ...body] = t.split('\\n');
  r.innerHTML = '<b></b><p></p>';
  r.firstChild.textContent = head;
  r.lastChild.textContent = body.join(' ');
  frag.appendChild(r);
}
rows.replaceChildren(frag);
requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
"""

OPEN_CHANNELS = [f"bench-{n}" for n in range(20, 26)]


def app_open(wd):
    for name in OPEN_CHANNELS:
        open_channel(wd, name, APP_READY % (name, name))
    wd.execute(WRAP_IPC)
    out = []
    for i in range(OPENS):
        name = OPEN_CHANNELS[(i * 5 + 1) % len(OPEN_CHANNELS)]
        for attempt in range(3):
            item = call(wd, FIND_ITEM, name)
            wd.execute(WRAP_IPC)
            # The click's time is kept so the painted moment can be set against the IPC call.
            probe(wd, "click", APP_READY % (name, name))
            wd.execute("window.__clickAt = null; addEventListener('click', (e) => { window.__clickAt = e.timeStamp; }, {capture: true, once: true});")
            try:
                wd.click(item)
                break
            except AssertionError as e:
                if attempt == 2 or not stale(e):
                    raise
        out.append(call(wd, OPEN_DONE))
    return out


def floor_open(wd, texts):
    wd.wait_for("#rows")
    return [call(wd, FLOOR_STATIC, t) for t in texts]


# --- scrolling frame time

SCROLL = """
const args = Array.from(arguments).slice(0, -1), done = arguments[arguments.length - 1];
const s = document.querySelector(args[0]), step = args[1], frames = [];
s.scrollTop = 0;
let last = null;
const tick = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (s.scrollTop + s.clientHeight >= s.scrollHeight - 1) return done(frames);
  s.scrollTop += step;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

TO_START = """
const done = arguments[arguments.length - 1], end = Date.now() + 60000;
const step = () => {
  const s = document.querySelector('.timeline .scroller');
  if (s && s.querySelector('.start')) return done(true);
  if (Date.now() > end) return done(false);
  if (s) {
    s.dispatchEvent(new WheelEvent('wheel', {deltaY: -600, bubbles: true}));
    s.scrollTop = Math.max(0, s.scrollTop - 600);
  }
  requestAnimationFrame(step);
};
step();
"""


def app_scroll(wd):
    open_channel(wd, SCROLL_CHANNEL, APP_READY % (SCROLL_CHANNEL, SCROLL_CHANNEL))
    for _ in range(5):
        if call(wd, TO_START):
            break
    else:
        sys.exit(f"the start of {SCROLL_CHANNEL} was not reached")
    wd.wait_until("return document.querySelectorAll('.timeline article.message').length > 0;")
    return call(wd, SCROLL, ".timeline .scroller", SCROLL_STEP)


FLOOR_LONG = """
const n = arguments[0], page = document.createElement('div');
page.id = 'long';
page.className = 'long';
Object.assign(page.style, {position: 'fixed', inset: '0', overflowY: 'auto', background: 'white'});
const frag = document.createDocumentFragment();
for (let i = 1; i <= n; i++) {
  const r = document.createElement('div');
  r.innerHTML = '<b>Bob Baker</b> <time>10:00</time><p>Message ' + i + ' in bench-8: lorem ipsum dolor sit amet</p>';
  frag.appendChild(r);
}
page.appendChild(frag);
document.body.appendChild(page);
"""


def floor_scroll(wd):
    wd.wait_for("#rows")
    wd.execute(FLOOR_LONG, 500)
    return call(wd, SCROLL, "#long", SCROLL_STEP)


# --- a burst of live messages: sidebar reads against frames

FRAMES = """
window.__frame = 0;
const count = () => { window.__frame++; requestAnimationFrame(count); };
requestAnimationFrame(count);
"""

BURST_DONE = """
const args = Array.from(arguments).slice(0, -1), done = arguments[arguments.length - 1];
const started = window.__frame;
let quiet = 0, seen = -1;
const check = () => {
  const reads = window.__ipc.filter((c) => c.cmd === 'core_sidebar');
  if (reads.length === seen) quiet++; else { quiet = 0; seen = reads.length; }
  // Done once nothing was read for a second's frames after the burst's last message came in.
  // The closest two reads: a read a frame at most keeps them a frame's time apart.
  if (window.__burstSeen && quiet > 60) {
    let closest = Infinity;
    for (let i = 1; i < reads.length; i++) closest = Math.min(closest, reads[i].at - reads[i - 1].at);
    return done([reads.length, window.__frame - started, reads.length > 1 ? closest : null]);
  }
  requestAnimationFrame(check);
};
check();
"""


def app_burst(wd, service, channel_id, author):
    open_channel(wd, "general", """const t = document.querySelector('.conversation .title');
return !!t && t.textContent.includes('general') && !!document.querySelector('.timeline article.message');""")
    wd.execute(WRAP_IPC)
    wd.execute(FRAMES)
    base = wd.execute("return window.__frame;")
    body = json.dumps({"messages": [{"channel": channel_id, "author": author, "body": f"Burst message {i}"}
                                    for i in range(1, BURST + 1)]}).encode()
    req = urllib.request.Request(service.admin + "/messages", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    started = time.monotonic()
    urllib.request.urlopen(req, timeout=120).read()
    # The sidebar has seen the last message once its unread count for the channel stops moving;
    # the page tells the probe when its core's events have stopped arriving.
    wd.execute("window.__burstSeen = false;")
    deadline = time.monotonic() + 120
    last, still = None, 0
    while time.monotonic() < deadline and still < 3:
        n = wd.execute("return window.__ipc.filter((c) => c.cmd === 'core_sidebar').length;")
        still = still + 1 if n == last else 0
        last = n
        time.sleep(0.5)
    wd.execute("window.__burstSeen = true;")
    reads, frames, closest = call(wd, BURST_DONE)
    frames = wd.execute("return window.__frame;") - base
    return reads, frames, closest, time.monotonic() - started


# --- the sidebar of 2,000 channels

SIDEBAR_READY = "return document.querySelectorAll('nav.list button.item').length > 0;"


def app_sidebar(wd, program):
    times = []
    for _ in range(SIDEBAR_CLICKS):
        wd.click(wd.wait_for(".rail button.slot.all"))
        wd.wait_until("return !document.querySelector('nav.list');")
        slot = wd.wait_for(".rail button.slot:not(.all)")
        probe(wd, "click", SIDEBAR_READY)
        wd.click(slot)
        times.append(collect(wd))
    rows = wd.execute("return document.querySelectorAll('nav.list .row').length;")
    return times, rows, settle(wd, program)


def floor_sidebar(wd, floor):
    button = wd.wait_for("#switch")
    times = []
    for _ in range(SIDEBAR_CLICKS):
        probe(wd, "click", "return document.querySelectorAll('#rows .row').length === 50;")
        wd.click(button)
        times.append(collect(wd))
        wd.execute("document.getElementById('rows').replaceChildren();")
    wd.click(button)
    return times, settle(wd, floor)


def create_channels(service, count):
    """Alice's channels beyond the workspace's, made through the service's own interface."""
    ctx = ssl.create_default_context(cafile=service.ca)
    auth = {"Content-Type": "application/json", "Authorization": f"Bearer {PERSON['token']}",
            "x-talvenor-guest-support": "1"}
    with urllib.request.urlopen(urllib.request.Request(service.base + "/api/v1/channels", headers=auth),
                                timeout=30, context=ctx) as r:
        have = len(json.load(r)["channels"])
    made = 0
    for i in range(max(0, count - have)):
        req = urllib.request.Request(service.base + "/api/v1/channels", method="POST",
                                     data=json.dumps({"name": f"side-{i:04d}", "kind": "public"}).encode(),
                                     headers=auth)
        with urllib.request.urlopen(req, timeout=30, context=ctx) as r:
            r.read()
        made += 1
    return made


def main():
    program, floor, seeder, service_main = sys.argv[1:5]
    parts = set(os.environ.get("PAGE_BENCH_PARTS", "switcher,open,scroll,burst,sidebar").split(","))
    conversation = parts & {"switcher", "open", "scroll"}
    res = {k: [] for k in ("app_key", "floor_key", "app_open", "core_share", "floor_open", "app_frame",
                           "floor_frame", "burst", "app_side", "floor_side", "app_mem", "floor_mem")}
    with Display() as display:
        service = Service(service_main)
        try:
            workspace = service.get("/workspace")
            burst_id = next(c["id"] for c in workspace["channels"] if c["name"] == BURST_CHANNEL)
            bob = next(t["user"] for t in workspace["tokens"] if t["token"] == "token-bob")
            for _ in range(RUNS if conversation else 0):
                with driven(program, display, (seeder, service)) as wd:
                    if "switcher" in parts:
                        res["app_key"].append(app_switcher(wd))
                    if "open" in parts:
                        opened = app_open(wd)
                        res["app_open"].append([o[0] for o in opened])
                        res["core_share"].append([o[1] for o in opened])
                    if "scroll" in parts:
                        res["app_frame"].append(app_scroll(wd))
                with driven(floor, display) as wd:
                    if "switcher" in parts:
                        res["floor_key"].append(floor_switcher(wd))
                    if "open" in parts:
                        res["floor_open"].append(floor_open(wd, [o[2] for o in opened]))
                if "scroll" in parts:
                    with driven(floor, display) as wd:
                        res["floor_frame"].append(floor_scroll(wd))
            if "burst" in parts:
                with driven(program, display, (seeder, service)) as wd:
                    res["burst"].append(app_burst(wd, service, burst_id, bob))
            if "sidebar" in parts:
                create_channels(service, CHANNELS)
            for _ in range(RUNS if "sidebar" in parts else 0):
                with driven(program, display, (seeder, service)) as wd:
                    times, rows, mem = app_sidebar(wd, program)
                    res["app_side"].append(times)
                    res["app_mem"].append(mem)
                with driven(floor, display) as wd:
                    times, mem = floor_sidebar(wd, floor)
                    res["floor_side"].append(times)
                    res["floor_mem"].append(mem)
        finally:
            service.close()

    def med(k):
        return statistics.median(statistics.median(r) for r in res[k])

    def tail(k):
        return statistics.median(p95(r) for r in res[k])

    if "switcher" in parts:
        print(f"switcher key to painted   app median {med('app_key'):.1f} ms, p95 {tail('app_key'):.1f} ms   "
            f"floor median {med('floor_key'):.1f} ms   ratio {med('app_key') / med('floor_key'):.2f} "
            f"(goals: ratio <= 2.00, app p95 <= 50 ms)")
    if "open" in parts:
        print(f"channel open, IPC call to painted   app median {med('app_open'):.1f} ms   "
            f"floor painting the same rows {med('floor_open'):.1f} ms   ratio {med('app_open') / med('floor_open'):.2f} "
            f"(goal <= 1.30)   core's share median {med('core_share'):.1f} ms (goal <= 20 ms)")
    if "scroll" in parts:
        print(f"scrolling frame time p95   app {tail('app_frame'):.1f} ms   floor {tail('floor_frame'):.1f} ms   "
            f"ratio {tail('app_frame') / tail('floor_frame'):.2f} (goal <= 1.20)   "
            f"(500 loaded messages, {SCROLL_STEP} px a frame)")
    if "burst" in parts:
        reads, frames, closest, seconds = res["burst"][0]
        gap = "" if closest is None else f", the closest two {closest:.1f} ms apart"
        print(f"burst of {BURST} live messages   sidebar reads {reads} in {frames} frames{gap} "
            f"(goal: at most one a frame), {seconds:.1f} s")
    if "sidebar" not in parts:
        return
    mem = {k: statistics.median(m[i] for m in res[k]) for k in ("app_mem", "floor_mem") for i in (0,)}
    foot = {k: statistics.median(m[1] for m in res[k]) for k in ("app_mem", "floor_mem")}
    print(f"sidebar of {CHANNELS} channels painted   app median {med('app_side'):.1f} ms   floor with 50 rows "
          f"{med('floor_side'):.1f} ms   ratio {med('app_side') / med('floor_side'):.2f} (goal <= 1.50)")
    print(f"  footprint app {foot['app_mem']:.0f} MB   floor {foot['floor_mem']:.0f} MB   "
          f"difference {foot['app_mem'] - foot['floor_mem']:+.0f} MB (goal <= +15 MB)   "
          f"PSS app {mem['app_mem']:.0f} MB   floor {mem['floor_mem']:.0f} MB")


if __name__ == "__main__":
    main()
