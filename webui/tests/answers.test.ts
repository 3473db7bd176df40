// The view commands' answers, written out key for key as the core sends them, read through the
// adapters: a key the adapter reads under another name shows here as a default value. The golden
// answers in tests/fixtures/views/ (the core's own output) are read by their shape, whatever their
// file is called.

import { describe, expect, it } from 'vitest';
import * as A from '../src/lib/adapters';

const golden = import.meta.glob<{ default: unknown }>('../../tests/fixtures/views/*.json', { eager: true });

const ana = { guest: true, id: 'u2', name: 'Ana', kind: 'user', avatarUrl: 'data:image/png;base64,AA', isMe: false };
const me = { guest: false, id: 'u1', name: 'Alice', kind: 'user', isMe: true };
const message = (seq: number, extra: object = {}) => ({
  key: `k${seq}`,
  channelId: 'c1',
  seq,
  id: `i${seq}`,
  author: ana,
  createdAt: '2026-12-16T09:00:00Z',
  deleted: false,
  blocks: [{ type: 'paragraph', inlines: [{ type: 'text', text: `m${seq}` }] }],
  cards: [],
  reactions: [],
  pinned: false,
  saved: false,
  mentionsMe: false,
  grouped: false,
  canEdit: false,
  canDelete: false,
  delivery: 'sent',
  ...extra,
});
const at = Date.parse('2026-12-16T09:00:00Z');

