// Message rows and their cards: what a deleted, sending or failed message offers, received files
// past their date, long code, app card buttons and stripe colours.

import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import MessageRow from '../src/app/message/MessageRow.svelte';
import * as A from '../src/lib/adapters';
import { stripeColor } from '../src/lib/conversation';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { hover, show, unmountAll } from './screens.svelte';

const NOW = new Date('2026-12-16T12:00:00Z').getTime();
beforeAll(() => i18n.set('en'));
afterEach(unmountAll);

const para = (text: string) => ({ type: 'paragraph', inlines: [{ type: 'text', text }] });

function raw(extra: Record<string, unknown> = {}) {
  return {
    key: 'k1',
    channelId: 'c',
    seq: 7,
    id: 'i1',
    author: { guest: false, id: 'u1', name: 'Bob', kind: 'user', isMe: false },
    createdAt: '2026-12-16T11:00:00Z',
    deleted: false,
    blocks: [para('hello')],
    cards: [],
    reactions: [{ emoji: '👍', count: 2, mine: true, names: ['Alice', 'Bob'] }],
    pinned: false,
    saved: false,
    mentionsMe: false,
    grouped: false,
    canEdit: true,
    canDelete: true,
    delivery: 'sent',
    ...extra,
  };
}

const every = () => ({
  onreact: vi.fn(),
  onaddreaction: vi.fn(),
  onreply: vi.fn(),
  onedit: vi.fn(),
  ondelete: vi.fn(),
  onsave: vi.fn(),
  onretry: vi.fn(),
  ondownload: vi.fn(async () => true),
  onopen: vi.fn(),
  oncopylink: vi.fn(),
  onaction: vi.fn(),
});

function row(message: Record<string, unknown>, extra: Record<string, unknown> = {}) {
  const callbacks = every();
  const shown = show(MessageRow, { message: A.message(message), now: NOW, ...callbacks, ...extra });
  const article = shown.target.querySelector('article')!;
  hover(article);
  const buttons = () => [...shown.target.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent?.trim());
  return { ...shown, article, callbacks, buttons };
}

