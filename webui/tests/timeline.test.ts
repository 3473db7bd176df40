// The timeline with heights fed by hand: following the end, holding the reading position,
// marking read only when the page is seen, and its start, divider and jump pill.

import { createRawSnippet, flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import ThreadPanel from '../src/app/conversation/ThreadPanel.svelte';
import Timeline from '../src/app/conversation/Timeline.svelte';
import * as A from '../src/lib/adapters';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { timelineItems } from '../src/lib/timeline';
import { Sizes, countingRow, show, unmountAll } from './screens.svelte';

const DAY = new Date('2026-12-16T09:00:00').getTime();

function messages(from: number, to: number): A.Message[] {
  const out: A.Message[] = [];
  for (let i = from; i <= to; i++) {
    out.push({ ...A.message({ key: `m${i}`, seq: i, channelId: 'c', createdAt: new Date(DAY + i * 1000).toISOString(), delivery: 'sent', grouped: true }) });
  }
  return out;
}

const row = createRawSnippet((m: () => A.Message) => ({ render: () => `<div class="row">${m().id}</div>` }));

let sizes: Sizes;
let frames: FrameRequestCallback[];
beforeAll(() => i18n.set('en'));
beforeEach(() => {
  sizes = new Sizes();
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  unmountAll();
  sizes.stop();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function timeline(extra: Record<string, unknown> = {}) {
  const calls = { older: 0, newer: 0, bottom: 0, latest: 0 };
  const shown = show(Timeline, {
    messages: messages(1, 50),
    hasBefore: true,
    hasAfter: false,
    now: DAY,
    start: 'This is the start of #general.',
    label: 'general',
    dividerSeq: null as number | null,
    focusSeq: null as number | null,
    row,
    onolder: () => calls.older++,
    onnewer: () => calls.newer++,
    onbottom: () => calls.bottom++,
    onlatest: () => calls.latest++,
    ...extra,
  });
  const scroller = shown.target.querySelector('[role=log]') as HTMLElement;
  sizes.report(scroller, 300);
  flushSync();
  // The opening settles: the rows around the screen are built.
  vi.runOnlyPendingTimers();
  flushSync();
  const scrollTo = (y: number, byUser: boolean) => {
    if (byUser) scroller.dispatchEvent(new Event('wheel', { bubbles: true }));
    scroller.scrollTop = y;
    scroller.dispatchEvent(new Event('scroll'));
    flushSync();
  };
  return { ...shown, scroller, calls, scrollTo };
}

// 50 messages of 28 px under one day separator of 40 px.
const TOTAL = 40 + 50 * 28;

describe('Timeline', () => {
  it('sticks to the end, and only a scroll by the user unsticks it', () => {
    const { scroller, props, scrollTo } = timeline();
    expect(scroller.scrollTop).toBe(TOTAL - 300);
    scrollTo(500, false);
    props.messages = messages(1, 51);
    flushSync();
    expect(scroller.scrollTop).toBe(TOTAL + 28 - 300);

    scrollTo(500, true);
    props.messages = messages(1, 52);
    flushSync();
    expect(scroller.scrollTop).toBe(500);

    scrollTo(TOTAL + 56 - 300 - 7, true);
    props.messages = messages(1, 53);
    flushSync();
    expect(scroller.scrollTop).toBe(TOTAL + 84 - 300);
  });

  it('keeps the row being read in place when rows above it grow, laid out once for all the rows reported together', async () => {
    const { scroller, target, scrollTo } = timeline();
    scrollTo(500, true);
    const item = (k: string) => target.querySelector(`.item[data-key="${k}"]`)!;
    const readTop = () => Number(/translateY\((\d+(?:\.\d+)?)px\)/.exec((item('m18') as HTMLElement).style.transform)?.[1]) - scroller.scrollTop;
    const before = readTop();
    const writes = vi.spyOn(scroller, 'scrollTop', 'set');
    sizes.report(item('m3'), 228);
    sizes.report(item('m4'), 128);
    expect(scroller.scrollTop).toBe(500);
    // The observer's reports of a frame are in once its callback returns, before that frame paints.
    await Promise.resolve();
    flushSync();
    expect(scroller.scrollTop).toBe(500 + 200 + 100);
    expect(readTop()).toBe(before);
    expect(writes).toHaveBeenCalledOnce();
    expect(frames).toHaveLength(0);
  });

  it('holds the top message in place as older messages arrive above it and their rows are measured', async () => {
    const { scroller, target, props, scrollTo } = timeline({ messages: messages(101, 150) });
    const item = (k: string) => target.querySelector(`.item[data-key="${k}"]`) as HTMLElement;
    const readTop = (k: string) => Number(/translateY\((-?\d+(?:\.\d+)?)px\)/.exec(item(k).style.transform)?.[1]) - scroller.scrollTop;
    // At the very top the day separator is the first row; the same day's older page redraws it above them.
    scrollTo(0, true);
    const before = readTop('m101');
    props.messages = messages(51, 150);
    flushSync();
    expect(readTop('m101')).toBe(before);
    // A scroll event between a measurement and the pass that lays it out reads the offsets shown.
    sizes.report(item('m98'), 78);
    sizes.report(item('m97'), 128);
    scrollTo(scroller.scrollTop, false);
    await Promise.resolve();
    flushSync();
    expect(readTop('m101')).toBe(before);
    // The reader scrolls in the frame the next page lands, before the scroll's event: the rows stay
    // where that scroll put them.
    scroller.dispatchEvent(new Event('wheel', { bubbles: true }));
    scroller.scrollTop -= 100;
    const scrolled = readTop('m101');
    props.messages = messages(1, 150);
    flushSync();
    expect([readTop('m101'), scrolled]).toEqual([before + 100, before + 100]);
  });

  it('leaves the rows shown as they are while the reader scrolls and while older messages arrive above them', () => {
    const reads = { n: 0 };
    const { target, props, scrollTo } = timeline({ messages: messages(101, 150), row: countingRow(reads) });
    const rows = () => [...target.querySelectorAll('.row')];
    scrollTo(500, true);
    const before = rows();
    const read = reads.n;
    expect(before.length).toBeGreaterThan(10);
    // A few pixels on: no row comes into the margin or leaves it.
    scrollTo(505, true);
    expect(rows()).toEqual(before);
    expect(reads.n).toBe(read);
    // A page lands above: the reader's rows stay, and the new ones lie beyond the margin.
    // The same message objects as shown (read back through the props), as the state keeps them.
    props.messages = [...messages(51, 100), ...(props.messages as A.Message[])];
    flushSync();
    expect(rows()).toEqual(before);
    expect(reads.n).toBe(read);
  });

  it('leaves the end for where the reader scrolled when a page lands before that scroll\'s event', () => {
    const { scroller, target, props } = timeline({ messages: messages(101, 150) });
    expect(scroller.scrollTop).toBe(TOTAL - 300);
    const readTop = (k: string) => Number(/translateY\((-?\d+(?:\.\d+)?)px\)/.exec((target.querySelector(`.item[data-key="${k}"]`) as HTMLElement).style.transform)?.[1]) - scroller.scrollTop;
    scroller.dispatchEvent(new Event('wheel', { bubbles: true }));
    scroller.scrollTop = TOTAL - 450;
    // m135, the first message whose top is on screen: below the day separator and 34 rows.
    expect(readTop('m135')).toBe(2);
    props.messages = messages(51, 150);
    flushSync();
    expect([scroller.scrollTop, readTop('m135')]).toEqual([TOTAL - 450 + 50 * 28, 2]);
  });

  it('marks read at the end only while the page is visible and focused', () => {
    vi.mocked(document.hasFocus).mockReturnValue(false);
    const { calls, scrollTo } = timeline();
    scrollTo(TOTAL - 300, true);
    expect(calls.bottom).toBe(0);
    vi.mocked(document.hasFocus).mockReturnValue(true);
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    window.dispatchEvent(new Event('focus'));
    expect(calls.bottom).toBe(0);
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    expect(calls.bottom).toBe(1);
  });

  it('marks nothing read when a window opens at a message above its end', () => {
    const { calls, props, scroller } = timeline();
    const before = calls.bottom;
    // A link to message 110 of another conversation: its window ends 40 messages further down.
    props.messages = messages(101, 150);
    props.focusSeq = 110;
    flushSync();
    expect(scroller.scrollTop).toBeLessThan(TOTAL - 600);
    expect(calls.bottom).toBe(before);
  });

  it('brings a message asked for into view once, and leaves the reader where they scroll after', () => {
    const { props, scroller, scrollTo, target } = timeline();
    props.messages = messages(101, 150);
    props.focusSeq = 140;
    flushSync();
    const top = () => [...target.querySelectorAll('.item')].find((e) => (e as HTMLElement).style.transform === `translateY(${scroller.scrollTop}px)`)?.getAttribute('data-key');
    scrollTo(40 + 10 * 28, true);
    expect(top()).toBe('m111');
    // An older page arrives above while the reader is away from the message they were taken to.
    props.messages = [...messages(51, 100), ...props.messages];
    flushSync();
    expect(top()).toBe('m111');
    // The same message asked for again: its conversation is read anew, and it is brought back.
    props.messages = messages(101, 150);
    flushSync();
    expect(scroller.scrollTop).toBe(40 + 39 * 28 - 100);
  });

  it('scrolls to a message asked for in the window already shown', () => {
    const { props, scroller } = timeline();
    expect(scroller.scrollTop).toBe(TOTAL - 300);
    props.focusSeq = 31;
    flushSync();
    expect(scroller.scrollTop).toBe(40 + 30 * 28 - 100);
  });

  it('draws each day once when a message of an earlier day comes last, as a send that failed yesterday does', () => {
    const yesterday = (key: string, seq: number | null, extra: Record<string, unknown> = {}) =>
      A.message({ key, seq, channelId: 'c', createdAt: new Date(DAY - 86400000 + (seq ?? 99) * 1000).toISOString(), delivery: 'sent', ...extra });
    const list = [yesterday('y1', 1), ...messages(2, 3), yesterday('failed', null, { delivery: 'failed' })];
    const { target } = timeline({ messages: list, hasBefore: false });
    const keys = [...target.querySelectorAll('.item')].map((e) => e.getAttribute('data-key'));
    expect(keys.filter((k) => k?.startsWith('day-')).length).toBe(2);
    expect(keys.filter((k) => !k?.startsWith('day-'))).toEqual(['start', 'y1', 'm2', 'm3', 'failed']);
  });

  it('draws the divider after its message but never after the last one', () => {
    const { target, props } = timeline({ dividerSeq: 50 });
    expect(target.querySelector('[data-key=divider]')).toBeNull();
    props.dividerSeq = 49;
    flushSync();
    expect(target.querySelector('[data-key=divider]')?.textContent).toBe('New');
  });

  it.each([
    [51, 'm25'],
    [50, 'm25'],
    [1, null],
    [100, null],
  ])('puts the divider after the last message read when thread replies take every other seq (read %s)', (read, after) => {
    const list = messages(1, 50).map((m) => ({ ...m, seq: m.seq! * 2 }));
    const items = timelineItems(list, false, read);
    const at = items.findIndex((i) => i.kind === 'divider');
    expect(at < 0 ? null : items[at - 1].key).toBe(after);
  });

  it.each([
    [false, 'This is the start of #general.'],
    [true, "Older messages were deleted under your company's retention period"],
  ])('starts a window at the first message with its start text (trimmed %s)', (trimmed, text) => {
    const { target } = timeline({ hasBefore: false, trimmed, messages: messages(1, 3) });
    expect(target.querySelector('[data-key=start]')?.textContent).toBe(text);
  });

  it('shows the jump pill only away from the end of a conversation longer than twice the viewport', () => {
    const pill = (t: HTMLElement) => [...t.querySelectorAll('button')].some((b) => b.textContent?.includes('Jump to latest'));
    const short = timeline({ messages: messages(1, 15) });
    short.scrollTo(0, true);
    expect(pill(short.target)).toBe(false);
    unmountAll();
    const long = timeline();
    expect(pill(long.target)).toBe(false);
    long.scrollTo(100, true);
    expect(pill(long.target)).toBe(true);
  });

  it('lays out only the rows near the viewport and asks for older pages near the top', () => {
    const { target, calls, scrollTo } = timeline({ messages: messages(1, 500) });
    expect(target.querySelectorAll('.row').length).toBeLessThan(60);
    scrollTo(700, true);
    expect(calls.older).toBe(1);
  });

  it('builds every row on screen at once when it opens at its end, before its size is reported', () => {
    // The page lays the scroller out before the first position; its size is reported a frame later.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
    const built: string[] = [];
    const counted = createRawSnippet((m: () => A.Message) => ({
      render: () => `<div class="row">${m().id}</div>`,
      setup: () => void built.push(m().id),
    }));
    const { target } = show(Timeline, { messages: messages(1, 50), hasBefore: true, hasAfter: false, now: DAY, start: '', label: 'general', row: counted, onolder() {}, onnewer() {}, onbottom() {}, onlatest() {} });
    flushSync();
    const scroller = target.querySelector('[role=log]') as HTMLElement;
    expect(scroller.scrollTop).toBe(TOTAL - 600);
    // The top row on screen, m29, and the last are there; nothing from the start of the list.
    expect(built).toEqual(expect.arrayContaining(['m29', 'm50']));
    expect(built).not.toContain('m1');
    const first = built.length;
    sizes.report(scroller, 600);
    flushSync();
    expect(built.length).toBe(first);
  });

  it('opens a third of the screen above a message asked for, before its size is reported', () => {
    // Opened from a search hit: the page lays the scroller out before the first position.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
    const { target } = show(Timeline, { messages: messages(1, 200), focusSeq: 100, hasBefore: true, hasAfter: true, now: DAY, start: '', label: 'general', row, onolder() {}, onnewer() {}, onbottom() {}, onlatest() {} });
    flushSync();
    const scroller = target.querySelector('[role=log]') as HTMLElement;
    expect(scroller.scrollTop).toBe(40 + 99 * 28 - 200);
    sizes.report(scroller, 600);
    flushSync();
    expect(scroller.scrollTop).toBe(40 + 99 * 28 - 200);
    expect(target.querySelector('.item[data-key="m95"]')).not.toBeNull();
  });

  it('draws only the rows on screen when another window replaces the shown one, and the rows around them once it settles or the reader scrolls', () => {
    const { target, props, scroller } = timeline({ messages: messages(1, 200) });
    const keys = () => [...target.querySelectorAll('.item')].map((e) => e.getAttribute('data-key'));
    // 300 px of 28 px rows at the end, and 400 px above them.
    expect(keys()).toContain('m180');
    // Another conversation: its last eleven rows are on screen, nothing above them yet.
    props.messages = messages(1001, 1200);
    flushSync();
    expect(keys().filter((k) => k?.startsWith('m'))).toEqual(Array.from({ length: 11 }, (_, i) => `m${1190 + i}`));
    vi.runOnlyPendingTimers();
    flushSync();
    expect(keys()).toContain('m1180');
    // A page of the same conversation keeps the rows around; the next one narrows again until the
    // reader's first wheel.
    props.messages = messages(1001, 1201);
    flushSync();
    expect(keys()).toContain('m1181');
    props.messages = messages(2001, 2200);
    flushSync();
    expect(keys()).not.toContain('m2180');
    scroller.dispatchEvent(new Event('wheel', { bubbles: true }));
    flushSync();
    expect(keys()).toContain('m2180');
  });
});

describe('ThreadPanel', () => {
  const composer = createRawSnippet(() => ({ render: () => '<textarea aria-label="Reply"></textarea>' }));

  it('shows the root, the reply count and the replies above the composer, and scrolls to the end as replies arrive', () => {
    // happy-dom lays nothing out: each row stands for 100 px of the list.
    const height = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight');
    Object.defineProperty(Element.prototype, 'scrollHeight', { configurable: true, get(this: Element) { return this.querySelectorAll('.row').length * 100; } });
    try {
      const root = { ...A.message({ key: 'r', seq: 1, channelId: 'c', createdAt: new Date(DAY).toISOString(), delivery: 'sent', thread: { replyCount: 2 } }) };
      const onclose = vi.fn();
      const { target, props } = show(ThreadPanel, { thread: { root, replies: messages(2, 3) }, channelName: 'general', row, composer, onclose });
      const aside = target.querySelector('aside')!;
      expect([aside.getAttribute('aria-label'), aside.querySelector('h2')?.textContent, aside.querySelector('.in')?.textContent]).toEqual(['Thread', 'Thread', 'in general']);
      expect([...aside.querySelectorAll('.row, [role=separator], textarea')].map((e) => e.textContent || e.tagName)).toEqual(['r', '2 replies', 'm2', 'm3', 'TEXTAREA']);
      const list = aside.querySelector('.list') as HTMLElement;
      expect(list.scrollTop).toBe(300);
      props.thread = { root, replies: messages(2, 4) };
      flushSync();
      expect(list.scrollTop).toBe(400);
      (aside.querySelector('button[aria-label="Close thread"]') as HTMLElement).click();
      expect(onclose).toHaveBeenCalledOnce();
    } finally {
      if (height) Object.defineProperty(Element.prototype, 'scrollHeight', height);
      else delete (Element.prototype as any).scrollHeight;
    }
  });
});

