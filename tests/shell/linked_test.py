#!/usr/bin/python3
"""The screens that reach the services linked to an account, in the real window: the meeting
planner with the conversation's free and busy times, an event card's answer, a file attached
through the composer and saved through the desktop's own save dialog (a slow one showing its
progress), the conversation export, and a call started from the direct conversation's header. Alice is a member signed in at the OpenID provider (her stored identity credential is a
refresh token it issued), so the calendar, the Drive exchange and the meeting server get the
provider's access tokens. Peers: the reference service (small workspace), the provider with its
calendar front, and Radicale behind it; one program and one window for the whole group, the
cases in order on what the earlier ones left.

    linked_test.py <program_under_test> <seed_account>
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from datetime import datetime, timedelta, timezone

from window_driver import WATCH_POLICY, WindowSteps, find, get_json, js_click, until
from desktop_session import APP_ID, TIMEOUT, Display, Session, run, spawn
from window_driver import LineReader, WebDriver, record_web_links

PROGRAM_UNDER_TEST = None
SEED_ACCOUNT = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMPANY = "000000c0-0000-7000-8000-000000000001"
# Debian's own interpreter, the one python3-radicale is installed for.
RADICALE_PYTHON = "/usr/bin/python3.11"


def request(url, method="GET", body=None, headers=None):
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def json_call(url, method, body):
    return request(url, method, json.dumps(body), {"Content-Type": "application/json"})


class Radicale:
    """Radicale in a fresh folder, users alice and bob with plain passwords, on a port of its
    own choice read from its start lines."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="talvenor-linked-radicale-")
        self.htpasswd = os.path.join(self.dir, "users")
        with open(self.htpasswd, "w") as f:
            f.write("alice:pw-alice\nbob:pw-bob\n")
        config = os.path.join(self.dir, "config")
        with open(config, "w") as f:
            f.write(f"[server]\nhosts = 127.0.0.1:0\n[auth]\ntype = htpasswd\nhtpasswd_filename = {self.htpasswd}\n"
                    f"htpasswd_encryption = plain\n[storage]\nfilesystem_folder = {self.dir}/collections\n"
                    "[web]\ntype = none\n[logging]\nlevel = info\n")
        self.proc = spawn([RADICALE_PYTHON, "-m", "radicale", "--config", config],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = None
        for line in self.proc.stderr:
            m = re.search(r"Listening on '\[?127\.0\.0\.1\]?:(\d+)'", line)
            port = port or (m and m.group(1))
            if "Radicale server ready" in line:
                break
        if not port:
            raise RuntimeError("Radicale did not start")
        self.url = f"http://127.0.0.1:{port}"
        # Its log is read on to the end, so a full pipe never holds it up.
        self.drain = spawn(["cat"], stdin=self.proc.stderr, stdout=subprocess.DEVNULL)

    def call(self, method, user, path, body=None, headers=None):
        auth = base64.b64encode(f"{user}:pw-{user}".encode()).decode()
        return request(self.url + path, method, body, {"Authorization": "Basic " + auth, **(headers or {})})

    def events(self, user):
        """The texts of the events in the user's default calendar."""
        _, listing = self.call("PROPFIND", user, f"/{user}/default/", headers={"Depth": "1"})
        return [self.call("GET", user, href)[1] for href in re.findall(r"<href>([^<]*\.ics)</href>", listing)]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.drain.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Provider:
    """The OpenID provider with its calendar front before Radicale; its users have the service's
    addresses."""

    def __init__(self, radicale):
        self.proc = spawn(["node", os.path.join(ROOT, "service", "idp", "idp.js"), "--caldav", radicale.url,
                           "--htpasswd", radicale.htpasswd],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.issuer = json.loads(self.proc.stdout.readline())["issuer"]
        self.knobs({"claims": {u: {"email": f"{u}@acme.test"} for u in ("alice", "bob")}, "scheduling": True})

    def knobs(self, body):
        status, text = json_call(self.issuer + "/_test/knobs", "POST", body)
        assert status == 200, text

    def refresh_token(self, login):
        return run(["node", os.path.join(ROOT, "service", "idp", "login.js"), "--refresh", self.issuer, login],
                   check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout.strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Service:
    """The reference service with the small workspace, trusting the provider, with a team Drive."""

    def __init__(self, issuer):
        self.proc = spawn(["node", os.path.join(ROOT, "service", "src", "main.js"), "--seed", "small"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.base, self.admin, self.ca = ready["base_url"], ready["admin_url"], ready["ca"]
        self.settings({"askIssuer": True, "trustedIssuers": [issuer], "limits": {"team_drive": True}})
        workspace = get_json(self.admin + "/workspace")
        tokens = {t["token"]: t for t in workspace["tokens"]}
        self.alice, self.device = tokens["token-alice"]["user"], tokens["token-alice"]["device"]
        self.bob = tokens["token-bob"]["user"]

    def settings(self, body):
        status, text = json_call(self.admin + "/settings", "PATCH", body)
        assert status == 200, text

    def requests(self, method, part):
        return [e for e in get_json(self.admin + "/log?kind=http")["entries"]
                if e.get("method") == method and part in e.get("path", "")]

    def frames(self, t):
        """The websocket frames of type t the service received, oldest first."""
        return [e for e in get_json(self.admin + "/log?kind=ws")["entries"]
                if e.get("dir") == "in" and e.get("t") == t]

    def until_logged(self, found, what, seconds=20):
        """The non-empty value of found() once the service's log holds it."""
        end = time.monotonic() + seconds
        while True:
            got = found()
            if got or time.monotonic() > end:
                assert got, f"no {what} in the service's log"
                return got
            time.sleep(0.1)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def ics_utc(t):
    return t.strftime("%Y%m%dT%H%M%SZ")


class LinkedTest(WindowSteps, unittest.TestCase):
    # The window groups' own screen checks and screenshots come from WindowSteps.

    @classmethod
    def setUpClass(cls):
        cls._display = Display()
        cls.display = cls._display.__enter__()
        cls.radicale = Radicale()
        for user in ("alice", "bob"):
            status, text = cls.radicale.call("MKCALENDAR", user, f"/{user}/default/")
            assert status == 201, text
        cls.provider = Provider(cls.radicale)
        cls.service = Service(cls.provider.issuer)
        s = cls.s = Session(cls.display, prefix="talvenor-linked-")
        s.unlock_keyring()
        refresh = cls.provider.refresh_token("alice")
        run([SEED_ACCOUNT, os.path.join(s.env["XDG_DATA_HOME"], APP_ID), cls.service.base, cls.provider.issuer,
             cls.service.alice, cls.service.device, COMPANY, "alice@acme.test", "token-alice",
             "--refresh", refresh, "--meet", cls.service.base, "--drive", cls.service.base + "/drive"],
            check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        s.env["SSL_CERT_FILE"] = cls.service.ca
        cls.saved = s.path("home", "saved")
        os.makedirs(cls.saved)
        cls.opened = record_web_links(s)
        cls.wd = WebDriver(s, PROGRAM_UNDER_TEST)
        find(cls.wd, ".rail button.slot:not(.all):not(.dim)", seconds=60)
        cls.wd.execute(WATCH_POLICY)
        root = os.environ.get("TALVENOR_SCREENSHOTS") or os.path.join(
            os.path.dirname(os.path.abspath(PROGRAM_UNDER_TEST)), "screenshots")
        cls.shots = os.path.join(root, "linked")
        shutil.rmtree(cls.shots, ignore_errors=True)
        os.makedirs(cls.shots)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        try:
            cls.wd.quit()
        finally:
            cls.s.close()
            cls.service.close()
            cls.provider.close()
            cls.radicale.close()
            cls._display.__exit__(None, None, None)

    def open_conversation(self, name):
        """Opens the sidebar's conversation whose name holds `name`."""
        item = until(self.wd, """
return [...document.querySelectorAll('nav.list button.item')]
  .find((b) => (b.querySelector('.name')?.textContent || '').includes(args[0]));""", name)
        js_click(self.wd, item)
        until(self.wd, """
const h = document.querySelector('.conversation .title');
return h && h.textContent.includes(args[0]);""", name)

    def save_dialog(self, path):
        """Fills the desktop's own save dialog once it shows: the whole path typed into its name
        field, then Return."""
        env = dict(self.s.env)

        def xdo(*more):
            # The dialog's window can be found before it is mapped, when focusing it fails: again.
            end = time.monotonic() + TIMEOUT
            argv = ["xdotool", "search", "--sync", "--name", "Save File", "windowfocus", "--sync", *more]
            while (r := run(argv, env=env, capture_output=True, timeout=TIMEOUT)).returncode != 0:
                self.assertLess(time.monotonic(), end, r.stderr)
                time.sleep(0.1)

        xdo()
        self.shot("save-dialog")
        xdo("key", "--clearmodifiers", "ctrl+a", "type", "--delay", "20", path)
        run(["xdotool", "key", "--clearmodifiers", "Return"], env=env, check=True, capture_output=True,
            timeout=TIMEOUT)

    def until_file(self, path, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return
            time.sleep(0.1)
        self.fail(f"{path} not saved within {seconds} s")

    def test_01_planner_shows_bob_busy_and_schedules_a_meeting(self):
        wd = self.wd
        # Bob is busy all around the planner's first start, which is near the present.
        now = datetime.now(timezone.utc)
        busy = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:bob-busy\r\n"
                f"DTSTAMP:{ics_utc(now)}\r\nDTSTART:{ics_utc(now - timedelta(hours=2))}\r\n"
                f"DTEND:{ics_utc(now + timedelta(hours=4))}\r\nSUMMARY:Dentist\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
        status, text = self.radicale.call("PUT", "bob", "/bob/default/bob-busy.ics", busy,
                                          {"Content-Type": "text/calendar"})
        self.assertIn(status, (201, 204), text)
        self.open_conversation("Bob")
        # Opening a conversation may still draw its header anew: the button is pressed again
        # until its dialog stays open.
        dialog = until(wd, """
const d = document.querySelector('dialog.modal[open]');
if (d) return d;
const b = document.querySelector(".conversation .tools button[aria-label='Plan a meeting']");
if (b && Date.now() - (window.__pressed || 0) > 1000) { window.__pressed = Date.now(); b.click(); }""")
        try:
            until(wd, """
const rows = [...document.querySelectorAll('dialog.modal[open] .person')];
return rows.find((r) => r.textContent.includes('Bob') && r.querySelector('.state')?.textContent.trim() === 'Busy');""", seconds=60)
        except AssertionError as e:
            shown = wd.execute("return document.querySelector('dialog.modal[open]')?.innerText ?? 'no open dialog';")
            raise AssertionError(f"{e}; the planner shows {shown!r}") from None
        self.shot("planner-bob-busy")
        subject = find(wd, "input[required]", dialog)
        wd.focus(subject)
        wd.type_keys("Linked planning")
        js_click(wd, until(wd, """
return [...document.querySelectorAll('dialog.modal[open] button')].find((b) => b.textContent.trim() === 'Plan meeting' && !b.disabled);"""))
        until(wd, "return !document.querySelector('dialog.modal[open]');")
        until(wd, """
return [...document.querySelectorAll('.timeline article.message')].find((r) => r.textContent.includes('Linked planning'));""", seconds=60)
        self.shot("event-card")
        mine = [e for e in self.radicale.events("alice") if "SUMMARY:Linked planning" in e]
        self.assertEqual(len(mine), 1, self.radicale.events("alice"))
        unfolded = mine[0].replace("\r\n ", "").replace("\n ", "")
        self.assertRegex(unfolded, r"ATTENDEE[^\n]*PARTSTAT=NEEDS-ACTION[^\n]*mailto:bob@acme\.test")
        self.assertRegex(unfolded, r"ATTENDEE[^\n]*PARTSTAT=ACCEPTED[^\n]*mailto:alice@acme\.test")

    def test_02_the_cards_answer_sets_the_partstat(self):
        wd = self.wd
        card = until(wd, """
return [...document.querySelectorAll('.timeline article.message')].find((r) => r.textContent.includes('Linked planning'));""", seconds=60)
        decline = until(wd, """
return [...args[0].querySelectorAll('button')].find((b) => b.textContent.trim() === 'Decline');""", card)
        js_click(wd, decline)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            mine = [e.replace("\r\n ", "") for e in self.radicale.events("alice") if "Linked planning" in e]
            if mine and re.search(r"ATTENDEE[^\n]*PARTSTAT=DECLINED[^\n]*mailto:alice@acme\.test", mine[0]):
                break
            time.sleep(0.2)
        else:
            self.fail(f"Alice's answer not stored: {mine}")
        until(wd, """
const r = [...document.querySelectorAll('.timeline article.message')].find((r) => r.textContent.includes('Linked planning'));
return r && r.textContent.includes('Declined');""")
        self.shot("event-declined")

    def test_03_a_chosen_file_becomes_a_file_row_and_saves_through_the_dialog(self):
        wd = self.wd
        source = self.s.path("home", "notes.txt")
        with open(source, "w") as f:
            f.write("linked window notes\n")
        box = find(wd, ".conversation > .main .composer input[type=file]")
        wd.type(box, source)
        until(wd, """
return [...document.querySelectorAll('.timeline article.message')].find((r) => r.textContent.includes('notes.txt'));""")
        self.assertEqual(len(self.service.requests("POST", "/files")), 1)
        self.shot("file-row")
        download = until(wd, """
const r = [...document.querySelectorAll('.timeline article.message')].filter((r) => r.textContent.includes('notes.txt')).pop();
return r && [...r.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Download');""")
        js_click(wd, download)
        target = os.path.join(self.saved, "notes-saved.txt")
        self.save_dialog(target)
        self.until_file(target)
        with open(target) as f:
            self.assertEqual(f.read(), "linked window notes\n")
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)
        self.assertEqual([e["status"] for e in self.service.requests("POST", "/auth/exchange")], [200])
        self.assertEqual([e for e in os.listdir(self.saved) if e.startswith(".tmp")], [])

    def test_04_a_dripping_download_shows_its_progress(self):
        wd = self.wd
        source = self.s.path("home", "drip.bin")
        with open(source, "wb") as f:
            f.write(bytes(range(256)) * 4096)
        wd.type(find(wd, ".conversation > .main .composer input[type=file]"), source)
        download = until(wd, """
const r = [...document.querySelectorAll('.timeline article.message')].filter((r) => r.textContent.includes('drip.bin')).pop();
return r && [...r.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Download');""")
        # The Drive sends the content over four seconds.
        self.service.settings({"drive": {"drip_ms": 4000}})
        try:
            js_click(wd, download)
            target = os.path.join(self.saved, "drip.bin")
            self.save_dialog(target)
            until(wd, """
const r = [...document.querySelectorAll('.timeline article.message')].filter((r) => r.textContent.includes('drip.bin')).pop();
const bar = r && r.querySelector('[role=progressbar]');
return bar && bar.getAttribute('aria-valuemax') === '1048576' && bar.textContent.includes(' / 1.0 MB');""")
            self.shot("download-progress")
            until(wd, "return !document.querySelector('.timeline [role=progressbar]');")
        finally:
            self.service.settings({"drive": None})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 4096)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)

    def test_05_the_conversation_menus_export_saves_the_document(self):
        wd = self.wd
        item = until(wd, """
return [...document.querySelectorAll('nav.list button.item')].find((b) => (b.querySelector('.name')?.textContent || '').includes('Bob'));""")
        # The menu a right click opens on the row.
        wd.execute("""const r = arguments[0].getBoundingClientRect();
arguments[0].dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.x + 5, clientY: r.y + 5}));""", item)
        export = until(wd, """
return [...document.querySelectorAll('[role=menu] [role=menuitem]')].find((m) => m.textContent.includes('Export conversation'));""")
        js_click(wd, export)
        target = os.path.join(self.saved, "bob.json")
        self.save_dialog(target)
        self.until_file(target)
        until(wd, "return document.body.textContent.includes('Export saved');")
        with open(target) as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "channel": {'), text[:40])
        self.assertIn('"name": "notes.txt"', text)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)

    def test_06_a_call_from_the_direct_conversations_header_rings_bob(self):
        svc = self.service
        dm = [c["id"] for c in get_json(svc.admin + "/workspace")["channels"] if c["kind"] == "dm"
              and sorted(c.get("members") or []) == sorted([svc.alice, svc.bob])]
        self.assertEqual(len(dm), 1)
        # Bob online as a second client, printing the call frames he receives.
        bob = self.s.spawn(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "call_peer.mjs"),
                            svc.base, svc.ca, svc.admin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        try:
            bob_frames = LineReader(bob.stdout)
            bob_frames.wait_for(r'"ready"')
            self.call_from_the_header(dm[0], bob_frames)
        finally:
            bob.stdin.close()
            bob.wait(timeout=TIMEOUT)

    def call_from_the_header(self, dm, bob_frames):
        wd = self.wd
        svc = self.service
        self.open_conversation("Bob")
        tokens_before = len(svc.requests("POST", "/api/meet/token"))
        rings_before = len(svc.frames("call.ring"))
        cards_before = wd.execute("return document.querySelectorAll('.timeline article.message .card.live').length;")
        # The header may be drawn anew while the conversation settles: the button is found and
        # pressed in one step, once.
        until(wd, """
const b = [...document.querySelectorAll('.conversation .tools button')]
  .find((b) => (b.getAttribute('aria-label') || '').startsWith('Start a meeting'));
if (b && !window.__meetPressed) { window.__meetPressed = true; b.click(); }
return window.__meetPressed;""")
        token = svc.until_logged(lambda: svc.requests("POST", "/api/meet/token")[tokens_before:], "meeting token")
        self.assertEqual(len(token), 1)
        self.assertEqual(token[0]["status"], 200)
        # The meeting server took the provider's access token for Alice.
        self.assertEqual(token[0]["auth"], {"scheme": "Bearer", "valid": True, "user": svc.alice})
        self.assertEqual(json.loads(token[0]["body"]), {"issuer": self.provider.issuer})
        answer = json.loads(token[0]["response"])
        self.assertTrue(answer["url"].startswith(svc.base + "/meet/"), answer)
        # The page opens the moderator's link of the token in the desktop's browser.
        self.assertEqual(self.opened.wait_for(re.escape(answer["url"])).strip(), answer["moderatorUrl"])
        ring = svc.until_logged(lambda: svc.frames("call.ring")[rings_before:], "call.ring")
        self.assertEqual(len(ring), 1)
        self.assertEqual(ring[0]["d"]["channel"], {"$uuid": dm})
        self.assertEqual(ring[0]["d"]["url"], answer["url"])
        rung = json.loads(bob_frames.wait_for(r'"call\.ring"'))
        self.assertEqual((rung["d"]["channel"], rung["d"]["url"]), (dm, answer["url"]))
        self.assertEqual(rung["d"]["call_id"], ring[0]["d"]["call_id"]["$uuid"])
        until(wd, """
return document.querySelectorAll('.timeline article.message .card.live').length > args[0];""", cards_before)
        card = until(wd, """
return [...document.querySelectorAll('.timeline article.message .card.live')].pop();""")
        self.assertIn("Started by", wd.text(card))
        self.shot("call-card")


if __name__ == "__main__":
    PROGRAM_UNDER_TEST, SEED_ACCOUNT = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
