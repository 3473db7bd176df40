// The rules behind the dialogs and views around a conversation, kept apart from the components so
// each can be tried on its own: channel names, error texts, the meeting planner's first start,
// search chips, merging server hits, keyword and slash-command lists, forward targets.
//
// Everything here is pure and runs on the page's single event loop.

import { plainText, type Message } from './adapters';
import { isUiError } from './errors';

/** Counts code points, as every field limit does. */
export const codePoints = (text: string) => [...text].length;

/** The longest channel topic the core takes, in code points. */
export const TOPIC_MAX = 250;

const CHANNEL_NAME = /^[a-z0-9][a-z0-9_-]{0,79}$/;

/** The name a typed channel name becomes, and whether the service takes it. */
export function channelName(typed: string): { name: string; valid: boolean } {
  const name = typed.trim().toLowerCase().replace(/^#/, '').replace(/\s+/g, '-');
  return { name, valid: CHANNEL_NAME.test(name) };
}

/** The text key a failed channel action shows. */
export function channelErrorKey(error: unknown): string {
  const code = isUiError(error) ? error.code : '';
  switch (code) {
    case 'NAME_TAKEN':
    case 'CONFLICT':
      return 'channels.nameTaken';
    case 'FORBIDDEN':
      return 'channels.forbidden';
    case 'VALIDATION_ERROR':
      return 'channels.nameRule';
    case 'UPSTREAM_UNAVAILABLE':
      return 'errors.network';
    default:
      return 'errors.generic';
  }
}

/** The text key a failed app or webhook change shows. */
export function appErrorKey(error: unknown): string {
  const message = isUiError(error) ? error.message : error instanceof Error ? error.message : String(error ?? '');
  if (message.includes('url_verification')) return 'apps.verificationFailed';
  if (isUiError(error) && error.code === 'VALIDATION_ERROR') return 'apps.invalid';
  return 'errors.generic';
}

export const errorCode = (error: unknown) => (isUiError(error) ? error.code : '');

/** Now plus 30 minutes, rounded up to the next half hour, local time. */
export function plannerStart(now: number): number {
  const d = new Date(now + 30 * 60000);
  if (d.getMinutes() < 30) d.setMinutes(30, 0, 0);
  else d.setHours(d.getHours() + 1, 0, 0, 0);
  return d.getTime();
}

/** Local midnight of a day and the same plus 24 hours. */
export function dayRange(ms: number): { from: number; to: number } {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return { from: d.getTime(), to: d.getTime() + 86400000 };
}

const pad = (n: number) => String(n).padStart(2, '0');

/** YYYY-MM-DD of the local calendar day. */
export function localDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** A local date and HH:MM back to an instant, or null when either does not parse. */
export function localInstant(date: string, time: string): number | null {
  const dm = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const tm = /^(\d{1,2}):(\d{2})$/.exec(time);
  if (!dm || !tm) return null;
  const [h, min] = [Number(tm[1]), Number(tm[2])];
  if (h > 23 || min > 59) return null;
  const d = new Date(Number(dm[1]), Number(dm[2]) - 1, Number(dm[3]), h, min, 0, 0);
  return Number.isNaN(d.getTime()) || d.getDate() !== Number(dm[3]) ? null : d.getTime();
}

export const clockOf = (ms: number) => {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

/** The server is asked this long after the last change of the query. */
export const SERVER_WAIT_MS = 350;
/** Browsing channels asks this long after the last key. */
export const BROWSE_WAIT_MS = 150;

// Search chips. The core reads both languages' operator words; the chips write the UI's.

const OPERATORS = {
  en: ['from', 'has', 'file', 'on', 'after', 'before', 'today', 'yesterday'],
  nl: ['van', 'heeft', 'bestand', 'op', 'na', 'voor', 'vandaag', 'gisteren'],
};
// The operators and values a chip token uses, by their English word.
const SAME = new Map<string, string>();
for (let i = 0; i < OPERATORS.en.length; i++) {
  SAME.set(OPERATORS.en[i], OPERATORS.en[i]);
  SAME.set(OPERATORS.nl[i], OPERATORS.en[i]);
}
const canonical = (word: string) => SAME.get(word.toLowerCase()) ?? word.toLowerCase();
const VALUES = new Set(['file', 'today', 'yesterday']);

export interface Chip {
  id: 'from' | 'inChannel' | 'hasFile' | 'hasLink' | 'today' | 'week';
  label: string;
  token: string;
}

export function chips(locale: string, now: number): Chip[] {
  const w = locale === 'nl' ? OPERATORS.nl : OPERATORS.en;
  const [from, has, file, on, after, , today] = w;
  return [
    { id: 'from', label: 'search.from', token: `${from}:@` },
    { id: 'inChannel', label: 'search.inChannel', token: 'in:#' },
    { id: 'hasFile', label: 'search.hasFile', token: `${has}:${file}` },
    { id: 'hasLink', label: 'search.hasLink', token: `${has}:link` },
    { id: 'today', label: 'search.today', token: `${on}:${today}` },
    { id: 'week', label: 'search.week', token: `${after}:${localDate(now - 604800000)}` },
  ];
}

/** Whether a word of the query stands for a chip's token. */
export function matchesToken(word: string, token: string): boolean {
  const [wi, ti] = [word.indexOf(':'), token.indexOf(':')];
  if (wi < 0 || ti < 0) return false;
  if (canonical(word.slice(0, wi)) !== canonical(token.slice(0, ti))) return false;
  const [wv, tv] = [word.slice(wi + 1), token.slice(ti + 1)];
  if (tv === '@' || tv === '#') return true;
  const across = (v: string) => (VALUES.has(canonical(v)) ? canonical(v) : v.toLowerCase());
  return across(wv) === across(tv);
}

/**
 * The words of a query as the core reads them: split at white space, except that a double quote
 * opening a word or right after its first colon (`in:"Ana Lopez"`) holds it together up to the
 * closing quote.
 */
export function queryWords(query: string): string[] {
  const words: string[] = [];
  const space = /\s/;
  let i = 0;
  while (i < query.length) {
    if (space.test(query[i])) {
      i++;
      continue;
    }
    const start = i;
    const colon = query.indexOf(':', i);
    let j = i;
    while (j < query.length && !space.test(query[j])) j++;
    const open = query[i] === '"' ? i : colon >= 0 && colon < j && query[colon + 1] === '"' ? colon + 1 : -1;
    if (open >= 0) {
      const close = query.indexOf('"', open + 1);
      j = close < 0 ? query.length : close + 1;
      while (j < query.length && !space.test(query[j])) j++;
    }
    words.push(query.slice(start, j));
    i = j;
  }
  return words;
}

/** The query after a chip is clicked, and where the caret goes. */
export function toggleChip(query: string, token: string): { query: string; caret: number } {
  const words = queryWords(query);
  const at = words.findIndex((w) => matchesToken(w, token));
  if (at >= 0) {
    words.splice(at, 1);
    const text = words.length ? words.join(' ') + ' ' : '';
    return { query: text, caret: text.length };
  }
  const open = token.endsWith('@') || token.endsWith('#');
  const rest = words.join(' ');
  const text = open ? token + (rest ? ' ' + rest + ' ' : '') : [token, ...words].join(' ') + ' ';
  return { query: text, caret: open ? token.length : text.length };
}

export interface HitKey {
  accountId: string;
  channelId: string;
  seq: number;
  at: number;
}

/** Server hits not already among the local ones (nor twice), newest first. */
export function serverHits<H extends HitKey>(local: H[], answers: PromiseSettledResult<H[]>[]): { hits: H[]; failed: boolean } {
  const key = (h: HitKey) => `${h.accountId}/${h.channelId}/${h.seq}`;
  const seen = new Set(local.map(key));
  const hits: H[] = [];
  let failed = false;
  for (const a of answers) {
    if (a.status === 'rejected') {
      failed = true;
      continue;
    }
    for (const h of a.value) {
      if (seen.has(key(h))) continue;
      seen.add(key(h));
      hits.push(h);
    }
  }
  hits.sort((a, b) => b.at - a.at);
  return { hits, failed };
}

/** The keyword field's text as the list kept: 1 to 50 characters each, once each, at most 50. */
export function parseKeywords(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(',')) {
    const word = part.trim();
    const n = codePoints(word);
    if (n < 1 || n > 50 || out.includes(word)) continue;
    out.push(word);
    if (out.length === 50) break;
  }
  return out;
}

/** An app's commands text: one command per line, its first word lower-cased, the rest its description. */
export function parseCommands(text: string): { command: string; description?: string }[] {
  const out: { command: string; description?: string }[] = [];
  for (const line of text.split('\n')) {
    const words = line.trim().split(/\s+/).filter(Boolean);
    if (!words.length) continue;
    const description = words.slice(1).join(' ');
    out.push({ command: words[0].toLowerCase(), ...(description ? { description } : {}) });
  }
  return out;
}

export const commandsText = (commands: { command: string; description?: string | null }[]) =>
  commands.map((c) => [c.command, c.description ?? ''].join(' ').trim()).join('\n');

export const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

/** Switcher items that can take a forwarded message: the same account's, with a channel, at most 8. */
export function forwardTargets<T extends { accountId: string; channelId: string | null }>(items: T[], accountId: string): T[] {
  return items.filter((i) => i.accountId === accountId && !!i.channelId).slice(0, 8);
}

/** Work hours switched on: Monday to Friday (0 is Monday), 09:00 to 17:30. */
export const DEFAULT_WORK_HOURS = { days: [0, 1, 2, 3, 4], start: 540, end: 1050 };

/** A meeting as the planner hands it over: the attendees leave out the user. */
export interface Plan {
  title: string;
  start: number;
  end: number;
  attendees: string[];
  withMeet: boolean;
}

/** A message's text on one line, as a pin shows it. */
export function messageText(m: Pick<Message, 'blocks'>): string {
  return m.blocks
    .map((b) => (b.type === 'code' ? b.text : b.type === 'list' ? b.items.map(plainText).join(' ') : plainText(b.inlines)))
    .join(' ');
}
