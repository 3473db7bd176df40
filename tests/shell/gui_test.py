#!/usr/bin/python3
"""The desktop program in a real X server and session bus: start-up timing, setup failures,
second launches, the exported actions, and the page's IPC driven through WebKitWebDriver with
python3-dbusmock owning the notification service. The window tests look at the page as a user
does: what they open must be visible (WebDriver.assert_visible), and each screenshot is kept in
the build folder (screenshots/<test>/NN-what.png beside the program under test) and its regions
compared with what must be drawn there.

    gui_test.py <program> <program_under_test> [case ...]
"""

import base64
import json
import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request
import zlib

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from desktop_session import APP_ID, TIMEOUT, Display, Session, descendants, run  # noqa: E402
from window_driver import ELEMENT, LineReader, WebDriver, record_web_links  # noqa: E402

PROGRAM = None
PROGRAM_UNDER_TEST = None  # the same program, its service and DNS server named by the test
SIGNIN_SCHEME = "com.morquel.signin"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def messages(stderr_text):
    """The messages of the shell's log lines, in order."""
    out = []
    for line in stderr_text.splitlines():
        m = re.match(r"^(?:TRACE|DEBUG|INFO|WARN|ERROR) morquel_talvenor_desktop[^:]*: (.*?)(?: \w+=.*)?$", line)
        if m:
            out.append(m.group(1))
    return out


class ProgramTestCase(unittest.TestCase):
    display = None

    @classmethod
    def setUpClass(cls):
        cls._display = Display()
        cls.display = cls._display.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls._display.__exit__(None, None, None)

    def session(self, **overrides):
        s = Session(self.display, **overrides)
        self.addCleanup(s.close)
        return s

    def run_program(self, session, *args, bench=None):
        env = dict(session.env)
        if bench:
            env["TALVENOR_BENCH"] = bench
        return run([PROGRAM, *args], env=env, capture_output=True, text=True, timeout=TIMEOUT)