describe('view command answers', () => {
  it('reads a core_messages answer: paging keys, trimmed history, pending sends last', () => {
    const w = A.messageWindow({
      accountId: 'a1',
      channelId: 'c1',
      messages: [message(40), message(41, { threadRootSeq: 7, thread: { replyCount: 2, unread: false } }), { ...message(0), seq: undefined, id: undefined, delivery: 'pending' }],
      hasMoreBefore: false,
      hasMoreAfter: true,
      historyTrimmed: true,
      lastReadSeq: 40,
      firstUnreadSeq: 41,
      loading: false,
    });
    expect(w).toMatchObject({ channelId: 'c1', hasBefore: false, hasAfter: true, trimmed: true, lastReadSeq: 40 });
    expect(w.messages.map((m) => [m.id, m.seq, m.state, m.threadRoot])).toEqual([
      ['k40', 40, 'sent', null],
      ['k41', 41, 'sent', 7],
      ['k0', null, 'sending', null],
    ]);
    expect(w.messages[1].thread).toEqual({ replies: 2, lastReplyAt: null, participants: [], unread: false });
    expect(A.messageWindow({ channelId: 'c1', messages: [], hasMoreBefore: true, hasMoreAfter: false, lastReadSeq: 0, loading: true })).toMatchObject({ hasBefore: true, trimmed: false });
  });

  it('reads a core_thread answer with the root always headed', () => {
    const t = A.thread({ accountId: 'a1', channelId: 'c1', root: message(7, { grouped: true, thread: { replyCount: 2, unread: true } }), replies: [message(8, { threadRootSeq: 7 }), message(9, { threadRootSeq: 7, grouped: true })], hasMore: false, loading: false });
    expect([t.root.seq, t.root.showHeader, t.root.thread?.replies]).toEqual([7, true, 2]);
    expect(t.replies.map((m) => [m.seq, m.threadRoot, m.showHeader])).toEqual([
      [8, 7, true],
      [9, 7, false],
    ]);
  });

  it.each([
    ['mention', 'mention'],
    ['thread', 'thread'],
    ['direct', 'dm'],
  ])('reads a core_everything item of kind %s', (core, ui) => {
    const item = A.inboxItem({
      accountId: 'a1',
      companyName: 'Acme',
      companyColor: '#123456',
      kind: core,
      channelId: 'c1',
      channelLabel: 'general',
      channelKind: 'private',
      seq: 12,
      threadRootSeq: 7,
      author: ana,
      preview: 'hello',
      at: '2026-12-16T09:00:00Z',
      badge: { unread: true, mentions: 3 },
    });
    expect(item).toEqual({
      accountId: 'a1',
      company: { name: 'Acme', color: '#123456', logo: null },
      channel: { id: 'c1', kind: 'private', name: 'general', unread: true, mentions: 3, muted: false, presence: null },
      preview: 'hello',
      author: 'Ana',
      at,
      kind: ui,
      seq: 12,
      threadRoot: 7,
    });
  });

  it('reads a core_search hit: snippet runs become text and highlighted ranges', () => {
    const companies = new Map([['a1', { name: 'Acme', color: '#123456', logo: null }]]);
    const hit = A.searchHit(
      { accountId: 'a1', channelId: 'c1', channelLabel: 'general', seq: 5, threadRootSeq: 2, author: ana, at: '2026-12-16T09:00:00Z', snippet: [{ text: 'the ', highlight: false }, { text: 'release', highlight: true }, { text: ' is out', highlight: false }] },
      companies,
      'public',
    );
    expect(hit).toEqual({ accountId: 'a1', company: companies.get('a1'), channelId: 'c1', channelName: 'general', channelKind: 'public', seq: 5, author: 'Ana', at, snippet: 'the release is out', ranges: [[4, 11]] });
    expect(A.searchHit({ accountId: 'zz', snippet: [] }, companies, 'dm').company).toEqual({ name: '', color: '#636e80', logo: null });
  });

  it.each([
    [{ kind: 'channel', channelId: 'c1', label: 'random', detail: 'fun' }, { kind: 'channel', channelId: 'c1', userId: null, channelKind: 'public' }],
    [{ kind: 'conversation', channelId: 'c2', label: 'Ana' }, { kind: 'channel', channelId: 'c2', userId: null, channelKind: 'dm' }],
    [{ kind: 'person', userId: 'u2', label: 'Ana', detail: 'ana@x.test' }, { kind: 'person', channelId: null, userId: 'u2', channelKind: 'dm' }],
  ])('reads a core_quick_switch item %o', (item, ui) => {
    const read = A.switcherItem({ accountId: 'a1', companyName: 'Acme', companyColor: '#123456', ...item, badge: { unread: false, mentions: 0 } });
    expect(read).toEqual({ accountId: 'a1', company: { name: 'Acme', color: '#123456', logo: null }, label: item.label, presence: null, ...ui });
  });

  it('reads core_saved items, with and without the message', () => {
    const [known, gone] = [
      { accountId: 'a1', channelId: 'c1', channelLabel: 'general', seq: 5, threadRootSeq: 2, author: ana, at: '2026-12-16T09:00:00Z', preview: 'hello', remindAt: '2026-12-17T09:00:00Z', savedAt: '2026-12-16T10:00:00Z' },
      { accountId: 'a1', channelId: 'c9', channelLabel: '', seq: 6, preview: '', savedAt: '2026-12-16T10:00:00Z' },
    ].map((i) => A.savedItem(i, 'public'));
    expect(known).toEqual({ accountId: 'a1', channelId: 'c1', channelName: 'general', channelKind: 'public', seq: 5, threadRoot: 2, author: 'Ana', at, preview: 'hello', remindAt: Date.parse('2026-12-17T09:00:00Z'), savedAt: Date.parse('2026-12-16T10:00:00Z') });
    expect(gone).toMatchObject({ channelName: '', threadRoot: null, author: null, at: null, remindAt: null });
  });

  it('reads a core_scheduled item', () => {
    expect(A.scheduledItem({ key: 'k1', channelId: 'c1', label: 'general', preview: 'later', sendAt: '2026-12-16T09:00:00Z' })).toEqual({ key: 'k1', channelId: 'c1', label: 'general', preview: 'later', sendAt: at });
  });

  it('reads a core_sidebar answer: rows, person presence, next event', () => {
    const s = A.sidebar(
      {
        accountId: 'a1',
        companyName: 'Acme',
        nextEvent: { title: 'Standup', startsAt: '2026-12-16T09:00:00Z', meetUrl: 'https://meet.example/s' },
        savedCount: 2,
        sections: [
          { kind: 'saved', items: [] },
          { kind: 'channels', items: [{ channelId: 'c1', kind: 'public', label: 'general', badge: { unread: true, mentions: 1 }, muted: true, archived: false, selected: true, draft: true }] },
          {
            kind: 'directMessages',
            items: [
              { channelId: 'd1', kind: 'dm', label: 'Ana', badge: { unread: false, mentions: 0 }, muted: false, archived: false, selected: false, presence: 'away', person: { user: 'u2', state: 'away', statusEmoji: '🌴', statusText: 'Off', dnd: true } },
              { channelId: 'd2', kind: 'dm', label: 'Bob', badge: { unread: false, mentions: 0 }, muted: false, archived: false, selected: false },
            ],
          },
        ],
      },
      '#123456',
    );
    expect(s).toMatchObject({ accountId: 'a1', company: { name: 'Acme', color: '#123456' }, savedCount: 2, nextEvent: { title: 'Standup', start: at, meetUrl: 'https://meet.example/s' } });
    expect(s.sections.map((x) => x.id)).toEqual(['channels', 'direct']);
    expect(s.sections[0].items[0]).toEqual({ id: 'c1', kind: 'public', name: 'general', unread: true, mentions: 1, muted: true, presence: null, status: null, draft: true });
    expect(s.sections[1].items.map((i) => [i.presence, i.status])).toEqual([
      ['dnd', { emoji: '🌴', text: 'Off', inMeeting: false }],
      [null, null],
    ]);
  });

  it('reads a core_channel_info answer: a dm peer takes its presence', () => {
    const c = A.channel({
      accountId: 'a1',
      channelId: 'd1',
      lastSeq: 9,
      readThroughSeq: 8,
      lastReadSeq: 7,
      kind: 'dm',
      label: 'Ana',
      memberCount: 2,
      hasGuests: true,
      canCreateProject: false,
      members: [me, ana],
      notify: 'all',
      muted: false,
      archived: false,
      role: 'member',
      canManage: false,
      canRing: true,
      pinnedCount: 1,
      presence: [{ user: 'u2', state: 'active', inMeeting: true }],
    });
    expect(c).toMatchObject({ id: 'd1', kind: 'dm', name: 'Ana', topic: '', lastSeq: 9, readThroughSeq: 8, lastReadSeq: 7, hasGuests: true, pinnedCount: 1 });
    expect(c.peer).toMatchObject({ id: 'u2', guest: true, presence: 'active', status: { emoji: null, text: null, inMeeting: true } });
    expect(A.channel({ kind: 'public', lastSeq: 4 }).readThroughSeq).toBe(4);
  });

  it('reads core_channel_members entries: presence laid over the user, me from the user', () => {
    const [mine, other] = [
      { user: me, role: 'manager' },
      { user: ana, role: 'member', presence: { user: 'u2', state: 'away', statusText: 'Lunch' } },
    ].map(A.member);
    expect(mine).toEqual({ user: { id: 'u1', guest: false, name: 'Alice', avatar: null, presence: 'offline' }, role: 'manager', me: true });
    expect(other).toMatchObject({ user: { id: 'u2', guest: true, presence: 'away', status: { emoji: null, text: 'Lunch', inMeeting: false } }, role: 'member', me: false });
  });

  it('reads a core_browse_channels entry, its privacy under "private"', () => {
    expect(A.browseEntry({ id: 'c1', name: 'ops', memberCount: 3, archived: false, private: true, joined: true })).toEqual({ id: 'c1', name: 'ops', topic: '', memberCount: 3, archived: false, private: true, joined: true });
  });
});

