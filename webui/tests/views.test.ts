// The message view records as the core writes them, read through the adapters: cards tagged by
// "type" with flat keys, mention targets as {type, id}, the window's paging keys. The golden
// answers in tests/fixtures/views/ are the core's own output; they are read when present.

import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import Composer from '../src/app/composer/Composer.svelte';
import MessageRow from '../src/app/message/MessageRow.svelte';
import * as A from '../src/lib/adapters';
import { i18n } from '../src/lib/i18n/i18n.svelte';
import { hover, show, unmountAll, unnamed } from './screens.svelte';

const golden = import.meta.glob<{ default: unknown }>('../../tests/fixtures/views/*.json', { eager: true });
const fixture = (name: string): any => Object.entries(golden).find(([path]) => path.endsWith('/' + name))?.[1].default;

const person = { guest: true, id: 'u2', name: 'Ana', kind: 'user', avatarUrl: 'data:image/png;base64,AA', isMe: false };
const file = { drive: 'team', nodeId: 'n1', version: 'v1', name: 'plan.pdf', size: 48213, mime: 'application/pdf' };

const view = {
  key: 'k1',
  channelId: 'c1',
  seq: 7,
  id: 'i1',
  author: person,
  createdAt: '2026-12-16T09:00:00Z',
  editedAt: '2026-12-16T09:05:00Z',
  deleted: false,
  blocks: [
    {
      type: 'paragraph',
      inlines: [
        { type: 'mention', target: { type: 'user', id: 'u1' }, label: 'Alice', me: true },
        { type: 'mention', target: { type: 'bot', id: 'b1' }, label: 'Deploybot', me: false },
        { type: 'mention', target: { type: 'channel', id: 'c2' }, label: 'sales', me: false },
        { type: 'mention', target: { type: 'here' }, label: 'here', me: true },
      ],
    },
    { type: 'list', ordered: true, start: 3, items: [[{ type: 'text', text: 'three' }]] },
    { type: 'code', lang: 'rust', label: 'Rust', text: 'fn main() {}', tokens: [{ kind: 'keyword', text: 'fn' }, { kind: 'plain', text: ' main() {}' }] },
  ],
  cards: [
    { type: 'file', ...file, thumb: 'data:image/png;base64,AA', received: true, deleteAfter: '2026-12-20T00:00:00Z' },
    { type: 'call', url: 'https://meet.example/x', startedAt: '2026-12-16T08:00:00Z' },
    { type: 'event', uid: 'e1', title: 'Review', startsAt: '2026-12-17T10:00:00Z', endsAt: '2026-12-17T11:00:00Z', allDay: false, meetUrl: 'https://meet.example/r' },
    { type: 'mail', from: 'ops@x.test', fromName: 'Ops', subject: 'Outage', snippet: 'All good', sentAt: '2026-12-16T07:00:00Z', eml: { ...file, nodeId: 'eml-node' } },
    { type: 'rich', stripe: 'good', blocks: [{ type: 'image', image: { src: 'data:image/svg+xml;base64,PHN2Zz4=', alt: 'graph' }, title: 'CI' }] },
    { type: 'linkPreview', url: 'https://news.example/a', title: 'News', siteName: 'News', image: 'data:image/png;base64,iVBORw==' },
  ],
  reactions: [{ emoji: '👍', count: 2, mine: true, names: ['Alice', 'Bob'] }],
  thread: { replyCount: 3, lastReplyAt: '2026-12-16T10:00:00Z', unread: true },
  pinned: true,
  saved: true,
  mentionsMe: true,
  grouped: false,
  canEdit: true,
  canDelete: true,
  delivery: 'sent',
};