describe('MessageRow', () => {
  it('shows a deleted message as that text alone, without reactions or tools', () => {
    const { article, buttons } = row(raw({ deleted: true }));
    expect(article.querySelector('.body')?.textContent?.trim()).toBe('This message was deleted.');
    expect(article.querySelector('[role=toolbar]')).toBeNull();
    expect(buttons()).toEqual([]);
  });

  it('keeps the replies of a deleted root within reach', () => {
    const { article, buttons, callbacks } = row(raw({ deleted: true, thread: { replyCount: 2, unread: false } }));
    expect(article.querySelector('.body')?.textContent?.trim()).toBe('This message was deleted.');
    expect(buttons()).toEqual(['2 replies']);
    (article.querySelector('button.thread') as HTMLButtonElement).click();
    expect(callbacks.onreply).toHaveBeenCalledOnce();
  });

  it('marks a sending message busy and gives it no tools', () => {
    const { article } = row(raw({ delivery: 'pending', seq: undefined, id: undefined }));
    expect(article.getAttribute('aria-busy')).toBe('true');
    expect(article.title).toBe('Sending…');
    expect(article.querySelector('[role=toolbar]')).toBeNull();
  });

  it('offers retry and discard on a failed message', () => {
    const { target, callbacks } = row(raw({ delivery: 'failed', seq: undefined }));
    const bar = target.querySelector('[role=alert]')!;
    expect(bar.textContent).toContain('Not sent');
    const [retry, discard] = [...bar.querySelectorAll('button')];
    retry.click();
    discard.click();
    expect([callbacks.onretry.mock.calls.length, callbacks.ondelete.mock.calls.length]).toEqual([1, 1]);
  });

  it('gives the sent message its tools, labelled, and the reaction chip its names', () => {
    const { article, callbacks } = row(raw());
    const tools = article.querySelector('[role=toolbar]')!;
    expect([...tools.querySelectorAll('button')].map((b) => b.getAttribute('aria-label'))).toEqual([
      'Add reaction',
      'Reply in thread',
      'Save for later',
      'Edit',
      'Delete',
      'More actions',
    ]);
    const chip = article.querySelector('.chip') as HTMLButtonElement;
    expect([chip.getAttribute('aria-pressed'), chip.title, chip.textContent]).toEqual(['true', 'Alice, Bob reacted with 👍', '👍2']);
    chip.click();
    expect(callbacks.onreact).toHaveBeenCalledWith('👍');
  });

  it('builds its tools only while the pointer is over it, focus is within it or its menu is open', () => {
    const shown = show(MessageRow, { message: A.message(raw()), now: NOW, ...every(), oncopylink: vi.fn() });
    const article = shown.target.querySelector('article')!;
    const tools = () => !!article.querySelector('[role=toolbar]');
    const seen = [tools()];
    hover(article);
    seen.push(tools());
    article.dispatchEvent(new Event('pointerleave'));
    flushSync();
    seen.push(tools());
    (article.querySelector('.chip') as HTMLElement).dispatchEvent(new FocusEvent('focusin', { bubbles: true }));
    flushSync();
    seen.push(tools());
    (article.querySelector('button[aria-label="More actions"]') as HTMLElement).click();
    flushSync();
    article.dispatchEvent(new FocusEvent('focusout', { bubbles: true, relatedTarget: null }));
    flushSync();
    seen.push(tools(), !!article.querySelector('[role=menu]'));
    expect(seen).toEqual([false, true, false, true, true, true]);
  });

  it('lets the keyboard reach the tools of a message with no link or button of its own', () => {
    const plain = raw({ reactions: [] });
    const shown = show(MessageRow, { message: A.message(plain), now: NOW, ...every() });
    const article = shown.target.querySelector('article')!;
    expect(article.querySelector('button, a')).toBeNull();
    expect(article.tabIndex).toBe(0);
    article.focus();
    flushSync();
    expect(article.querySelector('[role=toolbar] button')?.getAttribute('aria-label')).toBe('Add reaction');
    // Rows without tools are no stop of their own.
    const sending = show(MessageRow, { message: A.message(raw({ delivery: 'pending', seq: undefined, id: undefined })), now: NOW, ...every() });
    expect(sending.target.querySelector('article')!.hasAttribute('tabindex')).toBe(false);
  });

  const spans = (...inlines: unknown[]) => ({ type: 'paragraph', inlines });
  it.each([
    ['one unmarked span as its paragraph', [para('hello there')], 'p.plain', 'hello there'],
    ['unmarked spans and a line break as one paragraph', [spans({ type: 'text', text: 'a' }, { type: 'lineBreak' }, { type: 'text', text: 'b' })], 'p.plain', 'a\nb'],
    ['a bold span as its own element', [spans({ type: 'text', text: 'a ' }, { type: 'bold', children: [{ type: 'text', text: 'b' }] })], 'p span.b', 'b'],
    ['a link as a link', [spans({ type: 'link', url: 'https://example.test/', children: [{ type: 'text', text: 'x' }] })], 'p a', 'x'],
    ['each of two paragraphs apart', [para('one'), para('two')], 'p:last-child span', 'two'],
  ])('draws %s', (_, blocks, selector, text) => {
    const { article } = row(raw({ blocks, reactions: [] }));
    expect(article.querySelector(`.rich ${selector}`)?.textContent).toBe(text);
    expect(article.querySelectorAll('.rich p').length).toBe(blocks.length);
  });

  it('offers neither download nor Drive for a received file past its date', () => {
    const file = { type: 'file', drive: 'd', nodeId: 'n', version: 'v', name: 'plan.pdf', size: 1500, mime: 'application/pdf', received: true };
    const gone = row(raw({ cards: [{ ...file, deleteAfter: '2026-12-01T00:00:00Z' }] }));
    expect(gone.article.textContent).toContain('Removed by Drive on');
    expect(gone.buttons().filter((b) => b === 'Download' || b === 'Open in Drive')).toEqual([]);
    unmountAll();
    const kept = row(raw({ cards: [{ ...file, deleteAfter: '2027-01-01T00:00:00Z' }] }));
    expect(kept.article.textContent).toContain('kept until');
    expect(kept.buttons()).toContain('Download');
  });

  it('opens a file, and a mail kept as a file, in the Drive that keeps it', () => {
    const drive = { drive: 'https://drive.example.test/', version: 'v', size: 1500, mime: 'application/pdf' };
    const cards = [
      { type: 'file', ...drive, nodeId: 'n 1', name: 'plan.pdf' },
      { type: 'mail', from: 'ops@x.test', subject: 'Outage', snippet: 'All good', sentAt: '2026-12-16T07:00:00Z', eml: { ...drive, nodeId: 'eml', name: 'outage.eml' } },
    ];
    const { article, callbacks } = row(raw({ cards }));
    const button = (text: string) => [...article.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
    button('Open in Drive').click();
    button('Open e-mail').click();
    expect(callbacks.onopen.mock.calls).toEqual([['https://drive.example.test/app/open/n%201'], ['https://drive.example.test/app/open/eml']]);
    unmountAll();
    // A guest has no way into the company's Drive.
    const guest = row(raw({ cards }), { guestViewer: true });
    expect(guest.buttons().filter((b) => b === 'Open in Drive' || b === 'Open e-mail')).toEqual([]);
    expect(guest.buttons()).toContain('Download');
  });

  it('shows a running download as a bar of done over the size, gone once it answers', async () => {
    const file = { type: 'file', drive: 'd', nodeId: 'n', version: 'v', name: 'plan.pdf', size: 8000000, mime: 'application/pdf', received: false };
    let finish = () => undefined as void;
    const ondownload = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const shown = row(raw({ cards: [file] }), { ondownload, downloadProgress: () => ({ done: 2500000, total: 8000000 }) });
    expect(shown.article.querySelector('[role=progressbar]')).toBeNull();
    ([...shown.article.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Download') as HTMLButtonElement).click();
    flushSync();
    const bar = shown.article.querySelector('[role=progressbar]')!;
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemax'), bar.textContent?.trim()]).toEqual(['2500000', '8000000', '2.5 MB / 8.0 MB']);
    finish();
    await Promise.resolve();
    await Promise.resolve();
    flushSync();
    expect(shown.article.querySelector('[role=progressbar]')).toBeNull();
  });

  it('starts a code block of 16 lines collapsed, with the count on its toggle', () => {
    const text = Array.from({ length: 16 }, (_, i) => `line ${i}`).join('\n');
    const { article } = row(raw({ blocks: [{ type: 'code', text }] }));
    const toggle = article.querySelector('.toggle') as HTMLButtonElement;
    expect([toggle.textContent?.trim(), toggle.getAttribute('aria-expanded')]).toEqual(['Show all 16 lines', 'false']);
    expect(article.querySelector('pre')?.classList.contains('collapsed')).toBe(true);
    toggle.click();
    flushSync();
    expect(article.querySelector('pre')?.classList.contains('collapsed')).toBe(false);
  });

  it('disables an action-only card button where no card actions are offered', () => {
    const card = {
      type: 'rich',
      blocks: [{ type: 'actions', buttons: [{ text: 'Approve', style: 'primary', actionId: 'approve' }, { text: 'Open', url: 'https://x.test' }] }],
    };
    const archived = row(raw({ cards: [card] }), { onaction: undefined });
    const [approve, open] = [...archived.article.querySelectorAll('.rich-card button')] as HTMLButtonElement[];
    expect([approve.disabled, (approve.parentElement as HTMLElement).title]).toEqual([true, 'Only the app that posted this can handle this button']);
    expect(open.disabled).toBe(false);
    open.click();
    expect(archived.callbacks.onopen).toHaveBeenCalledWith('https://x.test');
    unmountAll();
    const live = row(raw({ cards: [card] }));
    (live.article.querySelector('.rich-card button') as HTMLButtonElement).click();
    expect(live.callbacks.onaction).toHaveBeenCalledWith(expect.objectContaining({ kind: 'rich' }), expect.objectContaining({ actionId: 'approve' }));
  });

  it.each([
    ['good', 'var(--color-verified)'],
    ['danger', 'var(--color-exposure)'],
    ['warning', 'var(--talvenor-stripe-warning)'],
    ['#12ab9f', '#12ab9f'],
    ['#12AB9F', 'var(--color-rule-strong)'],
    ['#12ab9', 'var(--color-rule-strong)'],
    ['red;background:url(x)', 'var(--color-rule-strong)'],
    [null, 'var(--color-rule-strong)'],
  ])('draws the stripe %s as %s', (stripe, colour) => {
    expect(stripeColor(stripe)).toBe(colour);
  });

  it('sets the stripe from script, not from markup', () => {
    const { article } = row(raw({ cards: [{ type: 'rich', stripe: '#12AB9F', blocks: [{ type: 'header', text: 'Build' }] }] }));
    const card = article.querySelector('.rich-card') as HTMLElement;
    expect(card.style.getPropertyValue('--stripe')).toBe('var(--color-rule-strong)');
  });

  it('opens links through the callback, never as a navigation', () => {
    const blocks = [{ type: 'paragraph', inlines: [{ type: 'link', url: 'https://example.test/x', children: [{ type: 'text', text: 'x' }] }] }];
    const { article, callbacks } = row(raw({ blocks }));
    const a = article.querySelector('a')!;
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(click);
    expect([click.defaultPrevented, a.rel]).toEqual([true, 'noreferrer noopener']);
    expect(callbacks.onopen).toHaveBeenCalledWith('https://example.test/x');
  });

  it('shows mentions of here and of the user as chips', () => {
    const blocks = [
      {
        type: 'paragraph',
        inlines: [
          { type: 'mention', target: { type: 'here' }, label: 'here', me: false },
          { type: 'text', text: ' ' },
          { type: 'mention', target: { type: 'user', id: 'u2' }, label: 'Alice', me: true },
        ],
      },
    ];
    const { article } = row(raw({ blocks, mentionsMe: true }));
    expect([...article.querySelectorAll('.mention')].map((m) => [m.textContent, m.classList.contains('me')])).toEqual([
      ['@here', false],
      ['@Alice', true],
    ]);
    expect(article.getAttribute('aria-label')).toBe('Mentions you');
  });
});
