// The sidebar list of a large account: only the rows near the viewport exist, the keyboard's row
// outlives the window moving on, and the open conversation is brought into view only when it
// changes, not by every fresh sidebar a live message brings.

import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import SidebarList from '../src/app/sidebar/SidebarList.svelte';
import * as A from '../src/lib/adapters';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { Sizes, show, unmountAll } from './screens.svelte';

const CHANNELS = 2000;
const VIEWPORT = 600;

// Headings 36 px and items 32 px: the unread heading, the saved row (8 px above it), the channels
// heading (8 px above it), then item n's top is 120 + 32 n.
const ITEM_TOP = 36 + 40 + 44;

function sections(count = CHANNELS): A.SidebarSection[] {
  const items = Array.from({ length: count }, (_, i) => ({ channelId: `c${i}`, kind: 'public', label: `side-${i}`, badge: { unread: false, mentions: 0 } }));
  return A.sidebar({ sections: [{ kind: 'unread', items: [] }, { kind: 'channels', items }] }).sections;
}

let sizes: Sizes;
beforeAll(() => i18n.set('en'));
beforeEach(() => (sizes = new Sizes()));
afterEach(() => {
  sizes.stop();
  unmountAll();
});

function list(activeId: string | null = null) {
  const shown = show(SidebarList, { sections: sections(), activeId, onopen: () => undefined, onsaved: () => undefined, oncontext: () => undefined });
  const nav = shown.target.querySelector('nav.list') as HTMLElement;
  sizes.report(nav, VIEWPORT);
  flushSync();
  const scrollTo = (y: number) => {
    nav.scrollTop = y;
    nav.dispatchEvent(new Event('scroll'));
    flushSync();
  };
  const keys = () => [...nav.querySelectorAll('.row')].map((r) => r.getAttribute('data-key'));
  const item = (n: number) => nav.querySelector(`[data-key="channels/c${n}"] button`) as HTMLElement | null;
  return { ...shown, nav, scrollTo, keys, item };
}

describe('SidebarList with 2,000 channels', () => {
  // [scroll top, first item in the page, last item in the page]: the rows from 44 px above the
  // viewport to 44 px below it, the saved row and headings counted as rows.
  it.each([
    [0, 0, 16],
    [32 * 1000, 994, 1016],
    [ITEM_TOP + 32 * CHANNELS - VIEWPORT, 1979, 1999],
  ])('at scroll top %i lays out items %i to %i only', (top, first, last) => {
    const { scrollTo, keys } = list();
    scrollTo(top);
    const items = keys().filter((k) => k!.startsWith('channels/'));
    expect([items[0], items[items.length - 1]]).toEqual([`channels/c${first}`, `channels/c${last}`]);
    expect(keys().length).toBeLessThan(50);
  });

  it('keeps the focused row in the page, in its place, while the window moves past it, and lets it go once another row has the focus', () => {
    const { scrollTo, keys, item } = list();
    item(3)!.focus();
    scrollTo(32 * 1000);
    expect(keys()[0]).toBe('channels/c3');
    expect(keys()[1]).toBe('channels/c994');
    expect(document.activeElement).toBe(item(3));
    item(1000)!.focus();
    flushSync();
    expect(keys()).not.toContain('channels/c3');
    // Above the window too: the row focused last comes after the rows before it.
    scrollTo(0);
    expect(keys()[keys().length - 1]).toBe('channels/c1000');
    expect(keys().filter((k) => k === 'channels/c1000')).toHaveLength(1);
    expect(document.activeElement).toBe(item(1000));
  });

  it('brings the row the keyboard focuses into view, with the next row ready', () => {
    const { nav, keys, item } = list();
    let n = 16;
    for (let step = 0; step < 40; step++) {
      item(n)!.focus();
      flushSync();
      const bottom = ITEM_TOP + 32 * (n + 1);
      expect(nav.scrollTop + VIEWPORT).toBeGreaterThanOrEqual(bottom);
      expect(item(n + 1)).not.toBeNull();
      const last = Number(keys()[keys().length - 1]!.slice('channels/c'.length));
      expect(last).toBeGreaterThan(n);
      n = last;
    }
  });

  // The list scrolls by script: [what, event on the row at c500's place, scroll top after]. A page
  // is the viewport less a line, the end is the list's height less the viewport.
  const AT = ITEM_TOP + 32 * 500;
  it.each([
    ['a line down by the arrow', new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }), AT + 40],
    ['a page up', new KeyboardEvent('keydown', { key: 'PageUp', bubbles: true, cancelable: true }), AT - 560],
    ['to the end', new KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true }), ITEM_TOP + 32 * CHANNELS - VIEWPORT],
    ['to the start', new KeyboardEvent('keydown', { key: 'Home', bubbles: true, cancelable: true }), 0],
    ['nowhere with a modifier', new KeyboardEvent('keydown', { key: 'ArrowDown', altKey: true, bubbles: true, cancelable: true }), AT],
    ['three lines of the wheel down', new WheelEvent('wheel', { deltaY: 3, deltaMode: 1, bubbles: true, cancelable: true }), AT + 96],
  ])('scrolls %s', (_, event, top) => {
    const { nav, scrollTo, item } = list();
    scrollTo(AT);
    item(500)!.dispatchEvent(event);
    flushSync();
    expect([nav.scrollTop, event.defaultPrevented]).toEqual([top, top !== AT]);
  });

  it('brings the open conversation into view when it changes, and leaves the scroll alone when a fresh sidebar arrives', () => {
    const { nav, props, scrollTo, item } = list('c1500');
    expect(nav.scrollTop).toBe(ITEM_TOP + 32 * 1501 - VIEWPORT + 8);
    expect(item(1500)).not.toBeNull();
    scrollTo(0);
    props.sections = sections();
    flushSync();
    expect(nav.scrollTop).toBe(0);
    props.activeId = 'c700';
    flushSync();
    expect(nav.scrollTop).toBe(ITEM_TOP + 32 * 701 - VIEWPORT + 8);
    scrollTo(ITEM_TOP + 32 * 1800);
    props.activeId = 'c10';
    flushSync();
    expect(nav.scrollTop).toBe(ITEM_TOP + 32 * 10 - 36);
  });
});

