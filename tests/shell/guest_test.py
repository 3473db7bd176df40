#!/usr/bin/python3
"""A person outside the company signs in as a guest in the real window, from the link in the
invitation mail to an online guest account: Carol (an admin of the small workspace) invites
guest1@partner.test to "partners", the desktop hands the link to the running program through a
second launch, the invitation dialog takes the address and the mailed code, and the page opens
the project. The program starts without accounts; one service, one program and one window for the
whole group, the cases in order on what the earlier ones left.

    guest_test.py <program_under_test>
"""

import base64
import json
import os
import shutil
import ssl
import sys
import time
import unittest
import urllib.parse
import urllib.request
import uuid

from desktop_session import APP_ID, TIMEOUT, Display, Session, run
from window_driver import WATCH_POLICY, Service, WebDriver, WindowSteps, find, get_json, js_click, until

PROGRAM_UNDER_TEST = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUEST = "guest1@partner.test"


def english(key):
    """The page's English text of a dotted key."""
    with open(os.path.join(ROOT, "webui", "src", "lib", "i18n", "tables", "en.json")) as f:
        node = json.load(f)
    for part in key.split("."):
        node = node[part]
    return node


def as_object(value):
    """An IPC answer that is JSON text or already an object."""
    return json.loads(value) if isinstance(value, str) else value


class GuestTest(WindowSteps, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls._display = Display()
        cls.display = cls._display.__enter__()
        cls.service = Service("small")
        s = cls.s = Session(cls.display, prefix="talvenor-guest-")
        s.unlock_keyring()
        s.env["SSL_CERT_FILE"] = cls.service.ca
        cls.wd = WebDriver(s, PROGRAM_UNDER_TEST)
        # No account yet: the window shows the sign-in card.
        find(cls.wd, ".welcome .card", seconds=60)
        cls.wd.execute(WATCH_POLICY)
        root = os.environ.get("TALVENOR_SCREENSHOTS") or os.path.join(
            os.path.dirname(os.path.abspath(PROGRAM_UNDER_TEST)), "screenshots")
        cls.shots = os.path.join(root, "guest")
        shutil.rmtree(cls.shots, ignore_errors=True)
        os.makedirs(cls.shots)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.close_window()

    def invoke(self, cmd, payload):
        kind, value = self.wd.invoke({"cmd": cmd, "payload": payload})
        self.assertEqual(kind, "ok", value)
        return as_object(value)

    def mails(self):
        return get_json(self.service.admin + "/mail?to=" + urllib.parse.quote(GUEST))["mails"]

    def poll(self, look, what, seconds=20):
        """look() again and again until it gives a truthy value, which is returned; the core and
        the service do some of their work a moment after the page has moved on."""
        end = time.monotonic() + seconds
        while True:
            found = look()
            if found:
                return found
            if time.monotonic() > end:
                self.fail(f"not within {seconds} s: {what}")
            time.sleep(0.1)

    def mail_with(self, key):
        """The newest mail to the guest holding `key`, once there is one."""
        return self.poll(lambda: [m for m in self.mails() if m.get(key)], f"a mail with {key} to {GUEST}")[-1]

    def dialog_field(self, name):
        return find(self.wd, f"dialog[open] input[name={name}]")

    def submit(self):
        js_click(self.wd, until(self.wd, """
const b = document.querySelector('dialog[open] form button[type=submit]');
return b && !b.disabled && b;"""))

    def invite(self):
        """Carol, an admin, invites the guest to "partners" through the service's REST interface."""
        body = {"email": GUEST, "display_name": "Guest One",
                "grants": [{"channel_id": self.service.channels["partners"], "expires_at": None,
                            "full_history": False}]}
        req = urllib.request.Request(self.service.base + "/api/v1/guests/invitations",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer token-carol",
                                              "x-talvenor-guest-support": "1"})
        ctx = ssl.create_default_context(cafile=self.service.ca)
        with urllib.request.urlopen(req, timeout=TIMEOUT, context=ctx) as resp:
            return resp.status

    def test_01_the_outer_link_opens_the_invitation_dialog_with_its_link(self):
        self.assertEqual(self.invoke("core_accounts", {})["accounts"], [])
        self.assertIn(self.invite(), (200, 201))
        inner = self.mail_with("link")["link"]
        outer = f"{APP_ID}:/guest#link=" + urllib.parse.quote(inner, safe="")
        second = run([PROGRAM_UNDER_TEST, outer], env=self.s.env, capture_output=True, text=True,
                     timeout=TIMEOUT)
        self.assertEqual(second.returncode, 0, second.stderr)
        # The panel opens in login mode: the link field holds the mailed link, the address is asked.
        until(self.wd, "return document.querySelector('dialog[open] input[name=link]')?.value === args[0];", inner)
        self.dialog_field("email")
        self.shot("invitation")

    def test_02_the_address_asks_for_a_code(self):
        wd = self.wd
        wd.focus(self.dialog_field("email"))
        wd.type_keys(GUEST)
        until(wd, "return document.querySelector('dialog[open] input[name=email]')?.value === args[0];", GUEST)
        self.submit()
        until(wd, """
const f = document.querySelector('dialog[open] .feedback');
return f && f.getAttribute('role') === 'status' && f.textContent.trim() === args[0];""", english("guests.codeSent"))
        self.dialog_field("code")
        self.shot("code-sent")

    def test_03_the_mailed_code_signs_in_and_opens_the_project(self):
        wd = self.wd
        mail = self.mail_with("code")
        wd.focus(self.dialog_field("code"))
        wd.type_keys(mail["code"])
        until(wd, "return document.querySelector('dialog[open] input[name=code]')?.value === args[0];", mail["code"])
        self.submit()
        until(wd, "return !document.querySelector('dialog[open]');", seconds=40)
        until(wd, """
const h = document.querySelector('.conversation .title');
return h && h.textContent.includes('partners');""", seconds=40)
        self.shot("partners")

    def test_04_the_guest_account_is_online_and_the_invitation_is_taken(self):
        wd = self.wd
        self.poll(lambda: [(a["email"], a["guest"], a["connection"]) for a in self.invoke("core_accounts", {})["accounts"]]
                  == [(GUEST, True, "online")], "the guest account online, alone in the list")
        # The service welcomed the guest user of the address, whose role is guest.
        users = [u for u in get_json(self.service.admin + "/workspace")["users"] if u["email"] == GUEST]
        self.assertEqual([u["role"] for u in users], ["guest"])
        user = uuid.UUID(users[0]["id"]).bytes
        self.poll(lambda: [e for e in get_json(self.service.admin + "/log")["entries"]
                           if e.get("kind") == "ws" and e.get("dir") == "out" and e.get("t") == "welcome"
                           and user in base64.b64decode(e["bytes"])], "the guest's welcome in the service's log")
        # The invitation was handed out once.
        context = self.invoke("core_guest_ui_context", {"consumeInvitation": True})
        self.assertNotIn("invitation", context)
        self.assertEqual([(a["email"], a["guest"]) for a in context["accounts"]], [(GUEST, True)])
        self.assertIsNone(context["pending_login"])
        self.shot("guest-online")


if __name__ == "__main__":
    PROGRAM_UNDER_TEST = sys.argv[1]
    del sys.argv[1:2]
    unittest.main(verbosity=2)
