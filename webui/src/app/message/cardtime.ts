// Times on cards, in the UI's language.

import { clockTime as clock, dateLabel as date } from '../../lib/i18n/format';
import { i18n } from '../../lib/i18n/i18n.svelte';
import { localDay } from '../../lib/timeline';

export const clockTime = (ms: number) => clock(i18n, ms);
export const dateLabel = (ms: number, now: number) => date(i18n, ms, now);
export const localDayOf = localDay;

export function eventWhen(start: number, end: number): string {
  const day = new Intl.DateTimeFormat(i18n.intlTag, { weekday: 'short', day: 'numeric', month: 'short' }).format(start);
  return day + ' ' + clockTime(start) + ' - ' + clockTime(end);
}