describe('message view records', () => {
  it('reads a message with a card of every kind and a mention of every target', () => {
    const m = A.message(view);
    expect(m.attachments.map((c) => c.kind)).toEqual(['file', 'call', 'event', 'mail', 'rich', 'link']);
    expect(m.attachments[0]).toMatchObject({ name: 'plan.pdf', received: true, deleteAfter: Date.parse('2026-12-20T00:00:00Z'), thumb: 'data:image/png;base64,AA' });
    expect(m.attachments[3]).toMatchObject({ from: 'Ops', subject: 'Outage', excerpt: 'All good', eml: { drive: 'team', nodeId: 'eml-node', version: 'v1' } });
    expect(m.attachments[4]).toMatchObject({ stripe: 'good', blocks: [{ type: 'image', image: { src: 'data:image/svg+xml;base64,PHN2Zz4=', alt: 'graph' }, title: 'CI' }] });
    expect(m.attachments[5]).toMatchObject({ url: 'https://news.example/a', site: 'News', image: 'data:image/png;base64,iVBORw==' });
    const [para, list, code] = m.blocks;
    expect(para.type === 'paragraph' && para.inlines.map((i) => i.type === 'mention' && [i.target, i.id, i.label, i.me])).toEqual([
      ['user', 'u1', '@Alice', true],
      ['user', 'b1', '@Deploybot', false],
      ['channel', 'c2', '#sales', false],
      ['here', null, '@here', true],
    ]);
    expect(list).toMatchObject({ ordered: true, start: 3 });
    expect(code).toMatchObject({ label: 'Rust', tokens: [{ kind: 'keyword', text: 'fn' }, { kind: 'plain', text: ' main() {}' }] });
    expect(m).toMatchObject({
      seq: 7,
      saved: true,
      pinned: true,
      own: false,
      showHeader: true,
      author: { guest: true, name: 'Ana', avatar: 'data:image/png;base64,AA' },
      thread: { replies: 3, unread: true, lastReplyAt: Date.parse('2026-12-16T10:00:00Z') },
    });
  });

  it('reads the window paging keys and completion targets', () => {
    const w = A.messageWindow({ accountId: 'a', channelId: 'c', messages: [view], hasMoreBefore: true, hasMoreAfter: true, historyTrimmed: true, lastReadSeq: 5 });
    expect([w.hasBefore, w.hasAfter, w.trimmed, w.lastReadSeq, w.messages.length]).toEqual([true, true, true, 5, 1]);
    expect(A.completion({ target: { type: 'user', id: 'u9' }, label: 'Anna de Vries', detail: 'anna@x.test', insert: '<@u9>', guest: true })).toMatchObject({
      kind: 'user',
      id: 'u9',
      guest: true,
      insert: '<@u9>',
    });
    expect(A.completion({ target: { type: 'here' }, label: 'here', insert: '<!here>' })).toMatchObject({ kind: 'special', special: 'here', label: '@here' });
  });

  it.skipIf(!fixture('message_full.json'))('reads the core\'s golden message views', () => {
    const full = fixture('message_full.json').messages.map(A.message) as A.Message[];
    expect(full[0].attachments.map((c) => c.kind).sort()).toEqual(['call', 'event', 'file', 'link', 'mail', 'rich']);
    const targets = full[0].blocks.flatMap((b) => (b.type === 'paragraph' ? b.inlines : [])).filter((i) => i.type === 'mention').map((i) => i.type === 'mention' && i.target);
    expect(new Set(targets)).toEqual(new Set(['user', 'channel', 'group', 'here', 'everyone']));
    expect(full[0].reactions.length).toBeGreaterThan(0);
    expect(full[1]).toMatchObject({ showHeader: false, threadRoot: 7 });
    const pending = fixture('message_pending.json').upserted.map(A.message) as A.Message[];
    expect(pending.map((m) => [m.state, m.seq])).toEqual([
      ['sending', null],
      ['failed', null],
    ]);
    expect(pending[1].failure).toBe('forbidden');
    // Drawn, the golden messages keep every key the rows read: each card shows, each control is named.
    for (const m of [...full, ...pending]) {
      const { target } = show(MessageRow, { message: m, now: Date.parse('2024-05-01T12:00:00Z'), onreact: vi.fn(), onreply: vi.fn(), onopen: vi.fn(), onaction: vi.fn(), ondownload: vi.fn(async () => true) });
      expect(target.querySelectorAll('article').length, m.id).toBe(1);
      expect(unnamed(target), m.id).toEqual([]);
    }
    expect(document.body.textContent).toContain('report.pdf');
    expect(document.body.textContent).toContain('A headline');
    unmountAll();
  });

  it.skipIf(!fixture('code_blocks.json'))('reads the core\'s golden code blocks, with and without a known language', () => {
    const read = A.blocks(fixture('code_blocks.json'));
    expect(read.map((b) => b.type === 'code' && [b.lang, b.label, b.tokens.length, b.text])).toEqual([
      ['rust', 'Rust', 4, 'fn main() {}'],
      ['mystery', 'mystery', 1, 'x'],
      [null, null, 0, 'yyy'],
    ]);
  });
});

describe('accessible names', () => {
  beforeAll(() => i18n.set('en'));
  afterEach(unmountAll);

  it('names every control of a row with a card of every kind, and of the composer', () => {
    const actions = { type: 'actions', buttons: [{ text: 'Retry', style: 'danger', actionId: 'retry', value: '12' }, { text: 'Open', url: 'https://ci.example/12' }] };
    const message = A.message({ ...view, cards: [...view.cards, { type: 'rich', stripe: '#36a64f', fallback: 'Build', blocks: [{ type: 'header', text: 'Build 12' }, actions] }] });
    const callbacks = Object.fromEntries(['onreact', 'onaddreaction', 'onreply', 'onedit', 'ondelete', 'onsave', 'onopen', 'onmention', 'oncopylink', 'onquote', 'onpin', 'onunread', 'onaction', 'oncopytext'].map((k) => [k, vi.fn()]));
    const row = show(MessageRow, { message, now: Date.parse('2026-12-16T12:00:00Z'), ondownload: vi.fn(async () => true), ...callbacks });
    hover(row.target.querySelector('article')!);
    (row.target.querySelector('button[aria-label="More actions"]') as HTMLElement).click();
    flushSync();
    expect(row.target.querySelectorAll('button').length).toBeGreaterThan(10);
    expect(unnamed(document.body)).toEqual([]);
    const composer = show(Composer, { draftKey: 'a/c1', placeholder: 'Message #general', now: Date.now(), complete: async () => [], onsend: vi.fn(), onschedule: vi.fn(), onattach: vi.fn() });
    expect(composer.target.querySelector('textarea')).not.toBeNull();
    expect(unnamed(composer.target)).toEqual([]);
  });
});

