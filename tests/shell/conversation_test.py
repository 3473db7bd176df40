#!/usr/bin/python3
"""The conversation screens in the real window, driven as a user drives them: the sidebar, a
channel's timeline and its paging, sending (pending, sent, refused and retried), editing,
reactions, mentions, a thread, other people's messages and typing, links, and the sidebar's
keyboard menu. One service (the large workspace), one program and one window for the whole
group; the cases run in order on what the earlier ones left, and each screen is checked for
unnamed controls and for blocked page content.

    conversation_test.py <program_under_test> <seed_account>
"""

import json
import sys
import time
import unittest

from window_driver import WindowSteps, find, get_json, hover, js_click, post_json, until

PROGRAM_UNDER_TEST = None
SEED_ACCOUNT = None
ENTER, TAB, ESCAPE, SHIFT, ARROW_UP, F10 = "\ue007", "\ue004", "\ue00c", "\ue008", "\ue013", "\ue03a"


class ConversationTest(WindowSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.open_window("large", "conversation", PROGRAM_UNDER_TEST, SEED_ACCOUNT)

    @classmethod
    def tearDownClass(cls):
        cls.close_window()

    def to_bottom(self):
        until(self.wd, """
const s = document.querySelector('.timeline .scroller');
s.dispatchEvent(new WheelEvent('wheel', {deltaY: 300, bubbles: true}));
s.scrollTop = s.scrollHeight;
return s.scrollHeight - s.scrollTop - s.clientHeight < 2;""")

    def test_01_sidebar_sections_and_few_rows(self):
        wd = self.wd
        kind, accounts = wd.invoke({"cmd": "core_accounts", "payload": {}})
        self.assertEqual(kind, "ok", accounts)
        kind, sidebar = wd.invoke({"cmd": "core_sidebar", "payload": {"args": {"accountId": accounts["accounts"][0]["id"]}}})
        self.assertEqual(kind, "ok", sidebar)
        channels = {i["channelId"] for sec in sidebar["sections"] if sec["kind"] not in ("saved", "unread")
                    for i in sec["items"]}
        self.assertGreaterEqual(len(channels), 199)
        self.sidebar_item("general")
        headings = wd.execute("return [...document.querySelectorAll('nav.list .heading')].map((h) => h.textContent.trim());")
        self.assertGreaterEqual(len(headings), 2, headings)
        rows = wd.execute("return document.querySelectorAll('nav.list button.item').length;")
        self.assertLess(rows, 60)
        # Bob's status comes from the service as it was set: the emoji itself. It may come after
        # his row, with the sidebar read again on the next frame, so the row is looked for anew.
        self.sidebar_item("Bob Baker")
        emoji = until(wd, """
const bob = [...document.querySelectorAll('nav.list button.item')]
  .find((b) => b.querySelector('.name')?.textContent.trim() === 'Bob Baker');
return bob?.querySelector('.emoji')?.textContent;""")
        self.assertEqual(emoji, "🚆")
        self.shot("sidebar")

    def test_02_general_shows_the_seeded_messages(self):
        wd = self.wd
        self.open_channel("general")
        self.row("Build passed")
        self.shot("general")
        # Only rows near the screen exist: what each row shows is read on the way up.
        rows = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
const scroller = document.querySelector('.timeline .scroller');
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const seen = new Map();
const all = (r, css) => [...r.querySelectorAll(css)].map((e) => e.textContent.trim());
(async () => {
  for (let i = 0; i < 200; i++) {
    for (const r of scroller.querySelectorAll('article.message[data-seq]')) {
      seen.set(Number(r.dataset.seq), {seq: Number(r.dataset.seq), text: r.querySelector('.body').textContent.trim(),
        author: r.querySelector('.author')?.textContent.trim() ?? null, chips: all(r, '.chip:not(.add) .count'),
        pinned: !!r.querySelector('.pinned'), replies: all(r, '.thread .replies'), edited: all(r, '.edited'),
        deleted: all(r, '.deleted'), cards: r.querySelectorAll('.card, .preview, .rich-card').length});
    }
    if (scroller.querySelector('.start')) break;
    scroller.dispatchEvent(new WheelEvent('wheel', {deltaY: -300, bubbles: true}));
    scroller.scrollTop = Math.max(0, scroller.scrollTop - 300);
    await frame(); await frame();
  }
  done([...seen.values()]);
})();"""})
        seqs = [r["seq"] for r in rows]
        by_text = {r["text"].split("\n")[0]: r for r in sorted(rows, key=lambda r: r["seq"])}

        def first(part):
            found = [r for r in sorted(rows, key=lambda r: r["seq"]) if part in r["text"]]
            self.assertTrue(found, f"no row with {part!r} in {sorted(by_text)}")
            return found[0]

        self.assertGreater(len(seqs), 6)
        hello = first("Welcome to")
        self.assertEqual(hello["chips"], ["2"])
        self.assertTrue(hello["pinned"])
        self.assertTrue(any("2" in t for t in first("Thread about the release")["replies"]))
        self.assertEqual(first("typo")["edited"], ["edited"])
        self.assertIn(["This message was deleted."], [r["deleted"] for r in rows])
        self.assertEqual(first("Build passed")["author"], "CI Bot")
        self.assertEqual(first("Attachments of every kind")["cards"], 6)
        self.to_bottom()

    def test_03_scrolling_up_loads_history_without_a_jump(self):
        wd = self.wd
        # The channel opens on its newest page already stored: an opening whose page is still
        # fetched is opened again once it is in, at its end, which is no paging. (The window may
        # still say it is loading while the channel's older events are caught up.)
        kind, accounts = wd.invoke({"cmd": "core_accounts", "payload": {}})
        self.assertEqual(kind, "ok", accounts)
        account = accounts["accounts"][0]["id"]
        kind, sidebar = wd.invoke({"cmd": "core_sidebar", "payload": {"args": {"accountId": account}}})
        self.assertEqual(kind, "ok", sidebar)
        channel = next(i["channelId"] for sec in sidebar["sections"] for i in sec["items"] if i["label"] == "bench-8")
        deadline = time.monotonic() + 30
        while True:
            kind, page = wd.invoke({"cmd": "core_messages", "payload": {"args": {
                "accountId": account, "channelId": channel, "anchor": {"type": "latest"}, "limit": 80}}})
            self.assertEqual(kind, "ok", page)
            if len(page["messages"]) == 80:
                break
            self.assertLess(time.monotonic(), deadline, {k: v for k, v in page.items() if k != "messages"} | {"count": len(page["messages"])})
            time.sleep(0.2)
        self.open_channel("bench-8")
        self.row("Message 500 in bench-8")
        # Scrolled up as a fast wheel scrolls it, a stretch every other frame, and held still while
        # an older page is asked for. The page's calls for older pages are watched and each answer
        # is handed over when the test says: in a frame of its own, right after a short scroll
        # whose event has not come yet, as a page lands on a loaded machine. In the next frame the
        # row at the top of the screen must be where that scroll put it; held still, it may never
        # move at all.
        result = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
const ipc = window.webkit.messageHandlers.talvenor, post = ipc.postMessage;
const ready = [];
let asked = 0, fetching = false, answered = 0;
ipc.postMessage = (m) => {
  const p = post.call(ipc, m);
  if (!(m && m.cmd === 'core_messages' && m.payload?.args?.anchor?.type === 'before')) return p;
  asked++;
  return new Promise((resolve, reject) => p.then(
    (w) => ready.push(() => { asked--; fetching = !!(w && w.loading); if (w && w.messages && w.messages.length) answered++; resolve(w); }),
    (e) => ready.push(() => { asked--; fetching = false; reject(e); })));
};
let scroller = document.querySelector('.timeline .scroller'), replaced = 0, gone = 0;
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const rows = () => [...scroller.querySelectorAll('article.message[data-seq]')];
const least = () => Math.min(...rows().map((r) => Number(r.dataset.seq)));
const up = (px) => {
  scroller.dispatchEvent(new WheelEvent('wheel', {deltaY: -px, bubbles: true}));
  scroller.scrollTop = Math.max(0, scroller.scrollTop - px);
};
// The first row whose top is on screen, with that top.
const snapshot = () => {
  const box = scroller.getBoundingClientRect();
  const r = rows().find((r) => r.getBoundingClientRect().top >= box.top);
  return r && r.getBoundingClientRect().top < box.bottom ? {seq: r.dataset.seq, top: r.getBoundingClientRect().top} : null;
};
const moved = (snap) => {
  const again = scroller.querySelector(`article.message[data-seq="${snap.seq}"]`);
  return again ? Math.round(Math.abs(again.getBoundingClientRect().top - snap.top) * 10) / 10 : -1;
};
const landed = [], still = [];
let snap = null, scrolled = false, landings = 0, seen = 0;
const end = Date.now() + 60000;
const finish = (extra) => { ipc.postMessage = post; done({landed, still, landings, replaced, gone, ...extra}); };
(async () => {
  try {
    while (Date.now() < end) {
      await frame();
      const current = document.querySelector('.timeline .scroller');
      if (current !== scroller) { if (current) { replaced++; scroller = current; } else gone++; snap = null; continue; }
      const landing = answered > seen;
      seen = answered;
      if (landing) landings++;
      if (snap) (landing ? landed : still).push(moved(snap));
      snap = null;
      const start = scroller.querySelector('.start');
      if (start && least() === 1)
        return finish({start: start.textContent.trim(), least: 1, rows: scroller.querySelectorAll('article.message').length});
      if (ready.length) {
        up(100);
        snap = snapshot();
        ready.shift()();
      } else if (scrolled || asked > 0 || fetching) {
        // The frame after a stretch (its rows laid out) and every frame while a page is due.
        scrolled = false;
        snap = snapshot();
      } else {
        scrolled = true;
        up(600);
      }
    }
    finish({start: null, least: least(), top: scroller.scrollTop, height: scroller.scrollHeight});
  } catch (e) { finish({start: null, error: String(e)}); }
})();"""})
        self.assertEqual(result["start"], "This is the start of #bench-8.", result)
        self.assertEqual(result["least"], 1, result)
        # 420 older messages, in pages of at most 160, each measured in the frame it landed.
        self.assertGreaterEqual(len(result["landed"]), 3, result)
        self.assertEqual(len(result["landed"]), result["landings"], result)
        self.assertTrue(all(0 <= m <= 1 for m in result["landed"] + result["still"]), result)
        self.assertLess(result["rows"], 80, result)
        self.assertEqual(result["replaced"], 0, "the timeline was built anew while paging")

    def test_04_send_pending_sent_refused_and_retried(self):
        wd = self.wd
        self.open_channel("general")
        post_json(self.service.admin + "/script", {"route": "ws:msg.send", "delay_ms": 1500})
        self.send("hello from the test")
        pending = until(wd, """
const r = [...document.querySelectorAll('.timeline article.message.pending')].find((r) => r.textContent.includes('hello from the test'));
if (!r) return null;
// With the pointer over it a sent row builds its tools by the next frame; a pending one never.
if (!r.__hovered) { r.__hovered = true; r.dispatchEvent(new PointerEvent('pointerenter')); return null; }
return {busy: r.getAttribute('aria-busy'), tools: !!r.querySelector('.tools')};""")
        self.assertEqual(pending, {"busy": "true", "tools": False})
        sent = until(wd, """
const r = [...document.querySelectorAll('.timeline article.message[data-seq]')].find((r) => r.textContent.includes('hello from the test'));
return r && !r.classList.contains('pending') && r.dataset.seq;""")
        self.assertGreater(int(sent), 0)

        post_json(self.service.admin + "/script", {"route": "ws:msg.send",
                                                   "error": {"code": "VALIDATION_ERROR", "message": "refused"}})
        self.send("refused once")
        failed = until(wd, """
const r = [...document.querySelectorAll('.timeline article.message')].find((r) => r.textContent.includes('refused once'));
return r && r.querySelector('.failed');""")
        self.assertIn("Not sent", wd.text(failed))
        retry = wd.execute("return [...arguments[0].querySelectorAll('button')].find((b) => b.textContent.trim() === 'Try again');", failed)
        js_click(wd, retry)
        until(wd, """
const r = [...document.querySelectorAll('.timeline article.message[data-seq]')].find((r) => r.textContent.includes('refused once'));
return r && !r.querySelector('.failed') && !r.classList.contains('pending');""")

    def test_05_arrow_up_edits_the_last_own_message(self):
        wd = self.wd
        box = self.composer()
        wd.focus(box)
        wd.press(ARROW_UP)
        editor = find(wd, ".timeline textarea.editor")
        wd.execute("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input', {bubbles: true}));", editor)
        wd.type(editor, "edited from the test")
        wd.press(ENTER)
        row = self.row("edited from the test")
        self.assertEqual(wd.text(find(wd, ".edited", row)), "edited")
        self.assertTrue(self.service.frames("msg.edit"))

    def test_06_react_through_the_picker_and_take_it_back(self):
        wd = self.wd
        row = self.row("edited from the test")
        hover(wd, row)
        js_click(wd, find(wd, ".tools button[aria-label='Add reaction']", row))
        # The picker moves the focus into its search once it is drawn; it may draw that
        # input anew meanwhile, so the keys go to whatever holds the focus.
        until(wd, "return document.activeElement?.matches('.picker input');")
        wd.type_keys("thumbs")
        until(wd, "return document.activeElement?.matches('.picker input') && document.activeElement.value === 'thumbs';")
        wd.press(ENTER)
        chip = until(wd, """
return [...arguments[0].querySelectorAll('.chip:not(.add)')].find((c) => c.textContent.includes('👍'));""".replace(
            "arguments[0]", "args[0]"), row)
        self.assertEqual(wd.execute("return [arguments[0].querySelector('.count').textContent.trim(), arguments[0].getAttribute('aria-pressed')];", chip),
                         ["1", "true"])
        self.assertTrue(self.service.frames("reaction.add"))
        wd.click(chip)
        until(wd, "return ![...args[0].querySelectorAll('.chip:not(.add)')].some((c) => c.textContent.includes('👍'));", row)

    def test_07_mention_completion_sends_the_user_token(self):
        wd = self.wd
        box = self.composer()
        wd.focus(box)
        wd.type(box, "@bo")
        # The list answers each typed character; Tab waits for the answer that names Bob.
        until(wd, "return [...document.querySelectorAll('.composer [role=listbox] [role=option]')]"
                  ".some((o) => o.textContent.includes('Bob'));")
        wd.press(TAB)
        until(wd, "return !args[0].value.startsWith('@bo') || args[0].value.length > 3;", box)
        wd.press(ENTER)
        token = f"<@{self.service.bob}>"
        until(wd, "return args[0].value === '';", box)
        # The send leaves through the core's queue, so the service may see it a moment later.
        end = time.monotonic() + 20
        while True:
            sent = [json.dumps(f["d"]) for f in self.service.frames("msg.send")]
            if any(token in s for s in sent) or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertTrue(any(token in s for s in sent), sent[-2:])

    def test_08_thread_panel_reply(self):
        wd = self.wd
        root = self.row("Thread about the release")
        root_seq = int(wd.execute("return arguments[0].dataset.seq;", root))
        hover(wd, root)
        js_click(wd, find(wd, ".tools button[aria-label='Reply in thread']", root))
        panel = find(wd, "aside.thread")
        self.row("Second reply", "aside.thread")
        self.row("First reply", "aside.thread")
        before = len(self.service.frames("msg.send"))
        self.send("a reply from the test", "aside.thread")
        self.row("a reply from the test", "aside.thread")
        until(wd, "return args[0].querySelector('.thread .replies')?.textContent.includes('3');", root)
        frames = self.service.frames("msg.send")[before:]
        self.assertTrue(any(str(root_seq) in json.dumps(f["d"]) and "a reply from the test" in json.dumps(f["d"])
                            for f in frames), frames)
        self.assertIsNotNone(panel)
        self.shot("thread")

    def test_09_bobs_message_and_typing_arrive_live(self):
        wd = self.wd
        self.to_bottom()
        body = "Bob <writes> **live** & plain"
        post_json(self.service.admin + "/messages", {"channel": self.service.channels["general"],
                                                    "author": self.service.bob, "body": body})
        last = until(wd, """
const rows = [...document.querySelectorAll('.timeline article.message')];
const r = rows[rows.length - 1];
return r && r.textContent.includes('Bob <writes>') && r;""")
        self.assertIn("Bob <writes>", wd.text(last))
        post_json(self.service.admin + "/events", {"op": "typing", "channel": self.service.channels["general"],
                                                  "user": self.service.bob})
        typing = until(wd, "const t = document.querySelector('.conversation .typing'); return t && t.textContent.trim();")
        self.assertEqual(typing, "Bob Baker is typing…")

    def test_10_a_link_opens_in_the_desktop_browser(self):
        wd = self.wd
        page = wd.execute("return location.href;")
        post_json(self.service.admin + "/messages", {"channel": self.service.channels["general"],
                                                    "author": self.service.bob, "body": "see https://example.test/x"})
        link = until(wd, "return [...document.querySelectorAll('.timeline article.message a')].find((a) => a.textContent.includes('example.test/x'));")
        wd.click(link)
        self.assertEqual(self.opened.wait_for(r"^https://example\.test/x"), "https://example.test/x")
        self.assertEqual(wd.execute("return location.href;"), page)
        # The web view's painting and heap choices are the program's own, not the browser's.
        with open(self.s.path("opened.env")) as f:
            names = f.read().split("\n")
        for name in ("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "JSC_aggressiveHeapThresholdInMB"):
            self.assertNotIn(name, names)

    def test_11_keyboard_menu_on_a_sidebar_item(self):
        wd = self.wd
        item = self.sidebar_item("random")
        wd.execute("""window.__keys = [];
for (const t of ['keydown', 'contextmenu']) addEventListener(t, (e) => window.__keys.push(t + ' ' + (e.key || '') + ' ' + (e.target.className || e.target.tagName)), true);
for (const t of ['blur', 'resize']) addEventListener(t, () => window.__keys.push(t));
addEventListener('scroll', (e) => window.__keys.push('scroll ' + (e.target.className || e.target.nodeName)), true);
new MutationObserver((ms) => { for (const m of ms) for (const n of [...m.addedNodes, ...m.removedNodes]) if (n.nodeType === 1 && (n.matches('.layer, [role=alert], .toast') || n.querySelector?.('[role=menu]'))) window.__keys.push((m.addedNodes[0] === n ? '+' : '-') + n.className + ' ' + n.textContent.slice(0, 60)); }).observe(document.body, {childList: true, subtree: true});""")
        wd.focus(item)
        self.assertEqual(wd.active(), item)
        # Focusing may scroll the list to the row, and its scroll event comes in the next frame: a
        # menu open by then closes with it, since the row it was opened over moved.
        wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"""})
        wd.press(F10, SHIFT)
        try:
            until(wd, "const m = document.querySelector('[role=menu]'); return m && m.contains(document.activeElement);", seconds=15)
        except AssertionError as e:
            raise AssertionError(f"{e}; events {wd.execute('return window.__keys;')}; "
                                 f"focus {wd.execute('return document.activeElement.outerHTML.slice(0, 120);')}") from None
        self.shot("sidebar-menu")
        wd.press(ESCAPE)
        # A live sidebar update may draw the row anew: the focus is on the row of that name.
        until(wd, """
const a = document.activeElement;
return a?.matches('nav.list button.item') && a.querySelector('.name')?.textContent.trim() === args[0];""", "random")

    def http_log(self, method, path_part):
        """The REST requests the service received whose path holds path_part, oldest first."""
        return [e for e in get_json(self.service.admin + "/log?kind=http")["entries"]
                if e.get("method") == method and path_part in e.get("path", "")]

    def await_request(self, method, path_part, since=0):
        """The first such request after the `since` earlier ones, waiting for the core to send it."""
        end = time.monotonic() + 20
        while True:
            found = self.http_log(method, path_part)[since:]
            if found or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertTrue(found, f"no {method} {path_part} reached the service")
        return found[0]

    def test_12_a_slash_command_shows_the_apps_private_answer(self):
        wd = self.wd
        self.open_channel("general")
        general = self.service.channels["general"]
        before = len(self.http_log("POST", f"/channels/{general}/commands"))
        # Whatever an earlier step left in the composer goes first: the text must be the command.
        box = self.composer()
        wd.execute("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input', {bubbles: true}));", box)
        wd.focus(box)
        until(wd, "const b = document.activeElement; return b?.matches('.conversation > .main .composer textarea') && b.value === '';")
        wd.type_keys("/deploy prod")
        until(wd, "const b = document.activeElement; return b?.matches('.composer textarea') && b.value === '/deploy prod';")
        wd.press(ENTER)
        sent = self.await_request("POST", f"/channels/{general}/commands", before)
        self.assertEqual(json.loads(sent["body"]), {"command": "/deploy", "text": "prod"})
        answer = until(wd, """
const a = document.querySelector('.conversation .answer');
return a && a.textContent.includes('CI Bot ran /deploy prod') && a;""")
        self.assertIn("/deploy · Only visible to you", wd.text(answer))
        # Private: nothing was posted into the channel.
        self.assertFalse(wd.execute("""
return [...document.querySelectorAll('.timeline article.message')].some((r) => r.textContent.includes('ran /deploy prod'));"""))
        self.shot("command-answer")
        js_click(wd, find(wd, "button.link", answer))
        until(wd, "return !document.querySelector('.conversation .answer');")

    def test_13_pressing_a_cards_button_reaches_the_service(self):
        wd = self.wd
        self.open_channel("general")
        row = self.row("Attachments of every kind")
        seq = wd.execute("return arguments[0].dataset.seq;", row)
        general = self.service.channels["general"]
        before = len(self.http_log("POST", "/actions"))
        approve = until(wd, """
return [...args[0].querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve' && !b.disabled);""", row)
        js_click(wd, approve)
        sent = self.await_request("POST", "/actions", before)
        self.assertEqual(sent["path"], f"/api/v1/channels/{general}/messages/{seq}/actions")
        self.assertEqual(json.loads(sent["body"]), {"action_id": "approve", "block_id": "approve", "value": "v2.1"})
        self.assertEqual(sent["status"], 204)

    def open_apps_preferences(self):
        wd = self.wd
        js_click(wd, find(wd, ".rail button[aria-label='Preferences']"))
        tab = until(wd, "return [...document.querySelectorAll('dialog [role=tab]')].find((t) => t.textContent.trim() === 'Apps');")
        js_click(wd, tab)
        # Loaded: the list is drawn, with the seeded app in it.
        return until(wd, """
const s = document.querySelector('dialog section.apps');
return s && s.getAttribute('aria-busy') !== 'true' && s.textContent.includes('CI Bot') && s;""")

    def test_14_a_new_apps_token_is_shown_until_the_dialog_closes(self):
        wd = self.wd
        section = self.open_apps_preferences()
        before = len(self.http_log("POST", "/bots"))
        field = until(wd, """
const f = [...args[0].querySelectorAll('form')].find((f) => f.textContent.includes('Create app'));
return f && f.querySelector('input');""", section)
        wd.focus(field)
        until(wd, "return document.activeElement === args[0];", field)
        wd.type_keys("Release notes")
        until(wd, """
const f = [...document.querySelectorAll('dialog section.apps form')].find((f) => f.textContent.includes('Create app'));
return f && f.querySelector('input').value === 'Release notes';""")
        wd.press(ENTER)
        created = json.loads(self.await_request("POST", "/bots", before)["response"])
        token, secret = created["key"], created["signing_secret"]
        self.assertTrue(token and secret, created)
        shown = until(wd, """
const once = document.querySelector('dialog section.apps .once');
return once && [...once.querySelectorAll('input')].map((i) => i.value).filter((v) => v === args[0] || v === args[1]).length === 2
  && once.textContent.includes('Release notes was created');""", token, secret)
        self.assertTrue(shown)
        # Still there once the list has been drawn again with the new app.
        until(wd, """
const s = document.querySelector('dialog section.apps');
return s.getAttribute('aria-busy') !== 'true' && [...s.querySelectorAll('.list strong')].some((n) => n.textContent === 'Release notes')
  && [...s.querySelectorAll('.once input')].some((i) => i.value === args[0]);""", token)
        self.shot("app-created")

        js_click(wd, find(wd, "dialog button[aria-label='Close preferences']"))
        until(wd, "return !document.querySelector('dialog section.apps');")
        self.open_apps_preferences()
        until(wd, """
return [...document.querySelectorAll('dialog section.apps .list strong')].some((n) => n.textContent === 'Release notes');""")
        self.assertFalse(wd.execute("""
const html = document.body.innerHTML;
return !!document.querySelector('dialog section.apps .once') || html.includes(arguments[0]) || html.includes(arguments[1])
  || [...document.querySelectorAll('input, textarea')].some((i) => i.value === arguments[0] || i.value === arguments[1]);""",
                                    token, secret))
        js_click(wd, find(wd, "dialog button[aria-label='Close preferences']"))
        until(wd, "return !document.querySelector('dialog section.apps');")


if __name__ == "__main__":
    PROGRAM_UNDER_TEST, SEED_ACCOUNT = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
