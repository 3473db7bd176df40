// The composer: mentions become tokens only when chosen, formatting, pasted code, scheduling and
// drafts per conversation.

import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import Composer from '../src/app/composer/Composer.svelte';
import type { CompletionItem } from '../src/lib/adapters';
import * as C from '../src/lib/compose';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { key, show, type, unmountAll, unmountOne } from './screens.svelte';
import { Deferred, settle } from './support';

beforeAll(() => i18n.set('en'));
afterEach(() => {
  unmountAll();
  C.drafts.clear();
  C.mentions.clear();
});

const anna: CompletionItem = { kind: 'user', special: null, id: 'u-anna', insert: '<@u-anna>', label: 'Anna de Vries', detail: 'anna@example.test', presence: null, guest: false };

describe('mention tokens', () => {
  const chosen = [{ label: '@Anna de Vries', insert: '<@u-anna>' }, { label: '#sales', insert: '<#c-sales>' }];
  it.each([
    ['@Anna de Vries kijk even', '<@u-anna> kijk even'],
    ['(@Anna de Vries)', '(<@u-anna>)'],
    ['mail@Anna de Vries', 'mail@Anna de Vries'],
    ['@Anna de Vriesje', '@Anna de Vriesje'],
    ['zie #sales', 'zie <#c-sales>'],
    ['@hier graag', '<!here> graag'],
    ['@hierbij', '@hierbij'],
    ['@here @channel @kanaal', '<!here> <!channel> <!channel>'],
    ['`@hier` en @hier', '`@hier` en <!here>'],
    ['```\n@hier\n``` @hier', '```\n@hier\n``` <!here>'],
    ['  @hier  ', '<!here>'],
    ['`x`@hier en `y`#sales', '`x`@hier en `y`#sales'],
    ['``@here', '``@here'],
  ])('%j is sent as %j', (text, sent) => {
    expect(C.toTokens(text, chosen)).toBe(sent);
  });

  it('leaves a name typed by hand as text', () => {
    expect(C.toTokens('@Anna de Vries', [])).toBe('@Anna de Vries');
  });
});

describe('text edits', () => {
  it.each([
    // text, selection, marker, result, selection after
    ['a x b', [2, 3], '**', 'a **x** b', [4, 5]],
    ['a **x** b', [4, 5], '**', 'a x b', [2, 3]],
    ['_y_', [1, 2], '_', 'y', [0, 1]],
    ['z', [0, 1], '`', '`z`', [1, 2]],
  ] as const)('wraps or unwraps %j', (text, [s, e], marker, want, [ws, we]) => {
    expect(C.toggleWrap(text, s, e, marker)).toEqual({ text: want, start: ws, end: we });
  });

  it.each([
    ['one\ntwo', [0, 7], 'bullet', '- one\n- two'],
    ['- one\n* two', [0, 11], 'bullet', 'one\ntwo'],
    ['one\ntwo\n', [0, 4], 'number', '1. one\ntwo\n'],
    ['a\nb', [0, 3], 'quote', '> a\n> b'],
    ['>a\n> b', [0, 6], 'quote', 'a\nb'],
    ['\nfoo', [0, 4], 'quote', '> \n> foo'],
    ['\nfoo', [0, 0], 'bullet', '- \nfoo'],
  ] as const)('puts line prefixes on %j', (text, [s, e], kind, want) => {
    expect(C.linePrefix(text, s, e, kind).text).toBe(want);
  });

  it('makes code blocks and links', () => {
    expect(C.codeBlock('see x = 1\n', 4, 10)).toEqual({ text: 'see \n```\nx = 1\n```', start: 9, end: 14 });
    expect(C.codeBlock('a\nx\nb', 2, 3)).toEqual({ text: 'a\n```\nx\n```\nb', start: 6, end: 7 });
    expect(C.makeLink('go https://x.test', 3, 17)).toEqual({ text: 'go [](https://x.test)', start: 4, end: 4 });
    expect(C.makeLink('docs', 0, 4)).toEqual({ text: '[docs](https://)', start: 7, end: 15 });
  });

  it('recognises pasted code, and fences', () => {
    expect(C.looksLikeCode('let a = 1;\nlet b = 2;\nrun(a, b);')).toBe(true);
    expect(C.looksLikeCode('Hello there;\nsee you')).toBe(false);
    expect(C.looksLikeCode('```\nx;\ny;\n```')).toBe(false);
    expect(C.insideFence('```\nabc', 6)).toBe(true);
    expect(C.insideFence('```\nabc\n```\n', 12)).toBe(false);
  });

  it.each([
    // local day, expected days ahead
    ['2026-12-14T10:00', 7],
    ['2026-12-15T10:00', 6],
    ['2026-12-20T23:00', 1],
  ])('on %s next Monday is %i days ahead at 09:00', (at, days) => {
    const now = new Date(at).getTime();
    const want = new Date(at);
    want.setDate(want.getDate() + days);
    want.setHours(9, 0, 0, 0);
    expect(C.nextMonday(now)).toBe(want.getTime());
  });
});

