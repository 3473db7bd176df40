#!/usr/bin/python3
"""The dialogs and views around the conversation in the real window, driven as a user drives
them: the quick switcher, a channel's details (members, pins, the general channel's limits),
creating, browsing and joining channels, a new direct conversation, forwarding, saving for later,
planned messages, the inbox's inline reply, search with a failing server, an incoming call, the
preferences, and calls started and declined with Bob as a second client. One service (the small
workspace), one program and one window for the whole group; the cases run in order on what the
earlier ones left, and each screen is checked for unnamed controls and for blocked page content.

    dialogs_test.py <program_under_test> <seed_account>
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from desktop_session import TIMEOUT, run
from window_driver import LineReader, WindowSteps, find, get_json, js_click, post_json, until

PROGRAM_UNDER_TEST = None
SEED_ACCOUNT = None
# In an until body: `row` is the last timeline row whose body holds args[0], scrolled to; while
# there is none the timeline is scrolled up a step (only rows near the screen exist).
FIND_ROW = """
const rows = [...document.querySelectorAll('.timeline article.message')]
  .filter((r) => r.querySelector('.body')?.textContent.includes(args[0]));
const row = rows[rows.length - 1];
if (row) row.scrollIntoView({block: 'nearest'});
else {
  const scroller = document.querySelector('.timeline .scroller');
  scroller?.dispatchEvent(new WheelEvent('wheel', {deltaY: -200, bubbles: true}));
  if (scroller) scroller.scrollTop = Math.max(0, scroller.scrollTop - 200);
}
"""
# A channel is shown once its timeline has a row or its start (the small workspace has empty ones).
ANY_ROW = ".timeline article.message, .timeline .start"
ENTER, ESCAPE, CONTROL, ARROW_UP, ARROW_LEFT, ARROW_RIGHT = "\ue007", "\ue00c", "\ue009", "\ue013", "\ue012", "\ue014"


class DialogsTest(WindowSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def notification_daemon(s):
            # The notification daemon owns its name before the program asks for it.
            mock = s.spawn(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            cls.notified = LineReader(mock.stdout)
            run(["gdbus", "wait", "--session", "--timeout", str(TIMEOUT), "org.freedesktop.Notifications"],
                env=s.env, check=True)
        cls.open_window("small", "dialogs", PROGRAM_UNDER_TEST, SEED_ACCOUNT, notification_daemon)

    @classmethod
    def tearDownClass(cls):
        cls.close_window()

    def dialog(self, title):
        """The open modal whose heading is title."""
        return until(self.wd, """
return [...document.querySelectorAll('dialog[open]')].find((d) => d.querySelector('h2')?.textContent.trim() === args[0]);""", title)

    def button(self, text, within=None):
        """The visible button whose text (or name) is text."""
        return until(self.wd, """