describe('SidebarList items', () => {
  // [what the item has, its marks after the name: classes and icons]
  it.each([
    ['nothing', {}, []],
    ['mentions', { badge: { unread: true, mentions: 3 } }, ['count 3']],
    ['mentions while muted', { badge: { unread: true, mentions: 3 }, muted: true }, ['icon bell-slash']],
    ['a draft', { draft: true }, ['draft']],
  ])('shows for %s its marks alone', (_, extra, marks) => {
    const raw = { channelId: 'c0', kind: 'public', label: 'side-0', badge: { unread: false, mentions: 0 }, ...extra };
    const sections = A.sidebar({ sections: [{ kind: 'channels', items: [raw] }] }).sections;
    const shown = show(SidebarList, { sections, activeId: null, onopen: () => undefined, onsaved: () => undefined, oncontext: () => undefined });
    sizes.report(shown.target.querySelector('nav.list') as HTMLElement, VIEWPORT);
    flushSync();
    const name = shown.target.querySelector('[data-key="channels/c0"] .name')!;
    const after: string[] = [];
    for (let e = name.nextElementSibling; e; e = e.nextElementSibling)
      after.push(e.getAttribute('data-icon') ? `icon ${e.getAttribute('data-icon')}` : `${e.getAttribute('class')?.split(' ')[0]}${e.textContent ? ' ' + e.textContent : ''}`);
    expect(after).toEqual(marks);
  });
});

describe('SidebarList open conversation', () => {
  it("hands the focus to the conversation's own row when its unread row goes once it is read", async () => {
    const raw = (unread: boolean) => ({ channelId: 'c0', kind: 'public', label: 'side-0', badge: { unread, mentions: 0 } });
    const build = (unread: boolean) => A.sidebar({ sections: [{ kind: 'unread', items: unread ? [raw(true)] : [] }, { kind: 'channels', items: [raw(unread)] }] }).sections;
    const shown = show(SidebarList, { sections: build(true), activeId: null as string | null, onopen: () => undefined, onsaved: () => undefined, oncontext: () => undefined });
    sizes.report(shown.target.querySelector('nav.list') as HTMLElement, VIEWPORT);
    flushSync();
    (shown.target.querySelector('[data-key="unread/c0"] button') as HTMLElement).focus();
    flushSync();
    shown.props.sections = build(false);
    shown.props.activeId = 'c0';
    flushSync();
    await Promise.resolve();
    await Promise.resolve();
    expect(document.activeElement).toBe(shown.target.querySelector('[data-key="channels/c0"] button'));
  });

  it('marks the open conversation active only outside the unread section, and shows its draft in neither', () => {
    const raw = { channelId: 'c0', kind: 'public', label: 'side-0', badge: { unread: true, mentions: 0 }, draft: true };
    const sections = A.sidebar({ sections: [{ kind: 'unread', items: [raw] }, { kind: 'channels', items: [raw] }] }).sections;
    const shown = show(SidebarList, { sections, activeId: 'c0', onopen: () => undefined, onsaved: () => undefined, oncontext: () => undefined });
    sizes.report(shown.target.querySelector('nav.list') as HTMLElement, VIEWPORT);
    flushSync();
    const marks = (key: string) => {
      const button = shown.target.querySelector(`[data-key="${key}"] button`)!;
      return [button.getAttribute('aria-current'), !!button.querySelector('.draft')];
    };
    expect([marks('unread/c0'), marks('channels/c0')]).toEqual([
      [null, false],
      ['page', false],
    ]);
  });
});
