#!/usr/bin/python3
"""Click to painted of a channel switch in the desktop program beside its floor, a bare WebKitGTK
page that fills in 50 plain rows of the same texts on a click; both driven by WebKitWebDriver in
one Xvfb, five interleaved runs, medians of each run's median and 95th percentile printed. Then
memory: the PSS summed over the program's process tree once a channel of 5,000 messages (posted
in one call before the program starts) is open, and again after scrolling to its start, each
settled 5 s, beside the floor's page holding 5,000 plain rows; PSS and the footprint (distinct
resident pages of the process tree).

    switch_bench.py <program> <floor> <seed_account> <service_main.js>

One in-page probe measures both: from the click's event time, a MutationObserver until the rows
are in, then two animation frames. The program's twenty switches go between channels of the
large workspace whose newest page is already stored (each was opened once before).
"""

import contextlib
import json
import os
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "shell"))
from desktop_session import APP_ID, Display, Session, descendants  # noqa: E402
from run_bench import Service, footprint_mb, pss_mb, seed, tree  # noqa: E402
from window_driver import WebDriver  # noqa: E402

RUNS = 5
SWITCHES = 20
CHANNELS = [f"bench-{n}" for n in range(8, 18)]
LONG = 5000
SETTLE_SECONDS = 5

# Armed before the click; READY is a function body telling when the rows are in (written into the
# script: the program's page allows no code made from text).
ARM = """
const ready = () => { READY };
window.__probe = null;
let clicked = null;
addEventListener('click', (e) => { clicked = e.timeStamp; }, {capture: true, once: true});
const seen = () => {
  if (clicked === null || !ready()) return false;
  obs.disconnect();
  requestAnimationFrame(() => requestAnimationFrame(() => { window.__probe = performance.now() - clicked; }));
  return true;
};
const obs = new MutationObserver(seen);
obs.observe(document.body, {childList: true, subtree: true, characterData: true});
"""

COLLECT = """
const done = arguments[arguments.length - 1];
const check = () => window.__probe !== null ? done(window.__probe) : requestAnimationFrame(check);
check();
"""

# The sidebar lays out only the rows near its screen: it is scrolled until the item exists.
FIND_ITEM = """
const args = Array.from(arguments).slice(0, -1), done = arguments[arguments.length - 1];
const check = () => {
  const found = [...document.querySelectorAll('nav.list button.item')]
    .find((b) => b.querySelector('.name')?.textContent.trim() === args[0]);
  if (found) { found.scrollIntoView({block: 'nearest'}); return done(found); }
  const list = document.querySelector('nav.list');
  if (list) list.scrollTop = list.scrollTop + list.clientHeight >= list.scrollHeight ? 0 : list.scrollTop + 300;
  requestAnimationFrame(check);
};
check();
"""

APP_READY = """
const t = document.querySelector('.conversation .title');
return !!t && t.textContent.includes('%s') &&
  [...document.querySelectorAll('.timeline article.message')].some((r) => r.textContent.includes(' in %s'));
"""


def switch(wd, element, ready):
    wd.execute(ARM.replace("READY", ready))
    wd.click(element)
    return wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": COLLECT})


# Scrolls the open timeline up a stretch each frame until its start row shows.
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

FLOOR_ROWS = """
const rows = document.getElementById('rows'), frag = document.createDocumentFragment();
for (let i = 1; i <= arguments[0]; i++) {
  const r = document.createElement('div');
  r.className = 'row';
  r.innerHTML = '<b>Bob Baker</b> <time>10:00</time><p>Long history message ' + i + '</p>';
  frag.appendChild(r);
}
rows.replaceChildren(frag);
"""


def program_tree(wd, program):
    """The driven program's process tree (not the driver's own process)."""
    for pid in descendants(wd.proc.pid):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(program):
                return tree(pid)
        except OSError:
            continue
    sys.exit("the driven program was not found")