describe('Composer', () => {
  function composer(extra: Record<string, unknown> = {}) {
    const onsend = vi.fn();
    const shown = show(Composer, { draftKey: 'a/c1', placeholder: 'Message #general', now: Date.now(), onsend, ...extra });
    const area = shown.target.querySelector('textarea') as HTMLTextAreaElement;
    return { ...shown, area, onsend };
  }

  it('sends the token of a person chosen after "@An", and plain text for the name typed by hand', async () => {
    const complete = vi.fn(async () => [anna]);
    const { area, onsend } = composer({ complete });
    type(area, '@An');
    await settle();
    flushSync();
    expect(complete).toHaveBeenCalledWith('@', 'An');
    expect(document.querySelector('[role=option]')?.textContent).toContain('Anna de Vries');
    key(area, 'Enter');
    expect(area.value).toBe('@Anna de Vries ');
    key(area, 'Enter');
    expect(onsend).toHaveBeenLastCalledWith('<@u-anna>');
    expect(area.value).toBe('');

    complete.mockResolvedValue([]);
    type(area, '@Anna de Vries');
    await settle();
    key(area, 'Enter');
    expect(onsend).toHaveBeenLastCalledWith('@Anna de Vries');
  });

  it('replaces only the typed word by a person chosen after the caret moved away from it', async () => {
    const complete = vi.fn(async () => [anna]);
    const { area, onsend, target } = composer({ complete });
    const listed = async (text: string, caret: number) => {
      type(area, text, caret);
      await settle();
      flushSync();
      expect(target.querySelector('[role=option]')).not.toBeNull();
    };
    // The caret taken to the start: Enter is no choice any more, and the text goes out as typed.
    await listed('hi @An', 6);
    area.setSelectionRange(0, 0);
    key(area, 'Enter');
    expect(onsend).toHaveBeenLastCalledWith('hi @An');
    // The caret taken past the rest of the line, then a person picked by the pointer.
    await listed('hi @An, see you', 6);
    area.setSelectionRange(15, 15);
    target.querySelector('[role=option]')!.dispatchEvent(new Event('pointerdown', { bubbles: true, cancelable: true }));
    flushSync();
    expect(area.value).toBe('hi @Anna de Vries , see you');
  });

  it('still sends the token of a chosen person after the conversation was left and opened again', async () => {
    const complete = vi.fn(async () => [anna]);
    const first = composer({ complete });
    type(first.area, 'hoi @An');
    await settle();
    flushSync();
    key(first.area, 'Enter');
    first.props.draftKey = 'a/c2';
    flushSync();
    first.props.draftKey = 'a/c1';
    flushSync();
    expect(first.area.value).toBe('hoi @Anna de Vries ');
    key(first.area, 'Enter');
    expect(first.onsend).toHaveBeenLastCalledWith('hoi <@u-anna>');
    // The composer itself gone meanwhile, as when another view was shown.
    type(first.area, 'en @An');
    await settle();
    flushSync();
    key(first.area, 'Enter');
    unmountOne(first.instance);
    const second = composer({ complete });
    expect(second.area.value).toBe('en @Anna de Vries ');
    key(second.area, 'Enter');
    expect(second.onsend).toHaveBeenLastCalledWith('en <@u-anna>');
  });

  it('keeps the answer for the latest query when an earlier one comes back after it', async () => {
    const answers: Record<string, (items: CompletionItem[]) => void> = {};
    const complete = vi.fn((_t: string, q: string) => new Promise<CompletionItem[]>((r) => (answers[q] = r)));
    const { area } = composer({ complete });
    type(area, '@A');
    type(area, '@An');
    answers['An']([anna]);
    await settle();
    answers['A']([]);
    await settle();
    flushSync();
    expect(document.querySelector('[role=option]')?.textContent).toContain('Anna de Vries');
  });

  it('offers a code block for three pasted lines ending in ";", but not inside a fence', () => {
    const { area, target } = composer();
    const paste = (text: string) => {
      const e = new Event('paste', { bubbles: true, cancelable: true });
      Object.defineProperty(e, 'clipboardData', { value: { files: [], getData: () => text } });
      area.dispatchEvent(e);
      flushSync();
    };
    const code = 'a();\nb();\nc();';
    paste(code);
    expect(target.textContent).toContain('That looks like code.');
    key(area, 'Escape');
    expect(target.textContent).not.toContain('That looks like code.');
    type(area, '```\n', 4);
    paste(code);
    expect(target.textContent).not.toContain('That looks like code.');
  });

  it('drops the code offer once the text before the pasted lines changes, instead of wrapping other text', () => {
    const { area, target } = composer();
    const code = 'a();\nb();\nc();';
    const paste = (text: string) => {
      const e = new Event('paste', { bubbles: true, cancelable: true });
      Object.defineProperty(e, 'clipboardData', { value: { files: [], getData: () => text } });
      area.dispatchEvent(e);
      flushSync();
    };
    const offer = () => [...target.querySelectorAll('button')].find((b) => b.textContent?.includes('Make it a code block'));
    paste(code);
    type(area, code);
    expect(offer()).toBeDefined();
    // An intro written before the pasted lines, the caret left inside it.
    type(area, 'Fix:\n' + code, 4);
    offer()?.click();
    flushSync();
    expect(area.value).toBe('Fix:\n' + code);
    expect(offer()).toBeUndefined();
  });

  it('removes the bold markers around a selected x with Mod+B', () => {
    const { area } = composer();
    type(area, '**x**');
    area.setSelectionRange(2, 3);
    key(area, 'b', { ctrlKey: true });
    expect(area.value).toBe('x');
    expect([area.selectionStart, area.selectionEnd]).toEqual([0, 1]);
  });

  it('cannot schedule a text starting with "/"', () => {
    const { area, target } = composer({ onschedule: vi.fn() });
    const later = () => target.querySelector('button[aria-label="Send later"]') as HTMLButtonElement;
    type(area, 'morning all');
    expect(later().disabled).toBe(false);
    type(area, '/remind me');
    expect(later().disabled).toBe(true);
  });

  it('gives focus back to the text when a time is chosen from the schedule menu by the keyboard', async () => {
    const onschedule = vi.fn(async () => true);
    const { area, target } = composer({ onschedule });
    type(area, 'morning all');
    (target.querySelector('button[aria-label="Send later"]') as HTMLButtonElement).click();
    flushSync();
    await settle();
    const item = [...target.querySelectorAll('[role=menuitem]')].find((b) => b.textContent?.includes('In an hour')) as HTMLElement;
    item.focus();
    item.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
    flushSync();
    expect(onschedule).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(area);
  });

  it('leaves the focus in the text when a control of its own closes or empties it from within', async () => {
    const onschedule = vi.fn(async () => true);
    const { area, target } = composer({ onschedule, onattach: vi.fn(), files: { kind: 'unavailable', canEnable: false } });
    const named = (name: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name) as HTMLButtonElement;
    const press = (b: HTMLElement) => {
      b.focus();
      b.click();
      flushSync();
    };
    const customForm = async () => {
      type(area, 'morning all');
      named('Send later').click();
      flushSync();
      await settle();
      press([...target.querySelectorAll('[role=menuitem]')].find((b) => b.textContent?.includes('Choose a time')) as HTMLElement);
      return target.querySelector('form') as HTMLFormElement;
    };
    // The time form, planned from its date field, and cancelled.
    let form = await customForm();
    const field = form.querySelector('input') as HTMLInputElement;
    field.focus();
    field.value = '2099-01-05T09:00';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    form.requestSubmit();
    flushSync();
    expect(onschedule).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(area);
    form = await customForm();
    press(named('Cancel'));
    expect(target.querySelector('form')).toBeNull();
    expect(document.activeElement).toBe(area);
    // The send button, the code offer's close button and the file-sharing notice's.
    type(area, 'hello');
    press(named('Send'));
    expect(document.activeElement).toBe(area);
    const e = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(e, 'clipboardData', { value: { files: [], getData: () => 'a();\nb();' } });
    area.dispatchEvent(e);
    flushSync();
    press(named('Keep as text'));
    expect(document.activeElement).toBe(area);
    press(named('File sharing is not set up'));
    press(named('Close'));
    expect(target.textContent).not.toContain('File sharing is not set up');
    expect(document.activeElement).toBe(area);
  });

  it('schedules at the time the keyboard is on when the clock ticks while the menu is open', async () => {
    const onschedule = vi.fn(async () => true);
    const { area, target, props } = composer({ onschedule });
    type(area, 'morning all');
    (target.querySelector('button[aria-label="Send later"]') as HTMLButtonElement).click();
    flushSync();
    await settle();
    const menu = target.querySelector('[role=menu]') as HTMLElement;
    key(menu, 'ArrowDown');
    key(menu, 'ArrowDown');
    props.now = (props.now as number) + 30000;
    flushSync();
    await settle();
    (document.activeElement as HTMLElement).click();
    flushSync();
    expect(onschedule).toHaveBeenCalledWith('morning all', C.nextMonday(props.now as number));
  });

  it('keeps each conversation its own unsent text, and saves a draft once', async () => {
    const savedraft = vi.fn();
    const loaddraft = vi.fn(async (k: string) => (k === 'a/c3' ? 'from the core' : ''));
    const { area, props } = composer({ savedraft, loaddraft });
    type(area, 'half a thought');
    props.draftKey = 'a/c2';
    flushSync();
    expect(area.value).toBe('');
    type(area, 'another');
    props.draftKey = 'a/c1';
    flushSync();
    expect(area.value).toBe('half a thought');
    props.draftKey = 'a/c2';
    flushSync();
    expect(area.value).toBe('another');
    props.draftKey = 'a/c3';
    flushSync();
    await settle();
    flushSync();
    expect(area.value).toBe('from the core');
    expect(savedraft.mock.calls.filter(([k]) => k === 'a/c1')).toEqual([['a/c1', 'half a thought']]);
  });

  it("leaves a conversation's stored draft alone when the composer moves on before it is read", async () => {
    // The core's drafts; the first read of a/c1 is slow.
    const core = new Map([['a/c1', 'kept in the core']]);
    const slow = new Deferred<string>();
    const savedraft = vi.fn((k: string, t: string) => core.set(k, t));
    const loaddraft = vi.fn((k: string) => (k === 'a/c1' && loaddraft.mock.calls.length === 1 ? slow.promise : Promise.resolve(core.get(k) ?? '')));
    const { area, props } = composer({ savedraft, loaddraft });
    props.draftKey = 'a/c2';
    flushSync();
    slow.resolve(core.get('a/c1')!);
    await settle();
    flushSync();
    expect(savedraft.mock.calls.filter(([k]) => k === 'a/c1')).toEqual([]);
    props.draftKey = 'a/c1';
    flushSync();
    await settle();
    flushSync();
    expect(area.value).toBe('kept in the core');
  });

  it('gives a text that was not sent back to its own conversation, also after a switch, before what was typed meanwhile', async () => {
    const answers: Deferred<boolean>[] = [];
    const savedraft = vi.fn();
    const { area, props, instance } = composer({ savedraft, onsend: () => (answers[answers.length] = new Deferred<boolean>()).promise });
    type(area, 'first try');
    key(area, 'Enter');
    expect(area.value).toBe('');
    props.draftKey = 'a/c2';
    flushSync();
    answers[0].resolve(false);
    await settle();
    flushSync();
    expect(area.value).toBe('');
    props.draftKey = 'a/c1';
    flushSync();
    expect(area.value).toBe('first try');
    expect(savedraft.mock.calls.filter(([k]) => k === 'a/c1').at(-1)).toEqual(['a/c1', 'first try']);
    key(area, 'Enter');
    type(area, 'typed meanwhile');
    answers[1].resolve(false);
    await settle();
    flushSync();
    expect(area.value).toBe('first try\ntyped meanwhile');
    expect(savedraft.mock.calls.at(-1)).toEqual(['a/c1', 'first try\ntyped meanwhile']);
    // A composer closed meanwhile (a thread panel) keeps the text as the conversation's draft.
    type(area, 'last words');
    key(area, 'Enter');
    unmountOne(instance);
    answers[2].resolve(false);
    await settle();
    expect([C.drafts.get('a/c1'), savedraft.mock.calls.at(-1)]).toEqual(['last words', ['a/c1', 'last words']]);
  });

  it('inserts an emoji found by a search word and gives focus back', async () => {
    const { area, target } = composer();
    (target.querySelector('button[aria-label=Emoji]') as HTMLElement).click();
    flushSync();
    const search = target.querySelector('input[type=search]') as HTMLInputElement;
    expect(document.activeElement).toBe(search);
    type(search, 'schildpad');
    key(search, 'Enter');
    expect(area.value).toBe('🐢');
    await settle();
    expect(document.activeElement).toBe(area);
  });

  it('saves an emoji picked into the text as the draft, as it saves what is typed', () => {
    const savedraft = vi.fn();
    const { area, target } = composer({ savedraft });
    vi.useFakeTimers();
    try {
      (target.querySelector('button[aria-label=Emoji]') as HTMLElement).click();
      flushSync();
      const search = target.querySelector('input[type=search]') as HTMLInputElement;
      type(search, 'schildpad');
      key(search, 'Enter');
      vi.advanceTimersByTime(600);
    } finally {
      vi.useRealTimers();
    }
    expect(area.value).toBe('🐢');
    expect(savedraft).toHaveBeenLastCalledWith('a/c1', '🐢');
  });
});
