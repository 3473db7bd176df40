#!/usr/bin/python3
"""The self-updater in the real program, against the reference service's release area: the
program runs from a copy in the test's folder, its page driven through WebKitWebDriver, and
every manifest and package is signed by the minisign tool with a release key made here (and a
wrong one). The package is a small program that writes its process id and arguments.

    update_test.py <program_under_test> <update_package> [case ...]
"""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import TIMEOUT, descendants, run  # noqa: E402
import gui_test  # noqa: E402
from gui_test import ProgramTestCase, WebDriver  # noqa: E402
from window_driver import LineReader  # noqa: E402

PROGRAM_UNDER_TEST = None
PACKAGE = None
ROOT = gui_test.ROOT


def post_json(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=TIMEOUT) as resp:
        resp.read()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Area:
    """The release area the service serves, with the keys that sign into it."""

    def __init__(self, session):
        self.s = session
        self.dir = session.path("updates")
        os.makedirs(os.path.join(self.dir, "linux", "releases"))
        for name in ("release", "wrong"):
            run(["minisign", "-G", "-W", "-p", self.key(name, "pub"), "-s", self.key(name, "key")],
                check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        service = session.spawn(["node", os.path.join(ROOT, "service", "src", "main.js"), "--seed", "none",
                                 "--updates-dir", self.dir], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = json.loads(service.stdout.readline())
        self.base_url, self.ca, self.admin_url = ready["base_url"], ready["ca"], ready["admin_url"]
        self.releases = self.base_url + "/talvenor/updates/linux/releases/"

    def key(self, name, kind):
        return self.s.path(f"{name}.{kind}")

    def public_key(self):
        with open(self.key("release", "pub"), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def path(self, *parts):
        return os.path.join(self.dir, "linux", *parts)

    def sign(self, file, key="release"):
        run(["minisign", "-S", "-s", self.key(key, "key"), "-m", file, "-x", file + ".minisig",
             "-t", "file:" + os.path.basename(file)],
            check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        with open(file + ".minisig", "rb") as f:
            return f.read()

    def put_package(self, name, data, key="release"):
        """Writes a release file; the base64 of its signature file."""
        path = self.path("releases", name)
        with open(path, "wb") as f:
            f.write(data)
        return base64.b64encode(self.sign(path, key)).decode()

    def put_manifest(self, version, url, signature, notes=None, key="release", edit=None):
        manifest = {"version": version, "notes": notes, "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": {"linux-" + os.uname().machine: {"url": url, "signature": signature}}}
        path = self.path("latest.json")
        with open(path, "w") as f:
            json.dump(manifest, f)
        self.sign(path, key)
        if edit:
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(edit(text))

    def hold(self, name):
        post_json(self.admin_url + "/script", {"route": "GET /talvenor/updates/linux/latest.json", "hold": name})

    def release(self, name):
        post_json(self.admin_url + "/release/" + name, {})


class UpdaterTest(ProgramTestCase):
    def test_a_key_that_is_not_a_minisign_public_key_fails_setup(self):
        s = self.session()
        s.env["TALVENOR_TEST_UPDATE_KEY"] = base64.b64encode(b"untrusted comment: x\nRWQ=\n").decode()
        r = run([PROGRAM_UNDER_TEST], env=s.env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Failed to setup app: the updater's public key: ", r.stderr)
        self.assertNotIn("window built", r.stderr)

    def test_a_check_the_worker_reaches_only_at_quit_ends_with_the_program(self):
        # The tray's "check for updates" has the page ask for a check; the hooks' worker reaches
        # it only once the shell has gone (the program's test hook holds it till then), as a
        # worker still busy at quit would. The program still ends as a quit does.
        s = self.session()
        env = dict(s.env, TALVENOR_TEST_HOLD_UPDATE_CHECK="1")
        proc = s.spawn([PROGRAM_UNDER_TEST], env=env, stderr=subprocess.PIPE,
                       stdout=subprocess.DEVNULL)
        log = LineReader(proc.stderr)
        # The page is up and the start-up check over (nothing listens at the update origin), so
        # the page is free to ask.
        log.wait_for(r"usable list painted")
        log.wait_for(r"update status state=error")
        s.activate("check-update")
        log.wait_for(r"^update check held$")
        s.activate("quit")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0, "\n".join(log.rest()))

    def test_check_offer_refusals_and_install(self):
        s = self.session()
        area = Area(s)
        with open(PACKAGE, "rb") as f:
            package = f.read()
        good_sig = area.put_package("p1", package)
        area.put_manifest("0.1.12", area.releases + "p1", good_sig, notes="n")

        app_dir = s.path("app")
        os.makedirs(app_dir)
        program = os.path.join(app_dir, "morquel-talvenor")
        shutil.copy2(PROGRAM_UNDER_TEST, program)
        ran = s.path("package-ran")
        s.env.update({"SSL_CERT_FILE": area.ca, "TALVENOR_TEST_SERVICE": area.base_url,
                      "TALVENOR_TEST_UPDATE_ORIGIN": area.base_url,
                      "TALVENOR_TEST_UPDATE_KEY": area.public_key(),
                      "TALVENOR_TEST_UPDATE_LARGEST": str(len(package)),
                      "TALVENOR_TEST_PACKAGE_OUT": ran})
        # The program's log goes where the driver's output goes.
        log_path = s.path("program.log")
        log_file = open(log_path, "wb")
        self.addCleanup(log_file.close)
        spawn = s.spawn
        s.spawn = lambda argv, **kw: spawn(argv, **{**kw, "stderr": log_file}) \
            if argv[0] == "WebKitWebDriver" else spawn(argv, **kw)
        wd = WebDriver(s, program)

        def quit_driver():
            try:
                wd.quit()
            except Exception:  # the session ends with the program the update replaced
                wd.proc.terminate()
        self.addCleanup(quit_driver)

        def invoke(cmd):
            return wd.invoke({"cmd": cmd, "payload": {}})

        def status():
            kind, value = invoke("shell_update_status")
            self.assertEqual(kind, "ok")
            return value

        def log_count(message):
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return len(re.findall(r"^WARN morquel_talvenor_desktop::updater::enabled: " + message,
                                      f.read(), re.M))

        # The start-up check runs against the same area: its end first.
        deadline = time.monotonic() + TIMEOUT
        while status()["state"] in ("idle", "checking"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        self.assertEqual(status(), {"state": "available", "currentVersion": "0.1.11",
                                    "version": "0.1.12", "notes": "n"})
        pids = [p for p in descendants(wd.proc.pid) if os.path.realpath(f"/proc/{p}/exe") == program]
        self.assertEqual(len(pids), 1)
        pid = pids[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode().split("\0")[:-1]
        with open(f"/proc/{pid}/environ", "rb") as f:
            environment = f.read().decode().split("\0")[:-1]
        wd.execute("""window.__updates = [];
window.addEventListener('talvenor:event', (e) => {
  if (e.detail.event === 'shell:update') window.__updates.push(e.detail.payload);
});""")

        def heard():
            return [(u["state"], u["version"], u["notes"]) for u in wd.execute(
                "const u = window.__updates; window.__updates = []; return u;")]

        ok, answer = invoke("shell_check_update")
        self.assertEqual((ok, answer["state"], answer["version"], answer["notes"]),
                         ("ok", "available", "0.1.12", "n"))
        self.assertEqual(heard(), [("checking", None, None), ("available", "0.1.12", "n")])

        # An older version is offered too.
        area.put_manifest("0.1.10", area.releases + "p1", good_sig)
        self.assertEqual(invoke("shell_check_update")[1]["version"], "0.1.10")
        self.assertEqual(heard(), [("checking", None, None), ("available", "0.1.10", None)])

        # Two checks at once, the manifest held by the service: one runs, the other answers the
        # status as it is, without an event; an installation meanwhile is refused.
        area.hold("m")
        wd.execute("""window.__answers = [];
for (let i = 0; i < 2; i++)
  window.webkit.messageHandlers.talvenor.postMessage({cmd: 'shell_check_update', payload: {}})
    .then((v) => window.__answers.push(v), (e) => window.__answers.push(e.message));""")
        wd.wait_until("return window.__answers.length === 1;")
        self.assertEqual(wd.execute("return window.__answers[0].state;"), "checking")
        self.assertEqual(invoke("shell_install_update"), ("error", '"Update already in progress"'))
        area.release("m")
        answers = wd.wait_until("return window.__answers.length === 2 && window.__answers;")
        self.assertEqual((answers[1]["state"], answers[1]["version"]), ("available", "0.1.10"))
        self.assertEqual(heard(), [("checking", None, None), ("available", "0.1.10", None)])

        before = sha256(program)

        def refused(cmd, answer, event_state, warning):
            warned = log_count(warning) if warning else 0
            self.assertEqual(invoke(cmd), ("error", json.dumps(answer)))
            self.assertEqual(heard()[-1][0], event_state)
            self.assertEqual(status()["state"], "error")
            if warning:
                self.assertEqual(log_count(warning), warned + 1)
            self.assertEqual(sha256(program), before)
            os.kill(pid, 0)  # still running

        area.put_manifest("0.1.12", area.releases + "p1", good_sig, notes="n",
                          edit=lambda t: t.replace('"n"', '"m"'))
        refused("shell_check_update", "Update check failed", "error", "update check failed")
        area.put_manifest("0.1.12", area.releases + "p1", good_sig, key="wrong")
        refused("shell_check_update", "Update check failed", "error", "update check failed")
        area.put_manifest("0.1.12", area.base_url + "/talvenor/updates/linux/p1", good_sig)
        refused("shell_check_update", "Update URL outside Talvenor release namespace", "error", None)
        # The earlier candidate (0.1.10 at p1) stays; its package one byte too large, then one
        # whose signature fails, are refused and the candidate kept.
        area.put_package("p1", package + b"\0")
        refused("shell_install_update", "Update installation failed", "error", "update installation failed")
        area.put_package("p1", package[:-1] + bytes([package[-1] ^ 1]))
        refused("shell_install_update", "Update installation failed", "error", "update installation failed")
        self.assertEqual([f for f in os.listdir(app_dir)], ["morquel-talvenor"])  # no leftovers

        # Served right, the candidate installs without a new check: the same process runs the
        # package with the program's arguments and the environment it was started with (what
        # the program set for its own web process is chosen anew, not handed on as the user's),
        # and with none of the program's descriptors beyond the standard three.
        area.put_package("p1", package)
        wd.execute("window.webkit.messageHandlers.talvenor.postMessage({cmd: 'shell_install_update', payload: {}});")
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(ran):  # the package renames it into place whole
            self.assertLess(time.monotonic(), deadline, "the package did not run")
            time.sleep(0.1)
        with open(ran) as f:
            lines = f.read().splitlines()
        self.assertEqual(int(lines[0]), pid)
        self.assertEqual(lines[1:], args)
        with open(ran + ".env", "rb") as f:
            self.assertEqual(sorted(f.read().decode().split("\0")[:-1]), sorted(environment))
        # Nothing the program held is handed on: its connections and files close with it.
        with open(ran + ".fds") as f:
            handed = [line for line in f.read().splitlines() if int(line.split(" ", 1)[0]) > 2]
        self.assertEqual(handed, [])
        self.assertEqual(sha256(program), hashlib.sha256(package).hexdigest())
        self.assertEqual(os.stat(program).st_mode & 0o777, 0o755)
        self.assertEqual(sorted(os.listdir(app_dir)), ["morquel-talvenor"])


if __name__ == "__main__":
    PROGRAM_UNDER_TEST, PACKAGE = sys.argv[1], sys.argv[2]
    gui_test.PROGRAM = gui_test.PROGRAM_UNDER_TEST = PROGRAM_UNDER_TEST
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
