// The timeline's items (start row, day separators, the "new" divider and the messages) and their
// estimated heights, used until a row has been measured.

import type { Message } from './adapters';

export type Item =
  | { kind: 'start'; key: 'start' }
  | { kind: 'day'; key: string; at: number }
  | { kind: 'divider'; key: 'divider' }
  | { kind: 'message'; key: string; message: Message };

/** The local calendar day of a time, as a number. */
export function localDay(ms: number): number {
  return Math.floor((ms - new Date(ms).getTimezoneOffset() * 60000) / 86400000);
}

/**
 * Where the "new" divider goes: the index of the first message after the read position, when a
 * message at or before it comes first in the window; else -1. The read position is a channel
 * seq, and a thread reply or another event takes one too, so it is often no message of the window.
 */
export function firstUnreadIndex(messages: Message[], dividerSeq: number | null): number {
  if (dividerSeq === null) return -1;
  const k = messages.findIndex((m) => m.seq !== null && m.seq > dividerSeq);
  const read = messages.findIndex((m) => m.seq !== null);
  return k > 0 && read < k ? k : -1;
}

const START: Item = Object.freeze({ kind: 'start', key: 'start' });
const DIVIDER: Item = Object.freeze({ kind: 'divider', key: 'divider' });

/**
 * The items of a window, oldest first. An item that reads as the one `previous` gives for its key
 * (the same message, a day starting at the same time) is that same object: rows shown for it stay
 * as they are when a page arrives or the view scrolls.
 */
export function timelineItems(messages: Message[], hasBefore: boolean, dividerSeq: number | null, previous?: (key: string) => Item | undefined): Item[] {
  const items: Item[] = [];
  if (!hasBefore) items.push(START);
  // A day is drawn once, before its first message: a later message of an earlier day (a send that
  // failed yesterday comes after today's messages) stays under the day shown above it.
  const days = new Set<number>();
  const unread = firstUnreadIndex(messages, dividerSeq);
  messages.forEach((m, i) => {
    const d = localDay(m.at);
    if (!days.has(d)) {
      const key = 'day-' + d;
      const old = previous?.(key);
      items.push(old && old.kind === 'day' && old.at === m.at ? old : { kind: 'day', key, at: m.at });
      days.add(d);
    }
    const old = previous?.(m.id);
    items.push(old && old.kind === 'message' && old.message === m ? old : { kind: 'message', key: m.id, message: m });
    if (i === unread - 1) items.push(DIVIDER);
  });
  return items;
}

export function estimate(item: Item): number {
  switch (item.kind) {
    case 'start':
      return 96;
    case 'day':
      return 40;
    case 'divider':
      return 32;
    case 'message': {
      const m = item.message;
      let h = m.showHeader ? 60 : 28;
      for (const b of m.blocks) {
        if (b.type === 'code') h += 40 + 20 * b.text.split('\n').length;
        else if (b.type === 'list') h += 26 * b.items.length;
      }
      h += 76 * m.attachments.length;
      if (m.reactions.length) h += 34;
      if (m.thread) h += 34;
      return h;
    }
  }
}
