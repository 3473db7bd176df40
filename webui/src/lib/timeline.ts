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

export function timelineItems(messages: Message[], hasBefore: boolean, dividerSeq: number | null): Item[] {
  const items: Item[] = [];
  if (!hasBefore) items.push({ kind: 'start', key: 'start' });
  let day: number | null = null;
  messages.forEach((m, i) => {
    const d = localDay(m.at);
    if (d !== day) {
      items.push({ kind: 'day', key: 'day-' + d, at: m.at });
      day = d;
    }
    items.push({ kind: 'message', key: m.id, message: m });
    if (dividerSeq !== null && m.seq === dividerSeq && i < messages.length - 1) items.push({ kind: 'divider', key: 'divider' });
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
