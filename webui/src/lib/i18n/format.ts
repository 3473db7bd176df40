// Formatting by the UI's locale tag; formatters are cached per tag and option set.

import type { I18n } from './i18n.svelte';

const cache = new Map<string, Intl.DateTimeFormat | Intl.NumberFormat>();

function dateFormat(tag: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = 'd' + tag + JSON.stringify(options);
  let f = cache.get(key) as Intl.DateTimeFormat | undefined;
  if (!f) cache.set(key, (f = new Intl.DateTimeFormat(tag, options)));
  return f;
}

function numberFormat(tag: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const key = 'n' + tag + JSON.stringify(options);
  let f = cache.get(key) as Intl.NumberFormat | undefined;
  if (!f) cache.set(key, (f = new Intl.NumberFormat(tag, options)));
  return f;
}

function dayDiff(ms: number, now: number): number {
  const a = new Date(ms);
  const b = new Date(now);
  const da = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
  const db = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
  return Math.round((db - da) / 86400000);
}

export function dayLabel(i: I18n, ms: number, now: number): string {
  const d = dayDiff(ms, now);
  if (d === 0) return i.t('channel.today');
  if (d === 1) return i.t('channel.yesterday');
  const sameYear = new Date(ms).getFullYear() === new Date(now).getFullYear();
  return dateFormat(i.intlTag, { weekday: 'long', day: 'numeric', month: 'long', ...(sameYear ? {} : { year: 'numeric' }) }).format(ms);
}

export function futureDayLabel(i: I18n, ms: number, now: number): string {
  const d = -dayDiff(ms, now);
  if (d === 0) return i.t('time.today');
  if (d === 1) return i.t('time.tomorrow');
  return dateFormat(i.intlTag, { weekday: 'long', day: 'numeric', month: 'long' }).format(ms);
}

export function dateLabel(i: I18n, ms: number, now: number): string {
  const sameYear = new Date(ms).getFullYear() === new Date(now).getFullYear();
  return dateFormat(i.intlTag, { day: 'numeric', month: 'long', ...(sameYear ? {} : { year: 'numeric' }) }).format(ms);
}

export function clockTime(i: I18n, ms: number): string {
  return dateFormat(i.intlTag, { hour: '2-digit', minute: '2-digit' }).format(ms);
}

export function weekdayTime(i: I18n, ms: number): string {
  return dateFormat(i.intlTag, { weekday: 'short' }).format(ms) + ' ' + clockTime(i, ms);
}

export function relativeTime(i: I18n, ms: number, now: number): string {
  const ago = now - ms;
  if (ago >= 0 && ago < 60000) return i.t('time.now');
  if (ago >= 0 && ago < 3600000) return i.plural('time.minutes', Math.floor(ago / 60000));
  if (dayDiff(ms, now) === 0) return clockTime(i, ms);
  return dateFormat(i.intlTag, { day: 'numeric', month: 'short' }).format(ms);
}

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

export function fileSize(i: I18n, bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  return numberFormat(i.intlTag, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value) + ' ' + UNITS[unit];
}

/** How far a transfer of bytes is: "2.5 MB / 8.0 MB", or the bytes alone when the total is unknown. */
export function transferSize(i: I18n, done: number, total: number | null): string {
  return total === null ? fileSize(i, done) : fileSize(i, done) + ' / ' + fileSize(i, total);
}

export function minutesToClock(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}`;
}

export function clockToMinutes(text: string): number | null {
  const match = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const h = Number(match[1]);
  const m = Number(match[2]);
  return h < 24 && m < 60 ? h * 60 + m : null;
}