class StartTest(ProgramTestCase):
    def test_cold_start_prints_two_lines_and_exits(self):
        s = self.session()
        r = self.run_program(s, bench="cold")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\ATALVENOR_UI_MS=-?\d+\nTALVENOR_COLD_MS=\d+\n\Z")
        m = messages(r.stderr)
        order = [m.index(x) for x in ("run", "setup", "core started", "window built", "usable list painted")]
        self.assertEqual(order, sorted(order), m)
        # The page is the app's own, served with its policy, and the desktop entry names both schemes.
        with open(s.path("data", "applications", APP_ID + ".desktop")) as f:
            self.assertIn(f"MimeType=x-scheme-handler/{SIGNIN_SCHEME};x-scheme-handler/{APP_ID};", f.read())
        with open(s.path("config", "mimeapps.list")) as f:
            mimeapps = f.read()
        self.assertIn(f"x-scheme-handler/{SIGNIN_SCHEME}={APP_ID}.desktop", mimeapps)

    def test_warm_start_adds_the_warm_line(self):
        r = self.run_program(self.session(), bench="warm")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\ATALVENOR_UI_MS=-?\d+\nTALVENOR_COLD_MS=\d+\nTALVENOR_WARM_MS=\d+\n\Z")

    def test_failing_setup_ends_the_process(self):
        s = self.session()
        blocker = s.path("not-a-directory")
        open(blocker, "w").close()
        s.env["XDG_CACHE_HOME"] = blocker
        r = self.run_program(s, bench="cold")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Failed to setup app: cannot create the web view directory", r.stderr)
        self.assertNotIn("could not start", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_without_a_data_directory_the_window_still_opens(self):
        s = self.session()
        blocker = s.path("no-data")
        open(blocker, "w").close()
        s.env["XDG_DATA_HOME"] = blocker
        # Without a core the page never becomes usable, so the program is quit from the tray.
        env = dict(s.env, TALVENOR_BENCH="memory")
        proc = s.spawn([PROGRAM], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        log = LineReader(proc.stderr)
        log.wait_for(r"window built")
        s.activate("quit")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        m = messages("\n".join(log.rest()))
        self.assertLess(m.index("no app data directory"), m.index("core started"))
        self.assertLess(m.index("core started"), m.index("window built"))

    def test_second_launch_hands_over_its_link_and_tray_quit_exits(self):
        s = self.session()
        # The memory benchmark mode keeps running and logs each step of setup.
        env = dict(s.env, TALVENOR_BENCH="memory")
        first = s.spawn([PROGRAM], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        log = LineReader(first.stderr)
        log.wait_for(r"window built")
        redirect = f"{SIGNIN_SCHEME}:/oauth?code=abc&state=xyz"
        second = self.run_program(s, redirect)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("window built", second.stderr)
        log.wait_for(r"sign-in redirect received")
        # The close request only hides the window: the program still answers.
        s.activate("close")
        s.activate("open")
        s.activate("quit")
        self.assertEqual(first.wait(timeout=TIMEOUT), 0)
        lines = log.rest()
        self.assertEqual(sum("sign-in redirect received" in l for l in lines), 1, lines)

    def test_tray_shows_the_menu_and_its_quit_ends_the_program(self):
        s = self.session()
        env = dict(s.env, TALVENOR_BENCH="memory")
        proc = s.spawn([PROGRAM], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        log = LineReader(proc.stderr)
        log.wait_for(r"usable list painted")
        item = ("--dest", APP_ID, "--object-path", "/org/ayatana/NotificationItem/talvenor_tray")
        title = s.gdbus(*item, "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierItem", "Title")
        self.assertIn("'morquel Talvenor'", title)
        menu_path = re.search(r"objectpath '([^']+)'",
                              s.gdbus(*item, "--method", "org.freedesktop.DBus.Properties.Get",
                                      "org.kde.StatusNotifierItem", "Menu")).group(1)
        menu = ("--dest", APP_ID, "--object-path", menu_path)
        layout = s.gdbus(*menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        labels = re.findall(r"'label': <'([^']*)'>", layout)
        # The page has told the shell its own language (English under this test's locale) by the
        # time it reports its first paint, so the tray speaks it too.
        self.assertEqual(labels, ["Open morquel Talvenor", "Preferences", "Check for updates", "Quit"])
        self.assertIn("'type': <'separator'>", layout)
        quit_id = re.search(r"\((\d+), \{[^}]*'label': <'Quit'>", layout).group(1)
        s.gdbus(*menu, "--method", "com.canonical.dbusmenu.Event", quit_id, "clicked", "<0>", "0")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)


class Picture:
    """A screenshot's pixels, for comparing regions with what must be there."""

    def __init__(self, png):
        loader = GdkPixbuf.PixbufLoader.new_with_type("png")
        loader.write(png)
        loader.close()
        pb = loader.get_pixbuf()
        self.width, self.height = pb.get_width(), pb.get_height()
        self.stride, self.channels = pb.get_rowstride(), pb.get_n_channels()
        self.pixels = pb.get_pixels()

    def at(self, x, y):
        off = int(y) * self.stride + int(x) * self.channels
        return tuple(self.pixels[off:off + 3])

    def samples(self, rect, step=2):
        x0, y0 = max(0, int(rect["left"])), max(0, int(rect["top"]))
        x1 = min(self.width, int(rect["left"] + rect["width"]))
        y1 = min(self.height, int(rect["top"] + rect["height"]))
        for y in range(y0, y1, step):
            for x in range(x0, x1, step):
                yield self.at(x, y)

    def share(self, rect, colour, tolerance=2):
        """The part of rect's pixels within tolerance of colour."""
        near = total = 0
        for p in self.samples(rect):
            total += 1
            near += all(abs(a - b) <= tolerance for a, b in zip(p, colour))
        return near / total if total else 1.0

    def colours(self, rect):
        return len(set(self.samples(rect, 1)))


def inset(rect, by):
    return {"left": rect["left"] + by, "top": rect["top"] + by,
            "width": max(0, rect["width"] - 2 * by), "height": max(0, rect["height"] - 2 * by)}


def screenshot_dir(test):
    """The test's own folder of kept screenshots, emptied: beside the program under test."""
    root = os.environ.get("TALVENOR_SCREENSHOTS") or os.path.join(
        os.path.dirname(os.path.abspath(PROGRAM_UNDER_TEST)), "screenshots")
    folder = os.path.join(root, test.id().split(".", 1)[-1])
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


class Screen:
    """A test's screenshots, kept in the test's build folder (beside the program under test) as
    NN-what.png, with checks of what the regions show."""

    def __init__(self, test, wd):
        self.test, self.wd, self.count = test, wd, 0
        self.dir = screenshot_dir(test)

    def shot(self, what, ready=None):
        """The window as it is drawn. ready(picture), when given: the shot is taken again until it
        holds or the deadline passes, for a change whose paint lags the page's frames (a window
        the desktop has just raised); the checks after it judge the last one."""
        self.count += 1
        path = os.path.join(self.dir, f"{self.count:02d}-{what}.png")
        deadline = time.monotonic() + TIMEOUT
        while True:
            # What the page changed last is on screen once a frame after it has been drawn.
            self.wd.request("POST", f"/session/{self.wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"""})
            png = self.wd.screenshot()
            with open(path, "wb") as f:
                f.write(png)
            picture = Picture(png)
            if ready is None or ready(picture) or time.monotonic() > deadline:
                break
        size = self.wd.execute("return [innerWidth, innerHeight];")
        self.test.assertEqual([picture.width, picture.height], size, "a screenshot pixel is a page pixel")
        return picture

    def assert_shows(self, picture, element, behind, what):
        """element's region is drawn over its background: at most a little of it has the colour
        behind it (the backdrop, the page), and it holds more than one colour (text, controls)."""
        rect = self.wd.rect(element)
        region = inset(rect, 3)
        share = picture.share(region, behind)
        self.test.assertLess(share, 0.2, f"{what}: {share:.0%} of {rect} has the colour behind it {behind}")
        self.test.assertGreater(picture.colours(region), 8, f"{what}: {rect} is one flat colour")

    def assert_has_text(self, picture, element, what):
        rect = self.wd.rect(element)
        self.test.assertGreater(picture.colours(rect), 4, f"{what}: no text drawn in {rect}")


class PageTest(ProgramTestCase):
    def notifying(self, *server_args):
        """A session whose notification server is python-dbusmock's (started with server_args) and
        the program driven in it: the session, the reader of the server's calls and the driver."""
        s = self.session()
        mock = s.spawn(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon",
                        *server_args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        calls = LineReader(mock.stdout)
        run(["gdbus", "wait", "--session", "--timeout", str(TIMEOUT),
             "org.freedesktop.Notifications"], env=s.env, check=True)
        wd = WebDriver(s, PROGRAM)
        self.addCleanup(wd.quit)
        return s, calls, wd

    def test_page_ipc_notifications_and_start_at_login(self):
        s, calls, wd = self.notifying()

        self.assertEqual(wd.invoke({"cmd": "shell_test_notification",
                                    "payload": {"label": "Tom & <Jerry>", "body": " hi "}}), ("ok", None))
        line = calls.wait_for(r"Notify")
        self.assertIn("morquel Talvenor: Tom & <Jerry>", line)
        self.assertIn("Tom &amp; &lt;Jerry&gt;: hi", line)

        self.assertEqual(wd.invoke({"cmd": "core_sen"}), ("error", '"command core_sen not found"'))
        # A NUL does not end the command's name.
        self.assertEqual(wd.invoke({"cmd": "core_accounts\u0000x", "payload": {"args": {}}}),
                         ("error", '"command core_accounts\\u0000x not found"'))
        # The core started on the empty data directory: no accounts, so no sidebar either.
        self.assertEqual(wd.invoke({"cmd": "core_accounts", "payload": {"args": {}}}),
                         ("ok", {"accounts": [], "total": {"unread": False, "mentions": 0}}))
        # Answers cross as text that the injected script parses; after collections that take
        # every object nothing holds, an answer still arrives as its value.
        wd.execute("let n = 0; for (let r = 0; r < 60; r++) { const a = []; "
                   "for (let i = 0; i < 500000; i++) a.push({i, s: 'x' + i}); n += a.length; } return n;")
        time.sleep(1)
        self.assertEqual(wd.invoke({"cmd": "core_accounts", "payload": {"args": {}}}),
                         ("ok", {"accounts": [], "total": {"unread": False, "mentions": 0}}))
        kind, text = wd.invoke({"cmd": "core_sidebar", "payload": {"args": {
            "accountId": "0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70"}}})
        self.assertEqual((kind, json.loads(text)), ("error", {"code": "NOT_FOUND", "message": "unknown account"}))
        self.assertTrue(os.path.isdir(s.path("data", APP_ID, "accounts")))
        kind, text = wd.invoke("garbage")
        self.assertEqual(kind, "error")
        self.assertIsInstance(json.loads(text), str)
        kind, text = wd.invoke({"cmd": "shell_set_badge", "payload": {"count": "many"}})
        self.assertEqual(kind, "error")
        self.assertTrue(json.loads(text).startswith("invalid args `count` for command `shell_set_badge`"))
        monitor = s.spawn(["dbus-monitor", "--session", "interface='com.canonical.Unity.LauncherEntry'"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        launcher = LineReader(monitor.stdout)
        launcher.wait_for(r"NameAcquired|member=NameAcquired")
        self.assertEqual(wd.invoke({"cmd": "shell_set_badge", "payload": {"count": 4}}), ("ok", None))
        launcher.wait_for(r"int64 4")
        self.assertEqual(wd.invoke({"cmd": "shell_set_locale", "payload": {"locale": "en_GB.UTF-8"}}),
                         ("ok", None))
        item = ("--dest", APP_ID, "--object-path", "/org/ayatana/NotificationItem/talvenor_tray")
        title = s.gdbus(*item, "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierItem", "Title")
        self.assertIn("'4 mentions'", title)
        kind, text = wd.invoke({"cmd": "shell_open_external", "payload": {"url": "file:///etc/passwd"}})
        self.assertEqual(json.loads(text), {"code": "VALIDATION_ERROR",
                                            "message": "only http, https and mailto links open"})

        autostart = s.path("config", "autostart", APP_ID + ".desktop")
        self.assertEqual(wd.invoke({"cmd": "shell_set_launch_at_login", "payload": {"enabled": True}}),
                         ("ok", None))
        with open(autostart) as f:
            self.assertIn("Exec=", f.read())
        self.assertEqual(wd.invoke({"cmd": "shell_set_launch_at_login", "payload": {"enabled": False}}),
                         ("ok", None))
        self.assertFalse(os.path.exists(autostart))

        # Shell events reach the page's listeners: the tray's preferences entry, and a guest
        # invitation that a second launch hands over.
        wd.request("POST", f"/session/{wd.sid}/execute/sync", {"args": [], "script": """
window.__seen = [];
window.__talvenorShell.listen("shell://preferences", (e) => window.__seen.push(e));
window.addEventListener("talvenor:event", (e) => {
  if (e.detail.event === "shell://guest-invitation") window.__seen.push(e.detail);
});"""})
        s.activate("preferences")
        token = "tvinv_" + "A" * 43
        inner = f"https://chat.example.com/guest#company=acme&invitation={token}"
        link = f"{APP_ID}:/guest#link=" + urllib.parse.quote(inner, safe="")
        self.assertEqual(self.run_program(s, link).returncode, 0)
        seen = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
const check = () => window.__seen.length >= 2 ? done(window.__seen) : requestAnimationFrame(check);
check();"""})
        self.assertEqual(seen, [{"event": "shell://preferences", "payload": None},
                                {"event": "shell://guest-invitation", "payload": None}])
        # The invitation opens the guest panel over the page, its link filled in; closing it
        # leaves the page as it was.
        wd.wait_until("return [...document.querySelectorAll('dialog[open] input')].some((i) => i.value.includes('chat.example.com'));")
        wd.wait_until("""
const d = [...document.querySelectorAll('dialog[open]')].find((x) => [...x.querySelectorAll('input')].some((i) => i.value.includes('chat.example.com')));
if (!d) return true;
(d.querySelector('header button[aria-label^=Close]') ?? d.querySelector('button[aria-label^=Close]'))?.click();""")

        # Closing the window hides it (the page sees itself hidden); the tray's open shows it again.
        wait_visibility = """const want = arguments[0], done = arguments[arguments.length - 1];
if (document.visibilityState === want) done(want);
else document.addEventListener("visibilitychange", function on() {
  if (document.visibilityState === want) { document.removeEventListener("visibilitychange", on); done(want); }
});"""
        s.activate("close")
        self.assertEqual(wd.request("POST", f"/session/{wd.sid}/execute/async",
                                    {"args": ["hidden"], "script": wait_visibility}), "hidden")
        s.activate("open")
        self.assertEqual(wd.request("POST", f"/session/{wd.sid}/execute/async",
                                    {"args": ["visible"], "script": wait_visibility}), "visible")

        # The page's policy keeps everything outside the app out, a loopback server included.
        outside = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [wd.port], "script": """
const done = arguments[arguments.length - 1];
fetch(`http://127.0.0.1:${arguments[0]}/status`).then(() => done("loaded"), () => done("blocked"));"""})
        self.assertEqual(outside, "blocked")
        # Without accounts the window shows the sign-in card, drawn over the page.
        screen = Screen(self, wd)
        card = wd.wait_for(".welcome .card")
        wd.assert_visible(wd.wait_for(".signin h1, .signin h2", card))
        for b in wd.find_all("button", card):
            wd.assert_visible(b)
        picture = screen.shot("welcome")
        screen.assert_shows(picture, card, picture.at(4, picture.height - 4), "the sign-in card")

    def test_notification_body_is_plain_text_for_a_server_without_markup(self):
        # A server that does not read markup shows the body as it is sent (mako, dunst set so).
        _, calls, wd = self.notifying("-p", '{"capabilities": "body actions"}')
        self.assertEqual(wd.invoke({"cmd": "shell_test_notification",
                                    "payload": {"label": "Tom & <Jerry>", "body": "a <b>&amp;</b>"}}),
                         ("ok", None))
        line = calls.wait_for(r"Notify")
        self.assertIn("Tom & <Jerry>: a <b>&amp;</b>", line)
        self.assertNotIn("&lt;", line)


class SignInPeers:
    """The OpenID provider, the reference service trusting it, and dnsmasq naming both as the
    deployment of the demo company's mail domain; all on 127.0.0.1 with ports chosen now."""

    def __init__(self, session):
        idp = session.spawn(["node", os.path.join(ROOT, "service", "idp", "idp.js")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.issuer = json.loads(idp.stdout.readline())["issuer"]
        knobs = {"claims": {"alice": {"email": "alice@acme.test", "name": "Alice Archer"}}}
        urllib.request.urlopen(urllib.request.Request(
            self.issuer + "/_test/knobs", data=json.dumps(knobs).encode(), method="POST",
            headers={"Content-Type": "application/json"}), timeout=TIMEOUT).close()
        settings = {"askIssuer": True, "trustedIssuers": [self.issuer]}
        service = session.spawn(["node", os.path.join(ROOT, "service", "src", "main.js"),
                                 "--seed", "small", "--settings", json.dumps(settings)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = json.loads(service.stdout.readline())
        self.base_url, self.ca, self.admin_url = ready["base_url"], ready["ca"], ready["admin_url"]
        self.dns_port = free_dns_port()
        conf = session.path("dnsmasq.conf")
        with open(conf, "w") as f:
            f.write(f"port={self.dns_port}\nlisten-address=127.0.0.1\nbind-interfaces\n"
                    "no-resolv\nno-hosts\npid-file=\nlog-facility=-\n"
                    # Kept as root: a change of user clears the signal it gets when we end.
                    "user=root\ngroup=root\n"
                    f'txt-record=_morquel.acme.test,"v=morquel1 issuer={self.issuer} '
                    f'talvenor={self.base_url}"\n')
        dns = session.spawn(["/usr/sbin/dnsmasq", "--conf-file=" + conf, "-k"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        LineReader(dns.stderr).wait_for(r"started, version")

    def env(self):
        return {"SSL_CERT_FILE": self.ca, "TALVENOR_TEST_SERVICE": self.base_url,
                "TALVENOR_TEST_DNS": f"127.0.0.1:{self.dns_port}"}

    def login(self, authorize_url, name):
        """The provider's login form, filled in as a browser would; the link back to the app."""
        return run(["node", os.path.join(ROOT, "service", "idp", "login.js"), authorize_url, name],
                   check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout.strip()


def free_dns_port():
    """A port free for both UDP and TCP: dnsmasq listens on both, and the kernel hands out the
    two protocols' ports apart, so a free UDP port may be another server's TCP port."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            try:
                tcp.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class SignInTest(ProgramTestCase):
    def test_sign_in_through_the_browser_to_an_online_account(self):
        s = self.session()
        peers = SignInPeers(s)
        s.env.update(peers.env())
        # The desktop's keyring, unlocked as a login unlocks it, holds the account's tokens.
        s.unlock_keyring()
        opened = record_web_links(s)
        wd = WebDriver(s, PROGRAM_UNDER_TEST)
        self.addCleanup(wd.quit)

        def find(css):
            return wd.request("POST", f"/session/{wd.sid}/element",
                              {"using": "css selector", "value": css})["element-6066-11e4-a52e-4f735466cecf"]

        def wait_for_element(css):
            return wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [css], "script": """
const css = arguments[0], done = arguments[arguments.length - 1];
const check = () => document.querySelector(css) ? done(true) : requestAnimationFrame(check);
check();"""})

        # The page's sign-in screen: the address, then continue.
        wait_for_element(".signin input[type=email]")
        field = find(".signin input[type=email]")
        wd.request("POST", f"/session/{wd.sid}/element/{field}/value", {"text": "alice@acme.test"})
        wd.request("POST", f"/session/{wd.sid}/element/{find('.signin button[type=submit]')}/click", {})

        # The app hands the provider's authorization address to the desktop's browser.
        url = opened.wait_for(r"^http")
        self.assertTrue(url.startswith(peers.issuer + "/auth?"), url)
        link = peers.login(url, "alice")
        self.assertTrue(link.startswith(SIGNIN_SCHEME + ":/oauth?"), link)
        # The browser's link back reaches the running program through a second launch.
        second = run([PROGRAM_UNDER_TEST, link], env=s.env, capture_output=True, text=True,
                     timeout=TIMEOUT)
        self.assertEqual(second.returncode, 0, second.stderr)

        # The confirm step names the signed-in person; adding the account puts it in the rail.
        wait_for_element(".signin section .account")
        wd.request("POST", f"/session/{wd.sid}/element/"
                           f"{find('.signin section .actions button:last-child')}/click", {})
        accounts = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
const ask = () => window.webkit.messageHandlers.talvenor.postMessage({cmd: "core_accounts", payload: {}})
  .then((v) => v.accounts.length && v.accounts[0].connection === "online" ? done(v) : setTimeout(ask, 50));
ask();"""})
        self.assertEqual([a["email"] for a in accounts["accounts"]], ["alice@acme.test"])
        wait_for_element(".rail button.slot:not(.dim)")
        screen = Screen(self, wd)
        slot = wd.wait_for(".rail button.slot:not(.all):not(.dim)")
        wd.assert_visible(slot)
        picture = screen.shot("online")
        screen.assert_has_text(picture, slot, "the account's tile")
        screen.assert_shows(picture, wd.wait_for(".rail"), picture.at(picture.width - 4, picture.height - 4),
                            "the account rail")

        # Online, the account's views answer from what it has stored, asked as the page asks.
        self.check_views(wd, accounts["accounts"][0]["id"])

    def check_views(self, wd, account):
        def page(script, *args):
            return wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": list(args), "script": """
const done = arguments[arguments.length - 1], args = Array.from(arguments).slice(0, -1);
const call = (cmd, a) => window.webkit.messageHandlers.talvenor.postMessage(
  {cmd, payload: a === undefined ? {} : {args: a}});
""" + script})

        sidebar = page("call('core_sidebar', {accountId: args[0]}).then(done, (e) => done({error: e.message}));",
                       account)
        # The unread section repeats rows of the others.
        rows = [i for sec in sidebar["sections"] if sec["kind"] not in ("saved", "unread")
                for i in sec["items"]]
        labels = sorted(i["label"] for i in rows if i["kind"] in ("public", "private"))
        self.assertEqual(labels, ["general", "old-news", "partners", "random", "secret"], sidebar)
        self.assertEqual(len({i["channelId"] for i in rows}), len(rows), "a channel listed twice")
        self.assertEqual(sorted(i["kind"] for i in rows if i["kind"] in ("dm", "group")), ["dm", "group"])
        general = next(i["channelId"] for i in rows if i["label"] == "general")

        # Asked again on each event of the kind for the channel until nothing is loading.
        def settled(cmd, args, kind):
            return page("""
const [cmd, a, kind] = args;
const on = (e) => {
  const d = e.detail;
  const p = d && d.event === 'core://event' ? (typeof d.payload === 'string' ? JSON.parse(d.payload) : d.payload) : null;
  if (p && p.type === kind && p.channelId === a.channelId) ask();
};
const ask = () => call(cmd, a).then((v) => {
  if (v && !v.loading) { removeEventListener('talvenor:event', on); done(v); }
}, (e) => done({error: e.message}));
addEventListener('talvenor:event', on);
ask();""", cmd, args, kind)

        window = settled("core_messages", {"accountId": account, "channelId": general,
                                           "anchor": {"type": "latest"}, "limit": 50}, "messagesChanged")
        messages = window["messages"]
        seqs = [m["seq"] for m in messages]
        self.assertEqual(seqs, sorted(seqs), window)
        self.assertGreaterEqual(len(messages), 6, window)
        cards = [c["type"] for m in messages for c in m["cards"]]
        self.assertEqual(sorted(cards), ["call", "event", "file", "linkPreview", "mail", "rich"])
        self.assertEqual(len([m for m in messages if "editedAt" in m]), 1)
        self.assertEqual(len([m for m in messages if m["deleted"]]), 1)
        root = next(m for m in messages if m.get("thread", {}).get("replyCount") == 2)

        thread = settled("core_thread", {"accountId": account, "channelId": general,
                                         "rootSeq": root["seq"]}, "threadChanged")
        self.assertEqual([r["threadRootSeq"] for r in thread["replies"]], [root["seq"]] * 2, thread)

        found = page("call('core_search', {query: 'release'}).then(done, (e) => done({error: e.message}));")
        self.assertIn(root["seq"], [h["seq"] for h in found["hits"] if h["channelId"] == general], found)

        switch = page("call('core_quick_switch', {query: 'ran'}).then(done, (e) => done({error: e.message}));")
        self.assertEqual(switch["items"][0]["label"], "random", switch)

        target = page("""call('core_message_link', {accountId: args[0], channelId: args[1], seq: args[2]})
  .then((url) => call('core_resolve_link', {url})).then(done, (e) => done({error: e.message}));""",
                      account, general, root["seq"])
        self.assertEqual(target, {"accountId": account, "channelId": general, "seq": root["seq"]})

        # An activation whose answer the page leaves out comes back as null; its failure whole.
        quiet = page("""const post = (accountId) => window.webkit.messageHandlers.talvenor.postMessage(
  {cmd: 'core_set_active', payload: {args: {accountId}}, discard: true});
post(args[0]).then((ok) => post('a0000000-0000-0000-0000-00000000000f').then(
  () => done({ok, refused: null}), (e) => done({ok, refused: e.message})), (e) => done({error: e.message}));""",
                     account)
        self.assertEqual(quiet, {"ok": None, "refused": '{"code":"NOT_FOUND","message":"unknown account"}'})


ESCAPE, ENTER, CONTROL = "\ue00c", "\ue007", "\ue009"


def post_json(url, body):
    with urllib.request.urlopen(urllib.request.Request(
            url, data=json.dumps(body).encode(), method="POST",
            headers={"Content-Type": "application/json"}), timeout=TIMEOUT) as resp:
        data = resp.read()
    return json.loads(data) if data else None


def get_json(url):
    with urllib.request.urlopen(url, timeout=TIMEOUT) as resp:
        return json.load(resp)


class DialogsTest(ProgramTestCase):
    """Every dialog and menu the page has, opened and answered in the real window as a user does,
    each checked for what the user sees of it."""

    def setUp(self):
        s = self.s = self.session()
        self.peers = SignInPeers(s)
        post_json(self.peers.issuer + "/_test/knobs", {"claims": {
            "alice": {"email": "alice@acme.test", "name": "Alice Archer"},
            "bob": {"email": "bob@acme.test", "name": "Bob Baker"}}})
        s.env.update(self.peers.env())
        s.unlock_keyring()
        self.opened = record_web_links(s)
        self.wd = WebDriver(s, PROGRAM_UNDER_TEST)
        self.addCleanup(self.wd.quit)
        self.screen = Screen(self, self.wd)

    def browser_signs_in(self, name):
        """The desktop's browser gets the provider's address, the person logs in, and the link
        back reaches the running program through a second launch."""
        url = self.opened.wait_for(r"^http")
        self.opened.lines.clear()
        self.assertTrue(url.startswith(self.peers.issuer + "/auth?"), url)
        link = self.peers.login(url, name)
        second = run([PROGRAM_UNDER_TEST, link], env=self.s.env, capture_output=True, text=True,
                     timeout=TIMEOUT)
        self.assertEqual(second.returncode, 0, second.stderr)

    def accounts_become(self, want):
        """Waits until the core's accounts are want ({email: connection}, in rail order)."""
        got = self.wd.request("POST", f"/session/{self.wd.sid}/execute/async", {"args": [want, 60000], "script": """
const [want, limit] = arguments, done = arguments[arguments.length - 1], end = Date.now() + limit;
const same = (v) => JSON.stringify(Object.fromEntries(v.accounts.map((a) => [a.email, a.connection]))) === JSON.stringify(want);
const ask = () => window.webkit.messageHandlers.talvenor.postMessage({cmd: "core_accounts", payload: {}})
  .then((v) => same(v) || Date.now() > end ? done(v) : requestAnimationFrame(ask));
ask();"""})
        self.assertEqual({a["email"]: a["connection"] for a in got["accounts"]}, want)
        return got["accounts"]

    def check_dialog(self, what):
        """The open dialog: its title and every button visible, and its region drawn over the
        backdrop; returns the dialog."""
        wd = self.wd
        dialog = wd.wait_for("dialog[open]")
        title = wd.wait_for("h2", dialog)
        wd.assert_visible(title)
        buttons = wd.find_all("button", dialog)
        self.assertTrue(buttons, what)
        for b in buttons:
            wd.assert_visible(b)
        rect = wd.rect(dialog)
        self.assertGreater(rect["left"], 24, f"{what}: the dialog fills the window's width")

        def backdrop(p):
            return p.at(rect["left"] - 12, rect["top"] + rect["height"] / 2)
        picture = self.screen.shot(what, ready=lambda p: p.share(inset(rect, 3), backdrop(p)) < 0.2)
        self.screen.assert_shows(picture, dialog, backdrop(picture), what)
        self.screen.assert_has_text(picture, title, what + " title")
        return dialog

    def check_menu(self, what):
        wd = self.wd
        menu = wd.wait_for("[role=menu]")
        items = wd.find_all("[role=menuitem]", menu)
        self.assertTrue(items, what)
        for item in items:
            wd.assert_visible(item)
        rect = wd.rect(menu)

        def behind(p):
            return p.at(rect["left"] + rect["width"] + 12, rect["top"] + rect["height"] / 2)
        picture = self.screen.shot(what, ready=lambda p: p.share(inset(rect, 3), behind(p)) < 0.2)
        self.screen.assert_shows(picture, menu, behind(picture), what)
        return menu

    def closes_by_escape_back_to(self, opener, css="dialog[open]"):
        wd = self.wd
        wd.press(ESCAPE)
        wd.wait_until("return !document.querySelector(args[0]);", css)
        self.assertTrue(wd.execute("return document.activeElement === arguments[0];", opener),
                        f"focus is on {wd.execute('return document.activeElement.outerHTML.slice(0, 160);')}")

    def slot(self, n):
        return self.wd.find_all(".rail button.slot:not(.all)")[n]

    def test_every_dialog_opens_visible_and_does_its_work(self):
        wd, screen = self.wd, self.screen

        # Alice signs in on the welcome screen.
        field = wd.wait_for(".signin input[type=email]")
        wd.assert_visible(wd.wait_for(".signin h1, .signin h2"))
        for b in wd.find_all(".signin button"):
            wd.assert_visible(b)
        picture = screen.shot("welcome")
        card = wd.wait_for(".welcome .card")
        screen.assert_shows(picture, card, picture.at(4, picture.height - 4), "the sign-in card")
        wd.type(field, "alice@acme.test")
        wd.click(wd.wait_for(".signin button[type=submit]"))
        self.browser_signs_in("alice")
        wd.wait_for(".signin section .account")
        wd.click(wd.wait_for(".signin section .actions button:last-child"))
        self.accounts_become({"alice@acme.test": "online"})
        wd.wait_for(".rail button.slot:not(.all):not(.dim)")

        # "+" opens the add-account dialog; Escape closes it back to "+".
        plus = wd.wait_for(".rail button[aria-label='Add account']")
        wd.focus(plus)
        wd.press(ENTER)
        dialog = self.check_dialog("add-account")
        self.assertEqual(wd.text(wd.wait_for("h2", dialog)), "Add an account")
        self.assertTrue(wd.wait_until("return document.activeElement.matches('dialog[open] input[type=email]');"))
        self.closes_by_escape_back_to(plus)

        # Bob is added through it and shows in the rail, online.
        wd.press(ENTER)
        dialog = wd.wait_for("dialog[open]")
        wd.type(wd.wait_for(".signin input[type=email]", dialog), "bob@acme.test")
        wd.click(wd.wait_for(".signin button[type=submit]", dialog))
        self.browser_signs_in("bob")
        wd.wait_for(".signin section .account", dialog)
        self.check_dialog("add-account-confirm")
        wd.click(wd.wait_for(".signin section .actions button:last-child", dialog))
        wd.wait_until("return !document.querySelector('dialog[open]');")
        self.accounts_become({"alice@acme.test": "online", "bob@acme.test": "online"})
        wd.wait_until("return document.querySelectorAll('.rail button.slot:not(.all):not(.dim)').length === 2;")
        picture = screen.shot("bob-online")
        for n in range(2):
            wd.assert_visible(self.slot(n))
            screen.assert_has_text(picture, self.slot(n), f"rail slot {n + 1}")

        # Alice's session ends at the service; the banner's button opens the sign-in-again dialog,
        # which signs her in again.
        wd.click(self.slot(0))
        workspace = get_json(self.peers.admin_url + "/workspace")
        alice = next(u["id"] for u in workspace["users"] if u["email"] == "alice@acme.test")
        sessions = get_json(self.peers.admin_url + "/sessions")["sessions"]
        ended = [x["id"] for x in sessions if x["user"] == alice]
        self.assertTrue(ended, sessions)
        for sid in ended:
            post_json(f"{self.peers.admin_url}/sessions/{sid}/revoke", {})
        banner = wd.wait_for("main .banner button")
        screen.shot("session-ended")
        wd.assert_visible(banner)
        wd.focus(banner)
        wd.press(ENTER)
        dialog = wd.wait_for("dialog[open]")
        self.assertEqual(wd.text(wd.wait_for("h2", dialog)), "Sign in again")
        self.browser_signs_in("alice")
        wd.wait_for(".signin section .account", dialog)
        self.check_dialog("sign-in-again")
        wd.click(wd.wait_for(".signin section .actions button:last-child", dialog))
        wd.wait_until("return !document.querySelector('dialog[open]');")
        self.accounts_become({"alice@acme.test": "online", "bob@acme.test": "online"})

        # The updates panel, from the tray's entry, opens visible and Escape closes it.
        self.s.activate("check-update")
        dialog = self.check_dialog("updates")
        self.assertEqual(wd.text(wd.wait_for("h2", dialog)), "Updates")
        wd.press(ESCAPE)
        wd.wait_until("return !document.querySelector('dialog[open]');")

        # The gear opens the preferences, drawn and titled; Escape closes them, and Ctrl+2 selects
        # the second account.
        wd.click(wd.wait_for(".rail button[aria-label='Preferences']"))
        dialog = wd.wait_for("dialog[open]")
        title = wd.wait_for("h2", dialog)
        wd.assert_visible(title)
        picture = screen.shot("preferences")
        screen.assert_has_text(picture, title, "the preferences' title")
        wd.press(ESCAPE)
        wd.wait_until("return !document.querySelector('dialog[open]');")
        wd.press("2", CONTROL)
        wd.wait_until("return document.querySelectorAll('.rail button.slot:not(.all)')[1]"
                      ".getAttribute('aria-current') === 'page';")

        # The account menu: visible items, Escape back to its trigger; its sign-out asks first,
        # and the confirmation signs Bob out.
        trigger = wd.wait_for("aside button[aria-haspopup=menu]")
        self.assertEqual(wd.text(trigger), "Acme")
        wd.focus(trigger)
        wd.press(ENTER)
        self.check_menu("account-menu")
        self.closes_by_escape_back_to(trigger, "[role=menu]")
        wd.press(ENTER)
        menu = wd.wait_for("[role=menu]")
        sign_out = wd.find_all("[role=menuitem]", menu)[-1]
        self.assertEqual(wd.text(sign_out), "Sign out")
        wd.focus(sign_out)
        wd.press(ENTER)
        dialog = self.check_dialog("sign-out")
        self.assertEqual(wd.text(wd.wait_for("h2", dialog)), "Sign out of Acme?")
        self.closes_by_escape_back_to(trigger)
        self.accounts_become({"alice@acme.test": "online", "bob@acme.test": "online"})
        wd.press(ENTER)
        wd.focus(wd.find_all("[role=menuitem]", wd.wait_for("[role=menu]"))[-1])
        wd.press(ENTER)
        dialog = wd.wait_for("dialog[open]")
        wd.click(wd.find_all("footer button", dialog)[-1])
        wd.wait_until("return !document.querySelector('dialog[open]');")
        self.accounts_become({"alice@acme.test": "online"})
        wd.wait_until("return document.querySelectorAll('.rail button.slot:not(.all)').length === 1;")
        screen.shot("bob-signed-out")


class LockedKeyringSignInTest(ProgramTestCase):
    """Sign-in on a desktop whose keyring takes no secret without a prompt nobody answers: the
    account still comes online, its secrets in 0600 files, and no prompt is ever opened."""

    def test_sign_in_with_the_keyring_locked(self):
        s = self.session()
        s.lock_keyring()
        self.sign_in_and_check_the_files(s)

    def test_sign_in_with_no_keyring_started_on_demand(self):
        # The bus starts the keyring at the first call; it has no keyring to store into.
        self.sign_in_and_check_the_files(self.session())

    def sign_in_and_check_the_files(self, s):
        peers = SignInPeers(s)
        s.env.update(peers.env())
        opened = record_web_links(s)
        wd = WebDriver(s, PROGRAM_UNDER_TEST)
        self.addCleanup(wd.quit)
        screen = Screen(self, wd)

        wd.type(wd.wait_for(".signin input[type=email]"), "alice@acme.test")
        wd.click(wd.wait_for(".signin button[type=submit]"))
        link = peers.login(opened.wait_for(r"^http"), "alice")
        second = run([PROGRAM_UNDER_TEST, link], env=s.env, capture_output=True, text=True,
                     timeout=TIMEOUT)
        self.assertEqual(second.returncode, 0, second.stderr)
        wd.wait_for(".signin section .account")
        wd.click(wd.wait_for(".signin section .actions button:last-child"))
        # Adding the account stores its tokens: it comes online only once they are kept.
        accounts = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
const ask = () => window.webkit.messageHandlers.talvenor.postMessage({cmd: "core_accounts", payload: {}})
  .then((v) => v.accounts.length && v.accounts[0].connection === "online" ? done(v) : setTimeout(ask, 50));
ask();"""})
        self.assertEqual([a["email"] for a in accounts["accounts"]], ["alice@acme.test"])
        # A spawned command still gets its answer: no core thread waits on the keyring.
        devices = wd.invoke({"cmd": "core_devices",
                             "payload": {"args": {"accountId": accounts["accounts"][0]["id"]}}})
        self.assertEqual(devices[0], "ok", devices)
        slot = wd.wait_for(".rail button.slot:not(.all):not(.dim)")
        wd.assert_visible(slot)
        screen.assert_has_text(screen.shot("online"), slot, "the account's tile")

        secrets = s.path("data", APP_ID, "secrets")
        self.assertEqual(os.stat(secrets).st_mode & 0o777, 0o700)
        names = sorted(os.listdir(secrets))
        self.assertTrue(any(n.startswith("talvenor-session_") for n in names), names)
        self.assertTrue(any(n.startswith("refresh_") for n in names), names)
        for name in names:
            self.assertEqual(os.stat(os.path.join(secrets, name)).st_mode & 0o777, 0o600, name)
        prompters = [pid for pid in descendants() if _cmdline(pid).startswith(b"/usr/libexec/gcr-prompter")]
        self.assertEqual(prompters, [])


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


class XScreenshot:
    """One X screenshot (xwd) of the whole display: its size and its pixels as (r, g, b)."""

    def __init__(self, session):
        data = run(["xwd", "-silent", "-root"], env=session.env, check=True, capture_output=True,
                   timeout=TIMEOUT).stdout
        fields = [int.from_bytes(data[i:i + 4], "big") for i in range(0, 100, 4)]
        header_size, self.width, self.height = fields[0], fields[4], fields[5]
        self.lsb, bpp, self.stride = fields[7] == 0, fields[11], fields[12]
        self.masks = fields[14:17]
        assert bpp in (24, 32), f"{bpp} bits per pixel"
        self.bytes = bpp // 8
        self.pixels = data[header_size + fields[19] * 12:]

    def pixel(self, x, y):
        at = y * self.stride + x * self.bytes
        v = int.from_bytes(self.pixels[at:at + self.bytes], "little" if self.lsb else "big")
        return tuple((v & m) >> ((m & -m).bit_length() - 1) for m in self.masks)

    def colours(self, box, step=4):
        """The colours of box (x, y, width, height), sampled every step pixels."""
        x0, y0, w, h = box
        return {self.pixel(x, y) for y in range(y0, y0 + h, step) for x in range(x0, x0 + w, step)}

    def save(self, path):
        # Each channel is one byte of a pixel (Xvfb's 24-bit visual): copied a row at a time.
        offsets = []
        for m in self.masks:
            shift = (m & -m).bit_length() - 1
            assert m >> shift == 0xFF and shift % 8 == 0, hex(m)
            offsets.append(shift // 8 if self.lsb else self.bytes - 1 - shift // 8)
        rows = bytearray()
        for y in range(self.height):
            row = self.pixels[y * self.stride:y * self.stride + self.width * self.bytes]
            rgb = bytearray(self.width * 3)
            for channel, offset in enumerate(offsets):
                rgb[channel::3] = row[offset::self.bytes]
            rows += b"\0" + rgb
        def chunk(kind, body):
            return (len(body).to_bytes(4, "big") + kind + body
                    + zlib.crc32(kind + body).to_bytes(4, "big"))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", self.width.to_bytes(4, "big") + self.height.to_bytes(4, "big")
                            + bytes([8, 2, 0, 0, 0]))
                    + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class DesktopTest(ProgramTestCase):
    """What a user meets on a plain X desktop: the link back from the browser through the generic
    xdg-open, WebKit's own context menu, and the first paint under other locales."""

    def start_kept_running(self, session, program=None, **env):
        # The memory benchmark mode keeps running and logs each step of setup.
        proc = session.spawn([program or PROGRAM],
                             env=dict(session.env, TALVENOR_BENCH="memory", **env),
                             stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        log = LineReader(proc.stderr)
        log.wait_for(r"window built")
        return proc, log

    def assert_xdg_open_hands_the_link_over(self, session, program, opener=("xdg-open",)):
        self.assertNotIn("XDG_CURRENT_DESKTOP", session.env)
        proc, log = self.start_kept_running(session, program)
        entry = os.path.join(session.env["XDG_DATA_HOME"], "applications", APP_ID + ".desktop")
        self.assertEqual(run(["desktop-file-validate", entry], capture_output=True, text=True).stdout, "")
        opened = run([*opener, f"{SIGNIN_SCHEME}:/oauth?code=x&state=y"], env=session.env,
                     capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        log.wait_for(r"sign-in redirect received")
        session.activate("quit")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        with open(entry) as f:
            return re.search(r"^Exec=(.*)$", f.read(), re.M).group(1)

    def test_generic_xdg_open_hands_the_sign_in_back(self):
        exec_line = self.assert_xdg_open_hands_the_link_over(self.session(), PROGRAM)
        self.assertEqual(exec_line, os.path.realpath(PROGRAM) + " %u")

    def test_generic_xdg_open_with_a_space_in_the_program_path(self):
        s = self.session()
        folder = s.path("My Programs")
        os.makedirs(folder)
        program = os.path.join(folder, os.path.basename(PROGRAM))
        shutil.copy2(PROGRAM, program)
        exec_line = self.assert_xdg_open_hands_the_link_over(s, program)
        # The generic opener cannot read quotes: the entry runs the program through a link.
        link = s.path("data", APP_ID, "bin", "morquel-talvenor")
        self.assertEqual(exec_line, link + " %u")
        self.assertEqual(os.readlink(link), program)

    def test_glib_opener_reads_the_quoted_program_path(self):
        # With a space in the data folder too, no link helps: the entry quotes the path, which
        # GLib's opener (the one GNOME's desktop uses) reads.
        s = self.session()
        s.env["XDG_DATA_HOME"] = s.path("my data")
        os.makedirs(s.env["XDG_DATA_HOME"])
        folder = s.path("My Programs")
        os.makedirs(folder)
        program = os.path.join(folder, os.path.basename(PROGRAM))
        shutil.copy2(PROGRAM, program)
        exec_line = self.assert_xdg_open_hands_the_link_over(s, program, ("gio", "open"))
        self.assertEqual(exec_line, f'"{program}" %u')

    def test_the_users_default_programs_survive_a_list_glib_cannot_read(self):
        # Other desktops' tools read past a stray line; GLib's writer would start such a list
        # anew and so drop the user's browser and mail program at every start.
        s = self.session()
        mimeapps = s.path("config", "mimeapps.list")
        cases = {
            "a stray line": "[Default Applications]\ntext/html=firefox.desktop\n"
                            "x-scheme-handler/mailto=thunderbird.desktop\nstray line\n",
            "no group GLib keeps": "[Kept Group]\ntext/html=firefox.desktop\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                with open(mimeapps, "w") as f:
                    f.write(text)
                proc, log = self.start_kept_running(s)
                s.activate("quit")
                self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
                with open(mimeapps) as f:
                    self.assertEqual(f.read(), text)
                self.assertIn("could not register the Linux browser sign-in callback",
                              messages("\n".join(log.rest())))
        # A list GLib reads keeps the user's entries beside the program's own.
        with open(mimeapps, "w") as f:
            f.write("[Default Applications]\ntext/html=firefox.desktop\n")
        proc, log = self.start_kept_running(s)
        s.activate("quit")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertNotIn("could not register the Linux browser sign-in callback",
                         messages("\n".join(log.rest())))
        with open(mimeapps) as f:
            kept = f.read()
        self.assertIn("text/html=firefox.desktop", kept)
        self.assertIn(f"x-scheme-handler/{SIGNIN_SCHEME}={APP_ID}.desktop", kept)


    # ---- WebKit's own context menu ----

    def screenshot_path(self, name):
        if getattr(self, "_shots", None) is None:
            self._shots = screenshot_dir(self)
        return os.path.join(self._shots, f"{name}.png")

    def popups(self, session):
        """The override-redirect windows on screen (menus) as (x, y, width, height)."""
        tree = run(["xwininfo", "-root", "-children"], env=session.env, check=True,
                   capture_output=True, text=True, timeout=TIMEOUT).stdout
        out = []
        for wid in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
            info = run(["xwininfo", "-id", wid], env=session.env, capture_output=True, text=True,
                       timeout=TIMEOUT).stdout
            if "IsViewable" in info and "Override Redirect State: yes" in info:
                out.append(tuple(int(re.search(rf"{k}:\s+(-?\d+)", info).group(1)) for k in
                                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")))
        # GTK keeps a small helper window out of sight.
        return [p for p in out if p[0] + p[2] > 0 and p[1] + p[3] > 0]

    def wait_for_popups(self, session, count, limit=TIMEOUT, fail=True):
        deadline = time.monotonic() + limit
        while len(found := self.popups(session)) != count:
            if time.monotonic() >= deadline:
                self.assertFalse(fail, f"menus on screen: {found}, not {count}")
                return None
        return found

    def test_webkit_menu_only_in_editable_text(self):
        s = self.session()
        wd = WebDriver(s, PROGRAM)
        self.addCleanup(wd.quit)
        # A link and a picture as the page shows them (the sign-in screen has its logo).
        boxes = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
const wait = () => {
  const img = document.querySelector(".card img, img"), field = document.querySelector(".signin input[type=email]");
  if (!img || !field || !img.complete) return requestAnimationFrame(wait);
  const a = document.createElement("a");
  a.href = "https://example.com/"; a.textContent = "a link to example.com";
  a.style.cssText = "position:fixed;left:40px;top:40px;font-size:20px";
  document.body.append(a);
  requestAnimationFrame(() => requestAnimationFrame(() => done(
    [a, img, field].map((e) => { const r = e.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; }))));
};
wait();"""})
        link, picture, field = boxes
        self.assertEqual(self.popups(s), [])

        def right_click(point):
            run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "3"], env=s.env,
                check=True, timeout=TIMEOUT)

        # In the e-mail field the menu opens (its editing entries), at the pointer.
        right_click(field)
        (menu,) = self.wait_for_popups(s, 1)
        XScreenshot(s).save(self.screenshot_path("field-menu"))
        self.assertLessEqual(abs(menu[0] - field[0]) + abs(menu[1] - field[1]), 40, menu)
        run(["xdotool", "key", "Escape"], env=s.env, check=True, timeout=TIMEOUT)
        self.wait_for_popups(s, 0)
        # Over the link and the picture nothing opens: the next menu is the field's, alone.
        for point in (link, picture):
            right_click(point)
            # On a loaded machine a click that follows another at once can be lost before the
            # page sees it: the field is clicked again until its menu opens.
            for _ in range(5):
                right_click(field)
                if found := self.wait_for_popups(s, 1, limit=15, fail=False):
                    break
            self.assertTrue(found, f"no menu over the field after a click at {point}")
            self.assertLessEqual(abs(found[0][0] - field[0]) + abs(found[0][1] - field[1]), 40,
                                 (point, found))
            run(["xdotool", "key", "Escape"], env=s.env, check=True, timeout=TIMEOUT)
            self.wait_for_popups(s, 0)

    # ---- first paint ----

    def assert_card_shown(self, session, name, box=None):
        """Waits until the window's X picture shows the sign-in card: the card's region holds its
        surface and dark text, not only the background around it. box: the card in window
        pixels; default a block at the window's centre, inside the card at the default size."""
        wid = run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^morquel Talvenor$"],
                  env=session.env, check=True, capture_output=True, text=True,
                  timeout=TIMEOUT).stdout.split()[0]
        info = run(["xwininfo", "-id", wid], env=session.env, check=True, capture_output=True,
                   text=True, timeout=TIMEOUT).stdout
        left, top, width, height = (int(re.search(rf"{k}:\s+(-?\d+)", info).group(1)) for k in (
            "Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
        x, y, w, h = box or (width // 2 - 150, height // 2 - 120, 300, 240)
        deadline = time.monotonic() + TIMEOUT
        first = True
        while True:
            # What is on the screen, not what the window would draw when asked. The first one
            # is kept: the screen when the page has reported its first paint, which the X
            # window may show a frame later.
            shot = XScreenshot(session)
            if first:
                shot.save(self.screenshot_path(name + "-at-ready"))
                first = False
            background = shot.pixel(left + 8, top + height - 8)
            inside = shot.colours((left + x + 8, top + y + 8, w - 16, h - 16), step=2)
            dark = {c for c in inside if sum(c) < 300}
            corners = (shot.colours((left, top, 40, 40))
                       | shot.colours((left, top + height - 40, 40, 40)))
            if inside - {background} and dark and corners == {background}:
                shot.save(self.screenshot_path(name))
                return
            self.assertLess(time.monotonic(), deadline,
                            f"no sign-in card in {self.screenshot_path(name + '-at-ready')}")

    def test_first_paint_shows_the_sign_in_card_under_each_locale(self):
        for lang in ("ja_JP.UTF-8", "C.UTF-8"):
            with self.subTest(lang=lang):
                # As a user starts it: compositing chosen by the machine, not by WebDriver.
                s = self.session()
                proc, log = self.start_kept_running(s, LANG=lang)
                log.wait_for(r"usable list painted")
                self.assert_card_shown(s, lang + "-window")
                s.activate("quit")
                self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
                s.close()
                # And under WebDriver, the card where the page has it.
                s = self.session()
                s.env["LANG"] = lang
                wd = WebDriver(s, PROGRAM)
                box = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
const wait = () => { const c = document.querySelector(".card");
  if (!c) return requestAnimationFrame(wait);
  const r = c.getBoundingClientRect(); done([r.left, r.top, r.width, r.height].map(Math.round)); };
wait();"""})
                try:
                    self.assert_card_shown(s, lang + "-webdriver", box)
                finally:
                    wd.quit()
                    s.close()


if __name__ == "__main__":
    PROGRAM, PROGRAM_UNDER_TEST = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