return [...(args[1] || document).querySelectorAll('button, [role=menuitem], [role=tab], [role=option]')].find((b) => b.getClientRects().length
  && (b.textContent.trim() === args[0] || b.getAttribute('aria-label') === args[0]));""", text, within)

    def type_into(self, css, text):
        """Types text into the field matching css as the keyboard does. The page may draw the
        field anew (a live update, a channel's late answer) and drop the focus or the keys:
        then the field is emptied and typed into again."""
        wd = self.wd
        end = time.monotonic() + 20
        while True:
            # Focused by its selector in the page, so a field drawn anew is no stale handle.
            until(wd, "const f = document.querySelector(args[0]); f?.focus(); return f && document.activeElement === f;", css)
            wd.type_keys(text)
            try:
                return until(wd, "return document.activeElement?.matches(args[0]) && document.activeElement.value === args[1];",
                             css, text, seconds=3)
            except AssertionError:
                if time.monotonic() > end:
                    raise
                wd.execute("const f = document.querySelector(arguments[0]); if (f) { f.value = '';"
                           " f.dispatchEvent(new Event('input', {bubbles: true})); }", css)

    def test_01_switcher_lists_the_opened_channels_and_opens_one(self):
        wd = self.wd
        for name in ("general", "random", "secret", "general"):
            self.open_channel(name, ANY_ROW)
        wd.press("k", CONTROL)
        box = find(wd, "dialog[open] input[role=combobox]")
        until(wd, "return document.activeElement === args[0];", box)
        labels = until(wd, """
const l = [...document.querySelectorAll('dialog[open] [role=option] .label')].map((e) => e.textContent.trim());
return l.length >= 3 && l;""")
        self.assertTrue({"random", "secret"} <= set(labels), labels)
        self.shot("switcher")
        wd.type_keys("ran")
        until(wd, """
const o = document.querySelector('dialog[open] [role=option]');
return o && o.querySelector('.label').textContent.trim() === 'random' && o.getAttribute('aria-selected') === 'true';""")
        wd.press(ENTER)
        until(wd, "return !document.querySelector('dialog[open]') && document.querySelector('.conversation .title')?.textContent.includes('random');")
        # Reopened and closed by Escape, the focus goes back to where it was.
        opener = self.composer()
        wd.focus(opener)
        wd.press("k", CONTROL)
        until(wd, "return document.activeElement?.matches('dialog[open] input[role=combobox]');")
        wd.press(ESCAPE)
        until(wd, "return !document.querySelector('dialog[open]') && document.activeElement?.matches('.composer textarea');")

    def details(self, tab):
        """The open channel's details panel on tab (opened from the header when closed)."""
        wd = self.wd
        if not wd.execute("return document.querySelector('aside.details');"):
            js_click(wd, self.button("Conversation details"))
        panel = find(wd, "aside.details")
        js_click(wd, self.button(tab, panel))
        until(wd, "return args[0].querySelector('[role=tab][aria-selected=true]')?.textContent.trim() === args[1];", panel, tab)
        return panel

    def member_names(self):
        return self.wd.execute("return [...document.querySelectorAll('aside.details .members li .who > span:first-child')]"
                               ".map((e) => e.textContent.trim());")

    def add_member(self, panel, name):
        """Adds the person called name through the members tab's picker."""
        wd = self.wd
        self.type_into("aside.details .members .picker input", name[:3])
        js_click(wd, until(wd, "return [...document.querySelectorAll('.members [role=option]')].find((o) => o.textContent.includes(args[0]));", name))
        js_click(wd, self.button("Add (1)", panel))
        until(wd, "return [...document.querySelectorAll('aside.details .members li')].some((l) => l.textContent.includes(args[0]));", name)

    def test_02_details_members_and_pins(self):
        wd = self.wd
        svc = self.service
        self.open_channel("random", ANY_ROW)
        panel = self.details("Members")
        until(wd, "return args[0].querySelector('.members li');", panel)
        self.assertIn("Alice Archer (you)", self.member_names())
        self.add_member(panel, "Dave")
        members = rf"/api/v1/channels/{svc.channels['random']}/members"
        svc.wait_for_request("POST", members)
        self.shot("details")
        js_click(wd, self.button("Remove Dave Dunn", panel))
        confirm = self.dialog("Remove Dave Dunn from the channel?")
        js_click(wd, self.button("Remove", confirm))
        until(wd, "return !document.querySelector('dialog[open]') && ![...document.querySelectorAll('aside.details .members li')].some((l) => l.textContent.includes('Dave'));")
        svc.wait_for_request("DELETE", members + "/.*")

        self.open_channel("general")
        panel = self.details("Pinned")
        pin = until(wd, "return [...args[0].querySelectorAll('button.pin')].find((b) => b.textContent.includes('Welcome to Acme!'));", panel)
        js_click(wd, pin)
        until(wd, """
const r = [...document.querySelectorAll('.timeline article.message')].find((r) => r.textContent.includes('Welcome to Acme!'));
return r && (r.classList.contains('highlight') || r.classList.contains('highlighted') || r.matches('[data-highlight]'));""")

    def new_menu(self, item):
        """Chooses item from the sidebar's "New" menu."""
        js_click(self.wd, self.button("New"))
        js_click(self.wd, until(self.wd, """
return [...document.querySelectorAll('[role=menu] [role=menuitem]')].find((m) => m.textContent.trim() === args[0]);""", item))

    def create_channel(self, name):
        """Types name into a new channel dialog and creates it; answers the dialog."""
        wd = self.wd
        self.new_menu("New channel")
        dialog = self.dialog("New channel")
        self.type_into("dialog[open] input", name)
        js_click(wd, self.button("Create channel", dialog))
        return dialog

    def test_03_create_channels_and_the_general_channel_limits(self):
        wd = self.wd
        svc = self.service
        dialog = self.create_channel(" #Sales Team ")
        until(wd, "return !document.querySelector('dialog[open]') && document.querySelector('.conversation .title')?.textContent.includes('sales-team');")
        self.assertIn("sales-team", [c["name"] for c in get_json(svc.admin + "/workspace")["channels"]])

        dialog = self.create_channel("sales-team")
        self.assertEqual(until(wd, """
const e = args[0].querySelector('[id$=-error]'); return e && e.textContent.trim();""", dialog),
                         "A channel with that name already exists.")
        js_click(wd, self.button("Cancel", dialog))
        until(wd, "return !document.querySelector('dialog[open]');")

        self.create_channel("algemeen")
        until(wd, "return !document.querySelector('dialog[open]') && document.querySelector('.conversation .title')?.textContent.includes('algemeen');")
        panel = self.details("About")
        note = until(wd, "return [...args[0].querySelectorAll('p.note')].map((p) => p.textContent.trim()).find((t) => t.startsWith('#algemeen'));", panel)
        self.assertEqual(note, "#algemeen is the channel for everyone in the company: it cannot be archived, left or made private.")
        buttons = wd.execute("return [...arguments[0].querySelectorAll('button')].map((b) => b.textContent.trim());", panel)
        for absent in ("Archive channel", "Leave", "Make private"):
            self.assertNotIn(absent, buttons)
        panel = self.details("Members")
        self.add_member(panel, "Bob")
        self.assertEqual(wd.execute("return arguments[0].querySelectorAll('.members li button[aria-label^=Remove]').length;", panel), 0)

    def test_04_browse_and_join(self):
        wd = self.wd
        self.new_menu("Browse channels")
        dialog = self.dialog("Browse channels")
        wd.focus(find(wd, "input", dialog))
        wd.type_keys("lob")
        row = until(wd, """
const rows = [...args[0].querySelectorAll('ul.browse li')];
return rows.length === 1 && rows[0].querySelector('strong').textContent.trim() === 'lobby' && rows[0];""", dialog)
        js_click(wd, self.button("Join", row))
        until(wd, "return !document.querySelector('dialog[open]') && document.querySelector('.conversation .title')?.textContent.includes('lobby');")
        self.service.wait_for_request("POST", rf"/api/v1/channels/{self.service.channels['lobby']}/join")

    def test_05_new_conversation_with_dave(self):
        wd = self.wd
        self.new_menu("New conversation")
        dialog = self.dialog("New conversation")
        wd.focus(find(wd, ".picker input", dialog))
        wd.type_keys("Dav")
        js_click(wd, until(wd, "return [...args[0].querySelectorAll('[role=option]')].find((o) => o.textContent.includes('Dave'));", dialog))
        js_click(wd, self.button("Start conversation", dialog))
        until(wd, "return !document.querySelector('dialog[open]') && document.querySelector('.conversation .title')?.textContent.includes('Dave Dunn');")

    def row_menu(self, text, label):
        """Clicks the hover tool called label on the last row holding text and waits for the
        menu it opens. The timeline may still scroll to its newest messages after it opened, or
        draw the row anew, which takes the menu away: every two seconds without a menu the row is
        looked for again (scrolling up to it) and its tool clicked."""
        self.wd.execute("window.__menuClick = 0;")
        return until(self.wd, """
const menu = document.querySelector('[role=menu]');
if (menu) return menu;
if (Date.now() - window.__menuClick < 2000) return null;
""" + FIND_ROW + """
if (!row) return null;
// The row builds its tools while the pointer is over it: they are there from the next frame.
row.dispatchEvent(new PointerEvent('pointerenter'));
const tool = row.querySelector(`.tools button[aria-label="${args[1]}"]`);
if (!tool) return null;
window.__menuClick = Date.now();
tool.click();""", text, label)

    def row_seq(self, text):
        """The seq of the last row holding text, read in the page (no handle to go stale)."""
        return int(until(self.wd, FIND_ROW + "return row?.dataset.seq;", text))

    def toast(self, text):
        return until(self.wd, "return [...document.querySelectorAll('.toasts *, [role=status], [role=alert]')].some((t) => t.textContent.trim() === args[0]);", text)

    def sent_bodies(self, channel):
        return [f["d"].get("body") for f in self.service.frames("msg.send")
                if (f["d"].get("channel") or {}).get("$uuid") == channel]

    def test_06_forward_with_a_note(self):
        wd = self.wd
        svc = self.service
        self.open_channel("general")
        seq = self.row_seq("Welcome to Acme!")
        self.row_menu("Welcome to Acme!", "More actions")
        js_click(wd, until(wd, "return [...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Forward');"))
        dialog = self.dialog("Forward message")
        wd.focus(find(wd, "input", dialog))
        wd.type_keys("random")
        js_click(wd, until(wd, "return [...args[0].querySelectorAll('ul.targets button')].find((b) => b.textContent.trim() === 'random');", dialog))
        note = find(wd, "textarea", dialog)
        wd.focus(note)
        wd.type_keys("fyi")
        until(wd, "return args[0].querySelector('textarea')?.value === 'fyi';", dialog)
        js_click(wd, self.button("Forward", dialog))
        self.toast("Message forwarded")
        kind, link = wd.invoke({"cmd": "core_message_link", "payload": {"args": {
            "accountId": self.account(), "channelId": svc.channels["general"], "seq": seq}}})
        self.assertEqual(kind, "ok", link)
        want = f"fyi\n\n> **Forwarded from Alice Archer**\n> Welcome to **Acme**!\n> [View message]({link})"
        end = time.monotonic() + 20
        while want not in self.sent_bodies(svc.channels["random"]) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertIn(want, self.sent_bodies(svc.channels["random"]))

    def account(self):
        kind, accounts = self.wd.invoke({"cmd": "core_accounts", "payload": {}})
        self.assertEqual(kind, "ok", accounts)
        return accounts["accounts"][0]["id"]

    def saved_items(self):
        return self.wd.execute("return [...document.querySelectorAll('.view .item')].map((i) => i.querySelector('.open').textContent.trim());")

    def open_saved(self):
        js_click(self.wd, until(self.wd, "return [...document.querySelectorAll('nav.list button')].find((b) => b.textContent.trim().startsWith('Saved'));"))
        return find(self.wd, ".view .item")

    def test_07_save_for_later_and_the_saved_view(self):
        wd = self.wd
        svc = self.service
        general = svc.channels["general"]
        self.open_channel("general")
        seq = self.row_seq("Build passed")
        self.row_menu("Build passed", "Save for later")
        until(wd, "return document.activeElement?.matches('[role=menu] [role=menuitem]') && document.activeElement.textContent.trim() === 'Save without reminder';")
        wd.press(ARROW_UP)
        until(wd, "return document.activeElement?.textContent.trim() === 'Remind me next week';")
        js_click(wd, until(wd, "return [...document.querySelectorAll('[role=menu] [role=menuitem]')].find((m) => m.textContent.trim().startsWith('Remind me at'));"))
        put = svc.wait_for_request("PUT", rf"/api/v1/saved/{general}/{seq}")[-1]
        self.assertIn("remind", json.dumps(put))

        self.open_saved()
        items = until(wd, """
const l = [...document.querySelectorAll('.view .item .open')].map((i) => i.textContent);
return l.some((t) => t.includes('Build passed')) && l.some((t) => t.includes('Thread about the release')) && l;""")
        self.assertTrue(any("Build passed" in i and "Reminder" in i for i in items), items)
        # The root is no reply: it opens the channel at the message.
        js_click(wd, until(wd, "return [...document.querySelectorAll('.view .item .open')].find((b) => b.textContent.includes('Thread about the release'));"))
        until(wd, """
const r = [...document.querySelectorAll('.timeline article.message.highlighted')];
return r.length === 1 && r[0].textContent.includes('Thread about the release');""")
        self.open_saved()
        until(wd, """
const b = [...document.querySelectorAll('.view .item')].find((i) => i.textContent.includes('Build passed'))
  ?.querySelector("button[aria-label='Remove from saved']");
b?.click();
return !!b;""")
        until(wd, """
const l = [...document.querySelectorAll('.view .item')];
return l.length && !l.some((i) => i.textContent.includes('Build passed'));""")
        svc.wait_for_request("DELETE", rf"/api/v1/saved/{general}/{seq}")

    def wait_for_body(self, channel, body):
        """Waits until the service received a message into channel whose body is body."""
        end = time.monotonic() + 20
        while body not in self.sent_bodies(channel) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertIn(body, self.sent_bodies(channel))

    def test_08_a_planned_message_and_send_now(self):
        wd = self.wd
        random = self.service.channels["random"]
        self.open_channel("random", ANY_ROW)
        self.type_into(".conversation > .main .composer textarea", "planned from the test")
        until(wd, "const b = document.querySelector(args[0]); b?.click(); return !!b;",
              ".conversation > .main .composer button[aria-label='Send later']")
        js_click(wd, until(wd, "return [...document.querySelectorAll('[role=menu] [role=menuitem]')].find((m) => m.textContent.trim().startsWith('In an hour'));"))
        planned = until(wd, "const p = document.querySelector('aside.sidebar button.planned'); return p && p.querySelector('.count')?.textContent.trim() === '1' && p;")
        self.assertNotIn("planned from the test", self.sent_bodies(random))
        js_click(wd, planned)
        item = until(wd, "return [...document.querySelectorAll('.view .item')].find((i) => i.textContent.includes('planned from the test'));")
        self.assertIn("In random", wd.text(item))
        js_click(wd, self.button("Send now", item))
        until(wd, "return [...document.querySelectorAll('.view p')].some((p) => p.textContent.trim() === 'No scheduled messages') && !document.querySelector('aside.sidebar button.planned');")
        self.wait_for_body(random, "planned from the test")

    def test_09_a_mention_heads_the_inbox_and_is_answered_in_place(self):
        wd = self.wd
        svc = self.service
        general = svc.channels["general"]
        post_json(svc.admin + "/messages", {"channel": general, "author": svc.bob,
                                           "body": f"<@{svc.alice}> can you look at the release notes?"})
        until(wd, "const b = document.querySelector('.rail button.slot.all'); b?.click(); return !!b;")
        # Read and answered through the page itself: the list may be drawn anew meanwhile.
        first = until(wd, """
const i = document.querySelector('.view article.item');
return i && i.textContent.includes('release notes') && {kind: i.querySelector('.kind').textContent.trim(), marked: i.classList.contains('mention')};""")
        self.assertEqual(first, {"kind": "Mention", "marked": True})
        wd.execute("window.__replyClick = 0;")
        until(wd, """
const i = document.querySelector('.view article.item');
if (i.querySelector('.composer textarea')) return true;
// The button toggles the composer: pressed again only when two seconds passed without one.
if (Date.now() - window.__replyClick < 2000) return null;
window.__replyClick = Date.now();
[...i.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Reply')?.click();""")
        self.type_into(".view article.item .composer textarea", "on it")
        # Alice's reply becomes the channel's newest message and read, so the list drawn next
        # may no longer hold the item: the status line is caught as it shows.
        wd.execute("""window.__sent = [];
new MutationObserver(() => { for (const s of document.querySelectorAll('.view article.item .sent')) window.__sent.push(s.textContent.trim()); })
  .observe(document.body, {subtree: true, childList: true, characterData: true});""")
        wd.press(ENTER)
        sent = until(wd, "return window.__sent[0];")
        self.assertEqual(sent, "Sent in Acme")
        self.wait_for_body(general, "on it")

    def hits(self):
        return self.wd.execute("return [...document.querySelectorAll('.view ul.hits li .snippet')].map((s) => s.textContent.trim());")

    def test_10_search_here_at_once_and_on_the_server(self):
        wd = self.wd
        svc = self.service
        searches = lambda: len(svc.requests("GET", "/api/v1/search"))  # noqa: E731
        before = searches()
        wd.press("f", CONTROL)
        field = find(wd, ".view input[type=search]")
        wd.focus(field)
        wd.type_keys("release")
        until(wd, "return [...document.querySelectorAll('.view ul.hits .snippet')].some((s) => s.textContent.includes('Thread about the release'));")
        svc.wait_for_request("GET", "/api/v1/search", before)
        until(wd, "return document.querySelector('.view .server')?.textContent.trim() === '';")
        self.shot("search")
        self.assertEqual(searches(), before + 1)
        self.assertEqual([h for h in self.hits() if "Thread about the release" in h], ["Thread about the release"])

        post_json(svc.admin + "/script", {"route": "GET /api/v1/search", "status": 503})
        wd.focus(field)
        wd.type_keys(" notes")
        status = until(wd, "const s = document.querySelector('.view .server')?.textContent.trim(); return s && s !== 'Searching the server…' && s;")
        self.assertEqual(status, "The server cannot be reached: only results from this computer.")
        self.assertTrue(any("release notes" in h for h in self.hits()), self.hits())
        self.assertEqual(searches(), before + 2)

    def alice_session(self):
        sessions = get_json(self.service.admin + "/sessions")
        sessions = sessions.get("sessions", sessions) if isinstance(sessions, dict) else sessions
        return [x for x in sessions if x["user"] == self.service.alice][-1]["id"]

    def test_11_an_incoming_call_is_declined(self):
        wd = self.wd
        svc = self.service
        ring = {"t": "call.ring", "d": {"channel": {"$uuid": svc.channels["random"]},
                                        "call_id": {"$uuid": "000000c1-0000-7000-8000-000000000001"},
                                        "url": "https://meet.example.test/r1", "from": {"$uuid": svc.bob}}}
        # The same ring twice: one card.
        post_json(f"{svc.admin}/sessions/{self.alice_session()}/inject", {"frames": [ring, ring]})
        card = find(wd, "[role=alertdialog]")
        title = until(wd, """
const id = args[0].getAttribute('aria-labelledby'), t = id && document.getElementById(id);
return t && t.textContent.trim();""", card)
        self.assertEqual(title, "Bob Baker is calling")
        self.assertEqual(wd.text(find(wd, ".company", card)), "Acme")
        self.assertEqual(wd.execute("return document.querySelectorAll('[role=alertdialog]').length;"), 1)
        js_click(wd, self.button("Reply instead", card))
        choices = until(wd, "const c = [...args[0].querySelectorAll('.replies button.choice')].map((b) => b.textContent.trim()); return c.length && c;", card)
        self.assertEqual(choices, ["I'll call you back in 5 minutes.", "I'm in a meeting, I'll call you later.",
                                   "Can't talk now. Write me a message?"])
        self.shot("incoming-call")
        js_click(wd, self.button("Decline", card))
        until(wd, "return !document.querySelector('[role=alertdialog]');", seconds=5)
        end = time.monotonic() + 20
        while not svc.frames("call.decline") and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual([f["d"] for f in svc.frames("call.decline")],
                         [{"channel": ring["d"]["channel"], "call_id": ring["d"]["call_id"]}])

    def tray_menu(self):
        """The tray menu's path and labels, read over the session bus."""
        item = ("--dest", "com.morquel.talvenor", "--object-path", "/org/ayatana/NotificationItem/talvenor_tray")
        path = re.search(r"objectpath '([^']+)'", self.s.gdbus(*item, "--method", "org.freedesktop.DBus.Properties.Get",
                                                               "org.kde.StatusNotifierItem", "Menu")).group(1)
        menu = ("--dest", "com.morquel.talvenor", "--object-path", path)
        layout = self.s.gdbus(*menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        return menu, layout, re.findall(r"'label': <'([^']*)'>", layout)

    def tray_labels_become(self, want):
        # gdbus prints what is not ASCII as "?" in the session's plain locale: the first label
        # ("öffnen") is left out.
        end = time.monotonic() + 20
        while self.tray_menu()[2][1:] != want and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(self.tray_menu()[2][1:], want)

    def choose(self, select, value):
        self.wd.execute("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                        select, value)

    def prefs_tab(self, dialog, name):
        js_click(self.wd, self.button(name, dialog))
        until(self.wd, "return args[0].querySelector('[role=tab][aria-selected=true]')?.textContent.trim() === args[1];", dialog, name)

    def test_12_preferences_from_the_tray(self):
        wd = self.wd
        svc = self.service
        menu, layout, _ = self.tray_menu()
        item = re.search(r"\((\d+), \{[^}]*'label': <'Preferences'>", layout).group(1)
        self.s.gdbus(*menu, "--method", "com.canonical.dbusmenu.Event", item, "clicked", "<0>", "0")
        dialog = self.dialog("Preferences")
        tab = until(wd, "return args[0].querySelector('[role=tab][aria-selected=true]');", dialog)
        self.assertEqual(wd.text(tab), "Appearance")
        wd.focus(tab)
        wd.press(ARROW_RIGHT)
        until(wd, "return document.activeElement?.matches('[role=tab][aria-selected=true]') && document.activeElement.textContent.trim() === 'Notifications';")
        wd.press(ARROW_LEFT)
        until(wd, "return document.activeElement?.matches('[role=tab][aria-selected=true]') && document.activeElement.textContent.trim() === 'Appearance';")

        js_click(wd, until(wd, "return [...args[0].querySelectorAll('label')].find((l) => l.textContent.trim() === 'Dark')?.querySelector('input');", dialog))
        until(wd, "return document.documentElement.dataset.theme === 'dark';")
        self.shot("preferences")
        self.choose(find(wd, "select", dialog), "de")
        until(wd, "return [...document.querySelectorAll('dialog[open] h2')].some((h) => h.textContent.trim() === 'Einstellungen');")
        self.tray_labels_become(["Einstellungen", "Nach Updates suchen", "Beenden"])
        self.choose(find(wd, "dialog[open] select"), "en")
        dialog = self.dialog("Preferences")
        self.tray_labels_become(["Preferences", "Check for updates", "Quit"])

        self.prefs_tab(dialog, "Notifications")
        js_click(wd, self.button("Send a test notification", dialog))
        # Bob's mention has reached the daemon before: the test's own notification is the one named so.
        line = self.notified.wait_for(r"Notify .*Send a test notification")
        self.assertIn('"morquel Talvenor: Send a test notification" "Send a test notification: '
                      'Notifications from Talvenor work on this computer."', line)
        until(wd, "return [...args[0].querySelectorAll('[role=status]')].some((p) => p.textContent.trim() === 'Test notification sent');", dialog)
        before = len(svc.requests("PUT", "/api/v1/me/dnd"))
        dnd = until(wd, "return [...args[0].querySelectorAll('select')].find((s) => [...s.options].some((o) => o.value === 'hour'));", dialog)
        self.choose(dnd, "hour")
        svc.wait_for_request("PUT", "/api/v1/me/dnd", before)
        until(wd, "return args[0].value === '';", dnd)

        self.prefs_tab(dialog, "Devices")
        laptop = until(wd, "return [...args[0].querySelectorAll('li')].find((l) => l.textContent.includes('alice-laptop'));", dialog)
        self.assertIn("This device", wd.text(laptop))
        js_click(wd, self.button("Close preferences", dialog))
        until(wd, "return !document.querySelector('dialog[open]');")

    def bob(self):
        """Bob's client (started on first use, ended with the group): a reader of the call
        frames he receives, and his input for the rings he sends."""
        if not hasattr(type(self), "_bob"):
            svc = self.service
            proc = self.s.spawn(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "call_peer.mjs"),
                                 svc.base, svc.ca, svc.admin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
            frames = LineReader(proc.stdout)
            frames.wait_for(r'"ready"')
            type(self)._bob = (proc, frames)
        return type(self)._bob

    # A call started from the direct conversation's header is in the linked group, whose Alice
    # holds the identity provider's token that buys a meeting token; the seeded one here does not.

    def test_14_bob_rings_in_the_group_and_alice_declines_with_a_reply(self):
        wd = self.wd
        svc = self.service
        proc, frames = self.bob()
        group = [c["id"] for c in get_json(svc.admin + "/workspace")["channels"] if c["kind"] == "group"][0]
        call = "000000c1-0000-7000-8000-000000000002"
        proc.stdin.write(f"ring {group} {call} https://meet.example.test/r2\n".encode())
        proc.stdin.flush()
        card = find(wd, "[role=alertdialog]")
        self.assertEqual(wd.text(find(wd, "strong", card)), "Bob Baker is calling")
        js_click(wd, self.button("Reply instead", card))
        js_click(wd, self.button("I'm in a meeting, I'll call you later.", card))
        until(wd, "return !document.querySelector('[role=alertdialog]');", seconds=5)
        declined = json.loads(frames.wait_for(r'"call\.decline"'))
        self.assertEqual(declined["d"], {"channel": group, "call_id": call, "user": svc.alice,
                                         "reply": "I'm in a meeting, I'll call you later."})
        self.shot("after-call")



    def test_15_a_title_without_a_break_keeps_its_dialog(self):
        wd = self.wd
        name = "quarterly_planning_for_the_northern_region_teams"
        self.create_channel(name)
        until(wd, "return !document.querySelector('dialog[open]') && document.querySelector('.conversation .title')?.textContent.includes(args[0]);", name)
        panel = self.details("About")
        js_click(wd, self.button("Leave", panel))
        # A frame wider than the dialog reads as one that cannot show its content, which the page
        # closes with an error: the title breaks inside the name instead.
        dialog = self.dialog(f"Leave #{name}?")
        time.sleep(0.5)
        self.assertTrue(wd.execute("return arguments[0].open;", dialog))
        js_click(wd, self.button("Cancel", dialog))
        until(wd, "return !document.querySelector('dialog[open]');")


if __name__ == "__main__":
    PROGRAM_UNDER_TEST, SEED_ACCOUNT = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