def settle(wd, program):
    """PSS and footprint of the program's tree once its page has painted and 5 s have passed."""
    wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"""})
    time.sleep(SETTLE_SECONDS)
    pids = program_tree(wd, program)
    return pss_mb(pids), footprint_mb(pids)


def p95(values):
    return sorted(values)[max(0, round(0.95 * len(values)) - 1)]


@contextlib.contextmanager
def driven(argv0, display, account=None):
    """A fresh session with argv0 started by the driver; with account (seeder, service), Alice is
    seeded into it and online first."""
    s = Session(display, prefix="talvenor-bench-")
    wd = None
    try:
        if account:
            seeder, service = account
            s.unlock_keyring()
            seed(seeder, service, os.path.join(s.env["XDG_DATA_HOME"], APP_ID))
            s.env["SSL_CERT_FILE"] = service.ca
        wd = WebDriver(s, argv0)
        if account:
            wd.wait_for(".rail button.slot:not(.all):not(.dim)")
        yield wd
    finally:
        if wd:
            wd.quit()
        s.close()


def stale(error):
    return "stale element" in str(error)


def open_channel(wd, name, ready):
    # A live sidebar update may draw the row anew between finding and clicking it.
    for attempt in range(3):
        try:
            wd.click(wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [name], "script": FIND_ITEM}))
            break
        except AssertionError as e:
            if attempt == 2 or not stale(e):
                raise
    wd.wait_until(ready)


def app_run(program, seeder, service, display):
    with driven(program, display, (seeder, service)) as wd:
        # Each channel once, so its newest page is stored before the measured switches.
        for name in CHANNELS:
            open_channel(wd, name, APP_READY % (name, name))
        times = []
        for i in range(SWITCHES):
            name = CHANNELS[(i * 3 + 1) % len(CHANNELS)]
            # A live sidebar update may draw the row anew between finding and clicking it.
            for attempt in range(3):
                item = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [name], "script": FIND_ITEM})
                try:
                    times.append(switch(wd, item, APP_READY % (name, name)))
                    break
                except AssertionError as e:
                    if attempt == 2 or not stale(e):
                        raise
        return times


def app_memory(program, seeder, service, display, channel):
    with driven(program, display, (seeder, service)) as wd:
        open_channel(wd, channel, f"""const t = document.querySelector('.conversation .title');
return !!t && t.textContent.includes('{channel}') && !!document.querySelector('.timeline article.message');""")
        opened = settle(wd, program)
        # A minute a script at most (the driver's own limit); the start takes a few on a slow machine.
        for _ in range(10):
            if wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": TO_START}):
                break
        else:
            sys.exit("the long channel's start was not reached")
        return opened, settle(wd, program)


def floor_memory(floor, display):
    with driven(floor, display) as wd:
        wd.wait_for("#switch")
        wd.execute(FLOOR_ROWS, LONG)
        return settle(wd, floor)


def floor_run(floor, display):
    with driven(floor, display) as wd:
        button = wd.wait_for("#switch")
        times = []
        for i in range(SWITCHES):
            name = CHANNELS[i % len(CHANNELS)]
            times.append(switch(wd, button, "return document.querySelectorAll('#rows .row').length === 50 && "
                                            f"document.querySelector('#rows .row p').textContent.endsWith(' in {name}');"))
        return times


def main():
    program, floor, seeder, service_main = sys.argv[1:5]
    runs = {"app": [], "floor": []}
    memory = {"opened": [], "scrolled": [], "floor": []}
    with Display() as display:
        service = Service(service_main)
        try:
            for _ in range(RUNS):
                runs["app"].append(app_run(program, seeder, service, display))
                runs["floor"].append(floor_run(floor, display))
            med = {k: statistics.median(statistics.median(r) for r in v) for k, v in runs.items()}
            tail = {k: statistics.median(p95(r) for r in v) for k, v in runs.items()}
            print(f"click to painted   app median {med['app']:.0f} ms, p95 {tail['app']:.0f} ms   "
                  f"floor median {med['floor']:.0f} ms, p95 {tail['floor']:.0f} ms   "
                  f"ratio {med['app'] / med['floor']:.2f} (goals: ratio <= 2.00, app p95 <= 100 ms)")
            print(f"  ({SWITCHES} switches a run between channels whose newest page is stored; "
                  f"the floor fills in 50 plain rows)", flush=True)
            channel = "random"
            channel_id = next(c["id"] for c in service.get("/workspace")["channels"] if c["name"] == channel)
            author = next(t["user"] for t in service.get("/workspace")["tokens"] if t["token"] == "token-bob")
            body = json.dumps({"messages": [{"channel": channel_id, "author": author, "body": f"Long history message {i}"}
                                            for i in range(1, LONG + 1)]}).encode()
            req = urllib.request.Request(service.admin + "/messages", data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
            urllib.request.urlopen(req, timeout=120).read()
            for _ in range(RUNS):
                opened, scrolled = app_memory(program, seeder, service, display, channel)
                memory["opened"].append(opened)
                memory["scrolled"].append(scrolled)
                memory["floor"].append(floor_memory(floor, display))
        finally:
            service.close()
    for i, what in enumerate(("PSS", "footprint")):
        mem = {k: statistics.median(m[i] for m in v) for k, v in memory.items()}
        print(f"memory ({what}) app opened {mem['opened']:.0f} MB, scrolled to the start {mem['scrolled']:.0f} MB "
              f"(+{mem['scrolled'] - mem['opened']:.0f} MB, goal <= +20 MB)   floor with {LONG} rows {mem['floor']:.0f} MB   "
              f"app scrolled - floor {mem['scrolled'] - mem['floor']:+.0f} MB (goal <= +60 MB)")

if __name__ == "__main__":
    main()
