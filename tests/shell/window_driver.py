"""The page of the program's window driven as a user drives it, shared by the window tests:
WebKitWebDriver starting the program with --automation, a handler recording the links the
desktop is asked to open, and a check that a screenshot shows anything at all.

    opened = record_web_links(session)
    wd = WebDriver(session, program)
    wd.click(wd.wait_for(".rail button.slot"))
    assert not png_is_blank(wd.screenshot())
    url = opened.wait_for(r"^https://")

Everything here runs on the test's own thread; the driver and the program it starts are the
session's children and end with it.
"""

import base64
import json
import os
import re
import selectors
import shutil
import socket
import subprocess
import time
import urllib.request

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from desktop_session import APP_ID, TIMEOUT, Display, Session, run, spawn  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMPANY = "000000c0-0000-7000-8000-000000000001"
ENTER = "\ue007"


class LineReader:
    """Reads a child's stream line by line, waiting for a line that matches."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []
        self.sel = selectors.DefaultSelector()
        self.sel.register(stream, selectors.EVENT_READ)
        self.buf = b""

    def wait_for(self, pattern):
        deadline = time.monotonic() + TIMEOUT
        for line in self.lines:
            if re.search(pattern, line):
                return line
        while time.monotonic() < deadline:
            if not self.sel.select(deadline - time.monotonic()):
                break
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                break
            self.buf += chunk
            while b"\n" in self.buf:
                raw, self.buf = self.buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace")
                self.lines.append(line)
                if re.search(pattern, line):
                    return line
        raise AssertionError(f"no line matching {pattern!r} in:\n" + "\n".join(self.lines))

    def rest(self):
        while True:
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                break
            self.buf += chunk
        self.lines += [l.decode("utf-8", "replace") for l in self.buf.split(b"\n") if l]
        self.buf = b""
        return self.lines


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriver:
    def __init__(self, session, program):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.proc = session.spawn(["WebKitWebDriver", f"--port={self.port}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The driver prints nothing when it listens: connect until it accepts.
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]},
            # A script that waits gives up before the request carrying it does.
            "timeouts": {"script": (TIMEOUT - 10) * 1000}}}}
        self.sid = self.request("POST", "/session", caps)["sessionId"]

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=TIMEOUT) as resp:
                return json.load(resp)["value"]
        except urllib.error.HTTPError as e:
            # The driver says what went wrong in the body: that is the failure to report.
            raise AssertionError(f"WebDriver {method} {path}: {e.code} {e.read().decode('utf-8', 'replace')[:600]}") from None

    def invoke(self, message):
        """Posts message to the shell's handler; returns ("ok", value) or ("error", text)."""
        script = """const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.talvenor.postMessage(arguments[0])
  .then(v => done(["ok", v]), e => done(["error", e.message]));"""
        return tuple(self.request("POST", f"/session/{self.sid}/execute/async",
                                  {"script": script, "args": [message]}))

    def execute(self, script, *args):
        return self.request("POST", f"/session/{self.sid}/execute/sync", {"script": script, "args": list(args)})

    def wait_until(self, body, *args):
        """Runs body (a function body over `args` and `document`) each frame until it gives a
        truthy value, and returns that value."""
        return self.request("POST", f"/session/{self.sid}/execute/async", {"args": list(args), "script": f"""
const args = Array.from(arguments).slice(0, -1), done = arguments[arguments.length - 1];
const test = () => {{ {body} }};
const check = () => {{ const v = test(); if (v) done(v); else requestAnimationFrame(check); }};
check();"""})

    def wait_for(self, css, within=None):
        """The first element matching css (inside `within` when given), once there is one."""
        return self.wait_until("return (args[1] || document).querySelector(args[0]);", css, within)

    def find_all(self, css, within=None):
        return self.execute("return [...(arguments[1] || document).querySelectorAll(arguments[0])];",
                            css, within)

    def text(self, element):
        return self.execute("return arguments[0].textContent.trim();", element)

    def click(self, element):
        self.request("POST", f"/session/{self.sid}/element/{element[ELEMENT]}/click", {})

    def type(self, element, text):
        self.request("POST", f"/session/{self.sid}/element/{element[ELEMENT]}/value", {"text": text})

    def type_keys(self, text):
        """Types text into whatever holds the focus, as the keyboard does; unlike type, it
        does not need the element to be the same node once the page draws it anew."""
        keys = [a for ch in text for a in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})]
        self.request("POST", f"/session/{self.sid}/actions",
                     {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})

    def focus(self, element):
        self.execute("arguments[0].focus();", element)

    def press(self, key, *modifiers):
        """A key press as the keyboard makes it, with modifiers held (WebDriver key values)."""
        down = [{"type": "keyDown", "value": m} for m in modifiers]
        up = [{"type": "keyUp", "value": m} for m in reversed(modifiers)]
        self.request("POST", f"/session/{self.sid}/actions", {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": down + [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}] + up}]})

    def active(self):
        return self.execute("return document.activeElement;")

    def rect(self, element):
        return self.execute("const r = arguments[0].getBoundingClientRect();"
                            "return {left: r.left, top: r.top, width: r.width, height: r.height};", element)

    def screenshot(self):
        return base64.b64decode(self.request("GET", f"/session/{self.sid}/screenshot"))

    def assert_visible(self, element):
        """What a user sees of element: its box inside the window and as large as its content,
        shown by opacity and visibility, and the element itself (or what it holds) on top at its
        centre."""
        v = self.execute("""
const el = arguments[0], r = el.getBoundingClientRect(), style = getComputedStyle(el);
let opacity = 1;
for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return {what: el.outerHTML.slice(0, 160), left: r.left, top: r.top, right: r.right, bottom: r.bottom,
        width: r.width, height: r.height, scrollWidth: el.scrollWidth, scrollHeight: el.scrollHeight,
        innerWidth, innerHeight, opacity, visibility: style.visibility, display: style.display,
        onTop: !!hit && (hit === el || el.contains(hit)), hit: hit ? hit.outerHTML.slice(0, 160) : null};""",
                         element)
        faults = []
        if v["left"] < 0 or v["top"] < 0 or v["right"] > v["innerWidth"] or v["bottom"] > v["innerHeight"]:
            faults.append("its box is not inside the window")
        if v["width"] < 1 or v["height"] < 1:
            faults.append("its box is empty")
        if v["width"] + 1 < v["scrollWidth"] or v["height"] + 1 < v["scrollHeight"]:
            faults.append("its box is smaller than its content")
        if v["opacity"] <= 0.05 or v["visibility"] != "visible" or v["display"] == "none":
            faults.append("it is hidden by opacity, visibility or display")
        if not v["onTop"]:
            faults.append(f"its centre shows {v['hit']}")
        if faults:
            raise AssertionError(f"not visible ({'; '.join(faults)}): {json.dumps(v, indent=1)}")

    def quit(self):
        try:
            self.request("DELETE", f"/session/{self.sid}")
        finally:
            self.proc.terminate()


def record_web_links(session):
    """Makes a recording handler the desktop's default for http and https links; returns a
    reader of the links it was given, one per line. The names in the handler's environment at its
    last start are in the file `opened.env` of the session."""
    fifo = session.path("opened")
    os.mkfifo(fifo)
    script = session.path("recorder.py")
    with open(script, "w") as f:
        f.write("import os, sys\nwith open(sys.argv[1] + '.env', 'w') as f:\n    f.write('\\n'.join(os.environ))\n"
                "with open(sys.argv[1], 'w') as f:\n    f.write(sys.argv[2] + '\\n')\n")
    apps = session.path("data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                f"Exec=/usr/bin/python3 {script} {fifo} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(session.path("config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                "x-scheme-handler/https=recorder.desktop\n")
    # Opened for reading and writing, so neither side waits for the other to open it.
    return LineReader(os.fdopen(os.open(fifo, os.O_RDWR | os.O_NONBLOCK), "rb", buffering=0))


def png_is_blank(png, least=8):
    """True when the picture holds fewer than `least` colours: a window drawn before its page,
    or a compositor that gave back nothing, shows one or two flat colours."""
    loader = GdkPixbuf.PixbufLoader.new_with_type("png")
    loader.write(png)
    loader.close()
    pb = loader.get_pixbuf()
    width, height, stride, n = pb.get_width(), pb.get_height(), pb.get_rowstride(), pb.get_n_channels()
    pixels = pb.get_pixels()
    seen = set()
    for y in range(0, height, 3):
        for x in range(0, width, 3):
            off = y * stride + x * n
            seen.add(bytes(pixels[off:off + 3]))
            if len(seen) >= least:
                return False
    return True


# Installed once the page is up; every screen after reads what it has recorded.
WATCH_POLICY = """
window.__violations = [];
addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
"""

# Controls a user reaches with no name to hear: buttons, links, fields and control roles.
UNNAMED = """
const sel = 'button, a[href], input:not([type=hidden]), textarea, select, [role=button], [role=link], ' +
  '[role=checkbox], [role=switch], [role=tab], [role=menuitem], [role=option], [role=slider], [role=textbox], [role=combobox]';
const named = (el) => {
  if ((el.getAttribute('aria-label') || '').trim()) return true;
  const by = el.getAttribute('aria-labelledby');
  if (by && by.split(/\\s+/).some((id) => (document.getElementById(id)?.textContent || '').trim())) return true;
  if (el.labels && [...el.labels].some((l) => l.textContent.trim())) return true;
  if ((el.getAttribute('title') || '').trim() || (el.getAttribute('placeholder') || '').trim()) return true;
  if ([...el.querySelectorAll('img[alt]')].some((i) => i.alt.trim())) return true;
  return el.textContent.trim() !== '';
};
return [...document.querySelectorAll(sel)].filter((el) => el.getClientRects().length && !named(el))
  .map((el) => el.outerHTML.slice(0, 160));
"""


def post_json(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=TIMEOUT) as resp:
        data = resp.read()
    return json.loads(data) if data else None


def get_json(url):
    with urllib.request.urlopen(url, timeout=TIMEOUT) as resp:
        return json.load(resp)


class Service:
    """The reference service with a seeded workspace ("small", or "large": the small one plus
    bench-8 to bench-199), one for a test group."""

    def __init__(self, seed):
        self.proc = spawn(["node", os.path.join(ROOT, "service", "src", "main.js"), "--seed", seed],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.base, self.admin, self.ca = ready["base_url"], ready["admin_url"], ready["ca"]
        workspace = get_json(self.admin + "/workspace")
        tokens = {t["token"]: t for t in workspace["tokens"]}
        self.alice, self.device = tokens["token-alice"]["user"], tokens["token-alice"]["device"]
        self.bob = tokens["token-bob"]["user"]
        self.channels = {c["name"]: c["id"] for c in workspace["channels"] if c["name"]}

    def frames(self, t):
        """The websocket frames of type t the service received, oldest first."""
        return [e for e in get_json(self.admin + "/log")["entries"]
                if e.get("kind") == "ws" and e.get("dir") == "in" and e.get("t") == t]

    def requests(self, method, path):
        """The HTTP requests the service answered whose method is method and whose path matches
        the pattern path, oldest first."""
        return [e for e in get_json(self.admin + "/log")["entries"]
                if e.get("kind") == "http" and e["method"] == method and re.fullmatch(path, e["path"])]

    def wait_for_request(self, method, path, after=0):
        """The requests as above once more than `after` are there; the core sends some a
        moment after the page has moved on."""
        end = time.monotonic() + 20
        while True:
            found = self.requests(method, path)
            if len(found) > after or time.monotonic() > end:
                assert len(found) > after, f"no {method} {path} in the service's log"
                return found
            time.sleep(0.1)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def js_click(wd, element):
    # Hover tools are shown by hover or focus; a script click reaches them as a keyboard does.
    wd.execute("arguments[0].click();", element)


def hover(wd, element):
    """Tells element the pointer is over it, as a row that builds its tools on hover hears it."""
    wd.execute("arguments[0].dispatchEvent(new PointerEvent('pointerenter'));", element)


def until(wd, body, *args, seconds=20):
    """body (over `args`) each frame until it gives a truthy value, which is returned; fails
    after `seconds`, so one missing element costs one case, not the group's time. An element
    the page drew anew between the answer and its handle is looked for again."""
    end = time.monotonic() + seconds
    while True:
        try:
            v = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": list(args), "script": f"""
const args = Array.from(arguments).slice(0, -1), done = arguments[arguments.length - 1];
const end = Date.now() + {seconds * 1000};
const test = () => {{ {body} }};
const check = () => {{ const v = test(); if (v) done(v); else if (Date.now() > end) done(null); else requestAnimationFrame(check); }};
check();"""})
        except AssertionError as e:
            if "stale element reference" not in str(e) or time.monotonic() > end:
                raise
            continue
        if not v:
            raise AssertionError(f"not within {seconds} s: {body.strip()} {args}")
        return v


def find(wd, css, within=None, seconds=20):
    return until(wd, "return (args[1] || document).querySelector(args[0]);", css, within, seconds=seconds)


class WindowSteps:
    """What the window test groups share on a unittest case with `wd`, `shots` (a folder) and
    `count` (the screenshots taken) set on its class: every screen checked for unnamed controls
    and blocked content, screenshots kept and checked, and the sidebar and timeline reached as a
    user reaches them."""

    @classmethod
    def open_window(cls, seed, group, program, seed_account, prepare=None):
        """One service with the `seed` workspace, Alice's account seeded as a finished sign-in
        leaves it, and the program's window with its page up; screenshots go to the `group`
        folder. prepare(session) runs before the program starts."""
        cls._display = Display()
        cls.display = cls._display.__enter__()
        cls.service = Service(seed)
        s = cls.s = Session(cls.display, prefix=f"talvenor-{group}-")
        s.unlock_keyring()
        if prepare:
            prepare(s)
        run([seed_account, os.path.join(s.env["XDG_DATA_HOME"], APP_ID), cls.service.base,
             "http://127.0.0.1:9", cls.service.alice, cls.service.device, COMPANY, "alice@acme.test",
             "token-alice"], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        s.env["SSL_CERT_FILE"] = cls.service.ca
        cls.opened = record_web_links(s)
        cls.wd = WebDriver(s, program)
        find(cls.wd, ".rail button.slot:not(.all):not(.dim)", seconds=60)
        cls.wd.execute(WATCH_POLICY)
        root = os.environ.get("TALVENOR_SCREENSHOTS") or os.path.join(
            os.path.dirname(os.path.abspath(program)), "screenshots")
        cls.shots = os.path.join(root, group)
        shutil.rmtree(cls.shots, ignore_errors=True)
        os.makedirs(cls.shots)
        cls.count = 0

    @classmethod
    def close_window(cls):
        try:
            cls.wd.quit()
        finally:
            cls.s.close()
            cls.service.close()
            cls._display.__exit__(None, None, None)

    def tearDown(self):
        # Every screen: no control without a name, nothing the page's policy blocked.
        self.assertEqual(self.wd.execute(UNNAMED), [], "controls without an accessible name")
        self.assertEqual(self.wd.execute("return window.__violations;"), [], "policy violations")

    def shot(self, what):
        wd = self.wd
        wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"""})
        png = wd.screenshot()
        type(self).count += 1
        with open(os.path.join(self.shots, f"{self.count:02d}-{what}.png"), "wb") as f:
            f.write(png)
        self.assertFalse(png_is_blank(png), f"the {what} screenshot is blank")

    def sidebar_item(self, name):
        # Only the rows near the list's screen exist: the list is scrolled through until it shows.
        return until(self.wd, """
const found = [...document.querySelectorAll('nav.list button.item')]
  .find((b) => b.querySelector('.name')?.textContent.trim() === args[0]);
if (found) { found.scrollIntoView({block: 'nearest'}); return found; }
const list = document.querySelector('nav.list');
if (list) list.scrollTop = list.scrollTop + list.clientHeight >= list.scrollHeight ? 0 : list.scrollTop + 300;""", name)

    def open_channel(self, name, shown=".timeline article.message"):
        """Opens the channel from the sidebar; waits for its title and `shown` (a channel
        without messages shows only the timeline's start). A live update may draw the row anew
        under the click, so the row of that name is clicked again while the channel is not open."""
        self.sidebar_item(name)
        self.wd.execute("window.__opening = 0;")
        return until(self.wd, """
const h = document.querySelector('.conversation .title');
if (window.__opening && h && h.textContent.includes(args[0]) && document.querySelector(args[1])) return true;
const now = Date.now();
if (!window.__opening || now - window.__opening > 1000) {
  window.__opening = now;
  [...document.querySelectorAll('nav.list button.item')].find((b) => b.querySelector('.name')?.textContent.trim() === args[0])?.click();
}""", name, shown)

    def row(self, text, within=".timeline"):
        """The last message row whose body holds text, scrolled up to when only rows near the
        screen exist."""
        return until(self.wd, """
const rows = [...document.querySelectorAll(args[1] + ' article.message')]
  .filter((r) => r.querySelector('.body')?.textContent.includes(args[0]));
if (rows.length) { rows[rows.length - 1].scrollIntoView({block: 'nearest'}); return rows[rows.length - 1]; }
const scroller = document.querySelector(args[1] + ' .scroller') || document.querySelector(args[1]);
if (scroller) {
  scroller.dispatchEvent(new WheelEvent('wheel', {deltaY: -200, bubbles: true}));
  scroller.scrollTop = Math.max(0, scroller.scrollTop - 200);
}""", text, within)

    def composer(self, within=".conversation > .main"):
        return find(self.wd, f"{within} .composer textarea")

    def send(self, text, within=".conversation > .main"):
        box = self.composer(within)
        self.wd.focus(box)
        self.wd.type(box, text)
        self.wd.press(ENTER)
