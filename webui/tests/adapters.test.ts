import { describe, expect, it } from 'vitest';
import * as A from '../src/lib/adapters';

describe('view adapters', () => {
  it.each([
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['https://cdn.example/a.png', null],
    ['data:text/html,<b>', null],
    [undefined, null],
  ])('keeps the image %s only when inline', (url, kept) => {
    expect(A.image(url)).toBe(kept);
    expect(A.user({ id: 'u', name: 'N', avatarUrl: url }).avatar).toBe(kept);
  });

  it.each([
    ['idle', 'connecting'],
    ['connecting', 'connecting'],
    ['syncing', 'connected'],
    ['online', 'connected'],
    ['offline', 'offline'],
    ['signInRequired', 'signed_out'],
    ['updateRequired', 'signed_out'],
    ['weird', 'offline'],
  ])('folds the connection %s into %s', (core, ui) => {
    expect(A.account({ connection: core }).connection).toBe(ui);
  });

  it('drops the saved section and numbers custom sections after it', () => {
    const view = A.sidebar({
      accountId: 'a',
      sections: [
        { kind: 'unread', items: [] },
        { kind: 'saved', items: [] },
        { kind: 'channels', items: [{ channelId: 'c', kind: 'public', label: 'general', badge: { unread: true, mentions: 2 } }] },
        { kind: 'custom', title: 'Projects', items: [] },
        { kind: 'directMessages', items: [] },
      ],
    });
    expect(view.sections.map((s) => [s.id, s.kind])).toEqual([
      ['unread', 'unread'],
      ['channels', 'channels'],
      ['custom-2', 'custom'],
      ['direct', 'direct'],
    ]);
    expect(view.company.color).toBe('#636e80');
    expect(view.sections[1].items[0]).toMatchObject({ id: 'c', name: 'general', unread: true, mentions: 2, draft: false });
  });

  it('turns work days 1..7 into 0..6 and back', () => {
    const core = {
      theme: 'dark',
      notifications: [{ accountId: 'a', enabled: true, workHours: { days: [1, 2, 3, 4, 5], startMinute: 540, endMinute: 1020 }, mutedUntil: 'x' }],
      server: [{ accountId: 'a', keywords: ['deploy'], mailDigest: true, dndUntil: '2000-01-01T00:00:00Z' }],
    };
    const ui = A.preferences(core, 'nl', 264);
    expect(ui.notifications[0]).toMatchObject({ workHours: { days: [0, 1, 2, 3, 4], start: 540, end: 1020 }, mailDigest: true, keywords: ['deploy'], dndUntil: null, level: 'all' });
    const back = A.corePreferences(ui, core);
    expect(back.notifications[0]).toMatchObject({ workHours: { days: [1, 2, 3, 4, 5], startMinute: 540, endMinute: 1020 }, mutedUntil: 'x' });
    expect(back.server).toBe(core.server);
    expect(A.corePreferences(ui, null)).toMatchObject({ startAtLogin: false, server: [] });
  });

  it('flattens a quote into one block with line breaks and a code inline', () => {
    const [quote] = A.blocks([
      {
        type: 'quote',
        blocks: [
          { type: 'paragraph', inlines: [{ type: 'text', text: 'one' }] },
          { type: 'paragraph', inlines: [{ type: 'bold', children: [{ type: 'italic', children: [{ type: 'text', text: 'two' }] }] }] },
          { type: 'code', text: 'x = 1' },
        ],
      },
    ]);
    expect(quote).toEqual({
      type: 'quote',
      inlines: [
        { type: 'text', text: 'one' },
        { type: 'text', text: '\n' },
        { type: 'text', text: 'two', bold: true, italic: true },
        { type: 'text', text: '\n' },
        { type: 'code', text: 'x = 1' },
      ],
    });
  });

  it('keeps a list quoted in a message, one line per item under its marker', () => {
    const item = (text: string) => [{ type: 'text', text }];
    const [quote] = A.blocks([
      {
        type: 'quote',
        blocks: [
          { type: 'paragraph', inlines: item('steps:') },
          { type: 'list', ordered: true, start: 3, items: [item('build'), [{ type: 'bold', children: item('ship') }]] },
          { type: 'list', ordered: false, start: 1, items: [item('milk')] },
        ],
      },
    ]);
    expect(quote.type === 'quote' && A.plainText(quote.inlines)).toBe('steps:\n3. build\n4. ship\n• milk');
    expect(quote).toMatchObject({ inlines: expect.arrayContaining([{ type: 'text', text: 'ship', bold: true }]) });
  });

  it('shows a link without children as its address', () => {
    expect(A.inlines([{ type: 'link', url: 'https://x.org', children: [] }])).toEqual([{ type: 'link', href: 'https://x.org', text: 'https://x.org' }]);
  });

  it('drops a rich card of unknown blocks unless it has a fallback', () => {
    expect(A.card({ type: 'rich', blocks: [{ type: 'carousel' }] }, 'A', 0)).toBeNull();
    expect(A.card({ type: 'rich', blocks: [{ type: 'carousel' }], fallback: 'Build passed' }, 'A', 0)).toMatchObject({
      kind: 'rich',
      blocks: [{ type: 'text', blocks: [{ type: 'paragraph', inlines: [{ type: 'text', text: 'Build passed' }] }] }],
    });
    expect(A.card({ type: 'hologram' }, 'A', 0)).toBeNull();
  });

  it('reads a person of the busy times by the user record and the periods by their start and end', () => {
    const person = { user: { id: 'u-b', name: 'Bob', kind: 'user', guest: false, isMe: false }, email: 'bob@acme.test', known: true, busy: [{ startsAt: '2026-12-17T15:10:00Z', endsAt: '2026-12-17T16:00:00Z' }] } as const;
    expect(A.freeBusy(person)).toEqual({ userId: 'u-b', name: 'Bob', email: 'bob@acme.test', known: true, busy: [{ start: Date.parse('2026-12-17T15:10:00Z'), end: Date.parse('2026-12-17T16:00:00Z') }] });
    expect(A.freeBusy({ user: null, busy: null })).toEqual({ userId: '', name: '', email: '', known: false, busy: [] });
  });

  it('draws a command\'s answer as blocks and cards, and an answer without cards as blocks alone', () => {
    const answer = A.commandResult({ blocks: [{ type: 'paragraph', inlines: [{ type: 'bold', children: [{ type: 'text', text: 'hi' }] }] }], cards: [{ type: 'rich', blocks: [{ type: 'divider' }] }], inChannel: false }, 0);
    expect(answer).toMatchObject({ blocks: [{ type: 'paragraph', inlines: [{ type: 'text', text: 'hi', bold: true }] }], cards: [{ kind: 'rich' }], inChannel: false });
    expect(A.commandResult({ blocks: [], inChannel: true }, 0)).toEqual({ blocks: [], cards: [], inChannel: true });
  });

  it('reads a pending message as sending and a deleted one without content', () => {
    const m = A.message({ key: 'k', channelId: 'c', author: { id: 'u', name: 'U', isMe: true }, delivery: 'pending', blocks: [{ type: 'paragraph', inlines: [] }], grouped: true });
    expect(m).toMatchObject({ id: 'k', seq: null, state: 'sending', own: true, showHeader: false, blocks: [{ type: 'paragraph', inlines: [] }] });
    expect(A.message({ key: 'k', deleted: true, blocks: [{ type: 'paragraph', inlines: [] }] }).blocks).toEqual([]);
  });
});