// Each golden answer by its shape: the UI record must carry what the core wrote, not defaults.
const shapes = Object.entries(golden).map(([path, mod]) => [path.split('/').pop() ?? path, mod.default] as const);
const isObject = (v: unknown): v is Record<string, any> => typeof v === 'object' && v !== null && !Array.isArray(v);

describe('golden answers', () => {
  const windows = shapes.filter(([, v]) => isObject(v) && 'hasMoreBefore' in v);
  const threads = shapes.filter(([, v]) => isObject(v) && 'root' in v && 'replies' in v);
  const sidebars = shapes.filter(([, v]) => isObject(v) && 'sections' in v);
  const completions = shapes.filter(([, v]) => Array.isArray(v) && v.length > 0 && isObject(v[0]) && 'insert' in v[0]);

  const sameMessage = (m: A.Message, raw: Record<string, any>) => {
    expect([m.id, m.seq, m.channelId, m.at, m.deleted, m.threadRoot, m.author.name, m.saved, m.pinned]).toEqual([
      raw.key,
      raw.seq ?? null,
      raw.channelId,
      Date.parse(raw.createdAt),
      raw.deleted,
      raw.threadRootSeq ?? null,
      raw.author.name,
      raw.saved,
      raw.pinned,
    ]);
    expect(m.reactions.map((r) => [r.emoji, r.count])).toEqual(raw.reactions.map((r: any) => [r.emoji, r.count]));
    if (!raw.deleted) expect(m.blocks.length).toBe(raw.blocks.length);
    if (raw.thread) expect(m.thread?.replies).toBe(raw.thread.replyCount);
  };

  it.skipIf(windows.length === 0)('reads the golden core_messages answers', () => {
    for (const [, raw] of windows as [string, Record<string, any>][]) {
      const w = A.messageWindow(raw);
      expect([w.channelId, w.hasBefore, w.hasAfter, w.trimmed, w.lastReadSeq]).toEqual([raw.channelId, raw.hasMoreBefore, raw.hasMoreAfter, raw.historyTrimmed, raw.lastReadSeq]);
      expect(w.messages.length).toBe(raw.messages.length);
      w.messages.forEach((m, i) => sameMessage(m, raw.messages[i]));
    }
  });

  it.skipIf(threads.length === 0)('reads the golden core_thread answers', () => {
    for (const [, raw] of threads as [string, Record<string, any>][]) {
      const t = A.thread(raw);
      sameMessage(t.root, raw.root);
      expect(t.replies.length).toBe(raw.replies.length);
      t.replies.forEach((m, i) => sameMessage(m, raw.replies[i]));
    }
  });

  it.skipIf(sidebars.length === 0)('reads the golden core_sidebar answers', () => {
    for (const [, raw] of sidebars as [string, Record<string, any>][]) {
      const s = A.sidebar(raw);
      const kept = raw.sections.filter((x: any) => x.kind !== 'saved');
      expect([s.accountId, s.company.name, s.savedCount, s.sections.length]).toEqual([raw.accountId, raw.companyName, raw.savedCount, kept.length]);
      s.sections.forEach((section, i) => {
        expect(section.items.map((x) => [x.id, x.kind, x.name, x.unread, x.mentions, x.muted, x.draft])).toEqual(
          kept[i].items.map((x: any) => [x.channelId, x.kind, x.label, x.badge.unread, x.badge.mentions, x.muted, x.draft === true]),
        );
      });
    }
  });

  it.skipIf(completions.length === 0)('reads the golden core_complete answers', () => {
    for (const [, raw] of completions as [string, Record<string, any>[]][]) {
      const items = raw.map(A.completion);
      items.forEach((c, i) => {
        const t = raw[i].target;
        expect([c.insert, c.guest, c.id]).toEqual([raw[i].insert, raw[i].guest === true, t.id ?? null]);
        expect(c.kind).toBe(['bot', 'user', 'channel', 'group'].includes(t.type) ? t.type : 'special');
      });
    }
  });
});
