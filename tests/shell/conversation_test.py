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
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

from desktop_session import APP_ID, TIMEOUT, Display, Session, run, spawn
from window_driver import WebDriver, png_is_blank, record_web_links

PROGRAM_UNDER_TEST = None
SEED_ACCOUNT = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMPANY = "000000c0-0000-7000-8000-000000000001"
ENTER, TAB, ESCAPE, SHIFT, ARROW_UP, F10 = "\ue007", "\ue004", "\ue00c", "\ue008", "\ue013", "\ue03a"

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
    """The reference service with the large workspace: the small one plus bench-8 to bench-199."""

    def __init__(self):
        self.proc = spawn(["node", os.path.join(ROOT, "service", "src", "main.js"), "--seed", "large"],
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

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def js_click(wd, element):
    # Hover tools are shown by hover or focus; a script click reaches them as a keyboard does.
    wd.execute("arguments[0].click();", element)


def until(wd, body, *args, seconds=20):
    """body (over `args`) each frame until it gives a truthy value, which is returned; fails
    after `seconds`, so one missing element costs one case, not the group's time."""
    v = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": list(args), "script": f"""
const args = Array.from(arguments).slice(0, -1), done = arguments[arguments.length - 1];
const end = Date.now() + {seconds * 1000};
const test = () => {{ {body} }};
const check = () => {{ const v = test(); if (v) done(v); else if (Date.now() > end) done(null); else requestAnimationFrame(check); }};
check();"""})
    if not v:
        raise AssertionError(f"not within {seconds} s: {body.strip()} {args}")
    return v


def find(wd, css, within=None, seconds=20):
    return until(wd, "return (args[1] || document).querySelector(args[0]);", css, within, seconds=seconds)


class ConversationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._display = Display()
        cls.display = cls._display.__enter__()
        cls.service = Service()
        s = cls.s = Session(cls.display, prefix="talvenor-conv-")
        s.unlock_keyring()
        run([SEED_ACCOUNT, os.path.join(s.env["XDG_DATA_HOME"], APP_ID), cls.service.base,
             "http://127.0.0.1:9", cls.service.alice, cls.service.device, COMPANY, "alice@acme.test",
             "token-alice"], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        s.env["SSL_CERT_FILE"] = cls.service.ca
        cls.opened = record_web_links(s)
        cls.wd = WebDriver(s, PROGRAM_UNDER_TEST)
        find(cls.wd, ".rail button.slot:not(.all):not(.dim)", seconds=60)
        cls.wd.execute(WATCH_POLICY)
        root = os.environ.get("TALVENOR_SCREENSHOTS") or os.path.join(
            os.path.dirname(os.path.abspath(PROGRAM_UNDER_TEST)), "screenshots")
        cls.shots = os.path.join(root, "conversation")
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

    def open_channel(self, name):
        js_click(self.wd, self.sidebar_item(name))
        return until(self.wd, """
const h = document.querySelector('.conversation .title');
return h && h.textContent.includes(args[0]) && document.querySelector('.timeline article.message');""", name)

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

    def to_bottom(self):
        until(self.wd, """
const s = document.querySelector('.timeline .scroller');
s.dispatchEvent(new WheelEvent('wheel', {deltaY: 300, bubbles: true}));
s.scrollTop = s.scrollHeight;
return s.scrollHeight - s.scrollTop - s.clientHeight < 2;""")

    def composer(self, within=".conversation > .main"):
        return find(self.wd, f"{within} .composer textarea")

    def send(self, text, within=".conversation > .main"):
        box = self.composer(within)
        self.wd.focus(box)
        self.wd.type(box, text)
        self.wd.press(ENTER)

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
        # Bob's status comes from the service as it was set: the emoji itself.
        bob = self.sidebar_item("Bob Baker")
        self.assertEqual(wd.execute("return arguments[0].querySelector('.emoji')?.textContent;", bob), "🚆")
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
        self.open_channel("bench-8")
        self.row("Message 500 in bench-8")
        # Scrolled up as a fast wheel scrolls it, a stretch each frame (a loaded machine draws few
        # frames, and each page that lands puts a page's height back above); in the frame a page lands,
        # the row at the top of the screen the frame before must be where it was.
        moves = wd.request("POST", f"/session/{wd.sid}/execute/async", {"args": [], "script": """
const done = arguments[arguments.length - 1];
let scroller = document.querySelector('.timeline .scroller'), replaced = 0, gone = 0;
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const rows = () => [...scroller.querySelectorAll('article.message[data-seq]')];
const least = () => Math.min(...rows().map((r) => Number(r.dataset.seq)));
const snapshot = () => {
  const edge = scroller.getBoundingClientRect().top;
  const r = rows().find((r) => r.getBoundingClientRect().top >= edge);
  return r ? {seq: r.dataset.seq, top: r.getBoundingClientRect().top} : null;
};
const moves = [];
const end = Date.now() + 40000;
(async () => {
  try {
  for (let f = 0; Date.now() < end; f++) {
    scroller.dispatchEvent(new WheelEvent('wheel', {deltaY: -600, bubbles: true}));
    scroller.scrollTop = Math.max(0, scroller.scrollTop - 600);
    const snap = snapshot(), height = scroller.scrollHeight;
    await frame();
    const current = document.querySelector('.timeline .scroller');
    if (current !== scroller) { if (current) { replaced++; scroller = current; } else gone++; continue; }
    // A page landed above: the rows grew by far more than a row's re-measure.
    if (snap && scroller.scrollHeight > height + 200) {
      const again = scroller.querySelector(`article.message[data-seq="${snap.seq}"]`);
      moves.push(again ? Math.round(Math.abs(again.getBoundingClientRect().top - snap.top) * 10) / 10 : -1);
    }
    const start = scroller.querySelector('.start');
    if (start && least() === 1)
      return done({moves, replaced, gone, start: start.textContent.trim(), least: 1, rows: scroller.querySelectorAll('article.message').length});
  }
  done({moves, replaced, gone, start: null, least: least(), top: scroller.scrollTop, height: scroller.scrollHeight});
  } catch (e) { done({moves, replaced, gone, start: null, error: String(e)}); }
})();"""})
        self.assertEqual(moves["start"], "This is the start of #bench-8.", moves)
        self.assertEqual(moves["least"], 1, moves)
        self.assertGreaterEqual(len(moves["moves"]), 5, moves)
        self.assertTrue(all(0 <= m <= 1 for m in moves["moves"]), moves)
        self.assertLess(moves["rows"], 80, moves)
        self.assertEqual(moves["replaced"], 0, "the timeline was built anew while paging")

    def test_04_send_pending_sent_refused_and_retried(self):
        wd = self.wd
        self.open_channel("general")
        post_json(self.service.admin + "/script", {"route": "ws:msg.send", "delay_ms": 1500})
        self.send("hello from the test")
        pending = until(wd, """
const r = [...document.querySelectorAll('.timeline article.message.pending')].find((r) => r.textContent.includes('hello from the test'));
return r && {busy: r.getAttribute('aria-busy'), tools: !!r.querySelector('.tools')};""")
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


if __name__ == "__main__":
    PROGRAM_UNDER_TEST, SEED_ACCOUNT = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
