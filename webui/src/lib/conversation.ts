// Rules of the sidebar and the conversation screens that are worth more than their markup: the
// sidebar's rows and geometry, the sidebar width, status ends, the in-conversation search, the
// forward quote, popup placement and card stripe colours.

import type { SidebarItem, SidebarSection } from './adapters';

export type Row =
  | { type: 'heading'; key: string; section: SidebarSection }
  | { type: 'saved'; key: 'saved' }
  | { type: 'item'; key: string; section: SidebarSection; item: SidebarItem };

export function sidebarRows(sections: SidebarSection[], collapsed: Record<string, boolean>, showSaved: boolean): Row[] {
  const rows: Row[] = [];
  let savedPlaced = !showSaved;
  for (const section of sections) {
    if (!savedPlaced && section.kind !== 'unread') {
      rows.push({ type: 'saved', key: 'saved' });
      savedPlaced = true;
    }
    rows.push({ type: 'heading', key: 'h-' + section.id, section });
    if (!collapsed[section.id]) {
      for (const item of section.items) rows.push({ type: 'item', key: `${section.id}/${item.id}`, section, item });
    }
  }
  if (!savedPlaced) rows.push({ type: 'saved', key: 'saved' });
  return rows;
}

export function rowHeight(row: Row, first: boolean, compact: boolean): number {
  if (row.type === 'item') return compact ? 28 : 32;
  const base = row.type === 'heading' ? 36 : compact ? 28 : 32;
  return base + (first ? 0 : 8);
}

/** Prefix sums: offsets[i] is row i's top, offsets[n] the total. */
export function rowOffsets(rows: Row[], compact: boolean): number[] {
  const out = [0];
  rows.forEach((r, i) => out.push(out[i] + rowHeight(r, i === 0, compact)));
  return out;
}

/** The row at y: the last whose top is at most y, by binary search over the offsets. */
export function rowAt(offsets: number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export const SIDEBAR_MIN = 240;
export const SIDEBAR_MAX = 320;

export function clampWidth(px: number): number {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(px)));
}

export type StatusEnd = 'never' | 'half' | 'hour' | 'today' | 'week';

function at2359(d: Date): number {
  d.setHours(23, 59, 0, 0);
  return d.getTime();
}

export function statusEnd(end: StatusEnd, now: number): number | null {
  switch (end) {
    case 'never':
      return null;
    case 'half':
      return now + 1800000;
    case 'hour':
      return now + 3600000;
    case 'today':
      return at2359(new Date(now));
    case 'week': {
      const d = new Date(now);
      d.setDate(d.getDate() + ((7 - d.getDay()) % 7));
      return at2359(d);
    }
  }
}

/** The channel everyone is in: it cannot be archived or left from here. */
export function isGeneral(channel: { kind: string; name: string }): boolean {
  return channel.kind === 'public' && channel.name === 'algemeen';
}

export function conversationQuery(name: string): string {
  return 'in:"' + name.replaceAll('"', '') + '" ';
}

/** A section name as the core takes it: at most 50 characters. */
export const SECTION_MAX = 50;

const MARKDOWN = /[*_~`[\]\\]/g;

/** The forwarded body: the note, then a quote headed by where it came from. */
export function forwardBody(note: string, origin: string, source: string, link: string | null, viewLabel: string): string {
  const lines = ['> **' + origin.replace(MARKDOWN, (c) => '\\' + c) + '**'];
  for (const l of source.split('\n')) lines.push(l === '' ? '>' : '> ' + l);
  if (link) lines.push('> [' + viewLabel + '](' + link + ')');
  const quote = lines.join('\n');
  return note ? note + '\n\n' + quote : quote;
}

/** A popup placed beside its button, held inside the window. */
export function popupAt(
  button: { left: number; bottom: number },
  win: { width: number; height: number },
  size: { dx: number; width: number; height: number },
): { top: number; left: number } {
  const top = Math.max(8, Math.min(button.bottom + 4, win.height - size.height));
  const left = Math.max(8, Math.min(button.left - size.dx, win.width - size.width));
  return { top, left };
}

export const REACTION_POPUP = { dx: 280, width: 336, height: 370 };
export const SAVE_POPUP = { dx: 200, width: 260, height: 200 };

/** A card's stripe colour: named tones, a lower-case six-digit hex colour, else the rule colour. */
export function stripeColor(stripe: string | null | undefined): string {
  switch (stripe) {
    case 'good':
      return 'var(--color-verified)';
    case 'danger':
      return 'var(--color-exposure)';
    case 'warning':
      return 'var(--talvenor-stripe-warning)';
  }
  return stripe && /^#[0-9a-f]{6}$/.test(stripe) ? stripe : 'var(--color-rule-strong)';
}
