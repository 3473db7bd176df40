// The composer's text work, apart from its component: typed mentions turned into the core's
// tokens, the completion word at the caret, formatting edits on a selection, code detection for
// pastes, quoting and the times the scheduling menus offer. Everything here is a pure function of
// text and selection, so the component stays a thin layer over it.
//
//   toTokens('hi @Anna de Vries', [{ label: '@Anna de Vries', insert: '<@u1>' }])  // 'hi <@u1>'

export interface Chosen {
  label: string;
  insert: string;
}

export interface Edit {
  text: string;
  start: number;
  end: number;
}

const WORDS: Chosen[] = [
  { label: '@here', insert: '<!here>' },
  { label: '@hier', insert: '<!here>' },
  { label: '@channel', insert: '<!channel>' },
  { label: '@kanaal', insert: '<!channel>' },
];

const BEFORE_TRIGGER = /[\s([{"'>*_~]/;
const AFTER_LABEL = /[\p{L}\p{N}_-]/u;

/** Code parts (fences and inline spans) stay as typed; the rest gets its mentions replaced. */
function splitCode(text: string): { code: boolean; text: string }[] {
  const parts: { code: boolean; text: string }[] = [];
  let plain = '';
  let i = 0;
  while (i < text.length) {
    if (text.startsWith('```', i)) {
      const close = text.indexOf('```', i + 3);
      const end = close < 0 ? text.length : close + 3;
      parts.push({ code: false, text: plain }, { code: true, text: text.slice(i, end) });
      plain = '';
      i = end;
      continue;
    }
    if (text[i] === '`') {
      const close = text.indexOf('`', i + 1);
      const newline = text.indexOf('\n', i + 1);
      if (close > i && (newline < 0 || close < newline)) {
        parts.push({ code: false, text: plain }, { code: true, text: text.slice(i, close + 1) });
        plain = '';
        i = close + 1;
        continue;
      }
    }
    plain += text[i++];
  }
  parts.push({ code: false, text: plain });
  return parts.filter((p) => p.text !== '');
}

/** `before` is the character ahead of this part: the end of a code part, or none at the start. */
function replaceMentions(text: string, chosen: Chosen[], before: string | undefined): string {
  const labels = [...chosen].sort((a, b) => b.label.length - a.label.length);
  let out = '';
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    const previous = i === 0 ? before : text[i - 1];
    if ((ch === '@' || ch === '#') && (previous === undefined || BEFORE_TRIGGER.test(previous))) {
      const hit = [...labels, ...WORDS].find(
        (m) => text.startsWith(m.label, i) && !AFTER_LABEL.test(text.slice(i + m.label.length).match(/^./su)?.[0] ?? ''),
      );
      if (hit) {
        out += hit.insert;
        i += hit.label.length;
        continue;
      }
    }
    out += ch;
    i++;
  }
  return out;
}

/** The text as sent: trimmed, and every chosen mention (and the here and channel words) a token. */
export function toTokens(text: string, chosen: Chosen[]): string {
  return splitCode(text.trim())
    .map((p, i, parts) => (p.code ? p.text : replaceMentions(p.text, chosen, parts[i - 1]?.text.at(-1))))
    .join('');
}

export interface Completion {
  trigger: '@' | '#';
  start: number;
  end: number;
  query: string;
}

/** The mention being typed before the caret, if any. */
export function completionAt(text: string, caret: number): Completion | null {
  const m = /(^|\s)([@#])([\p{L}\p{N}_-]*)$/u.exec(text.slice(0, caret));
  if (!m) return null;
  const start = caret - m[3].length - 1;
  return { trigger: m[2] as '@' | '#', start, end: caret, query: m[3] };
}

/** A line whose trimmed text starts with three backticks opens or closes a fence. */
export function insideFence(text: string, caret: number): boolean {
  const lines = text.slice(0, caret).split('\n');
  lines.pop();
  return lines.filter((l) => l.trim().startsWith('```')).length % 2 === 1;
}

const CODE_WORDS = /^(fn|def|func|function|class|import|from|const|let|var|pub|return|if|for|SELECT|FROM|WHERE|#include|package|use)\b/;

export function looksLikeCode(text: string): boolean {
  if (text.includes('```')) return false;
  const lines = text.replace(/\r\n?/g, '\n').split('\n').filter((l) => l.trim() !== '');
  if (lines.length < 2) return false;
  let score = 0;
  for (const line of lines) {
    if (/^( {2,}|\t)\S/.test(line)) score++;
    if (/[{};]\s*$/.test(line) || /^\s*[)\]}]/.test(line)) score++;
    if (CODE_WORDS.test(line.trim())) score++;
    if (/=>|->|::|==|!=|&&|\|\|/.test(line)) score++;
  }
  return score >= Math.max(2, Math.ceil(lines.length / 2));
}

/** Bold, italic, strikethrough and inline code: wraps the selection, or unwraps it. */
export function toggleWrap(text: string, start: number, end: number, marker: string): Edit {
  const n = marker.length;
  if (start >= n && text.slice(start - n, start) === marker && text.slice(end, end + n) === marker) {
    return { text: text.slice(0, start - n) + text.slice(start, end) + text.slice(end + n), start: start - n, end: end - n };
  }
  return { text: text.slice(0, start) + marker + text.slice(start, end) + marker + text.slice(end), start: start + n, end: end + n };
}

export function codeBlock(text: string, start: number, end: number): Edit {
  const inner = text.slice(start, end).replace(/\n$/, '');
  const before = text.slice(0, start);
  const after = text.slice(end);
  const open = (before === '' || before.endsWith('\n') ? '' : '\n') + '```\n';
  const close = '\n```' + (after === '' || after.startsWith('\n') ? '' : '\n');
  const at = before.length + open.length;
  return { text: before + open + inner + close + after, start: at, end: at + inner.length };
}

export type LineKind = 'quote' | 'bullet' | 'number';

const PREFIXED: Record<LineKind, RegExp> = { quote: /^> ?/, bullet: /^[-*] /, number: /^\d+\. / };

/** Quote and list prefixes on every line the selection touches, or off when all have them. */
export function linePrefix(text: string, start: number, end: number, kind: LineKind): Edit {
  // lastIndexOf reads a position before 0 as 0, where a leading newline would be found.
  const from = start > 0 ? text.lastIndexOf('\n', start - 1) + 1 : 0;
  const last = end > start && text[end - 1] === '\n' ? end - 1 : end;
  let to = text.indexOf('\n', last);
  if (to < 0) to = text.length;
  const lines = text.slice(from, to).split('\n');
  const all = lines.every((l) => PREFIXED[kind].test(l));
  const changed = lines.map((l, i) =>
    all ? l.replace(PREFIXED[kind], '') : (kind === 'quote' ? '> ' : kind === 'bullet' ? '- ' : `${i + 1}. `) + l,
  );
  const body = changed.join('\n');
  return { text: text.slice(0, from) + body + text.slice(to), start: from, end: from + body.length };
}

export function makeLink(text: string, start: number, end: number): Edit {
  const sel = text.slice(start, end);
  if (/^(https?:\/\/|mailto:)\S+$/i.test(sel)) {
    const t = text.slice(0, start) + '[](' + sel + ')' + text.slice(end);
    return { text: t, start: start + 1, end: start + 1 };
  }
  const t = text.slice(0, start) + '[' + sel + '](https://)' + text.slice(end);
  const at = start + sel.length + 3;
  return { text: t, start: at, end: at + 'https://'.length };
}

/** Tab and Shift+Tab inside a fence: four spaces in, or one tab or up to four spaces out. */
export function indent(text: string, start: number, end: number, out: boolean): Edit {
  if (!out && start === end) return { text: text.slice(0, start) + '    ' + text.slice(end), start: start + 4, end: start + 4 };
  const from = text.lastIndexOf('\n', start - 1) + 1;
  let to = text.indexOf('\n', end > start && text[end - 1] === '\n' ? end - 1 : end);
  if (to < 0) to = text.length;
  let first = 0;
  let total = 0;
  const lines = text.slice(from, to).split('\n').map((l, i) => {
    if (!out) {
      if (i === 0) first = 4;
      total += 4;
      return '    ' + l;
    }
    const cut = l.startsWith('\t') ? 1 : (/^ {0,4}/.exec(l)?.[0].length ?? 0);
    if (i === 0) first = -cut;
    total -= cut;
    return l.slice(cut);
  });
  const body = lines.join('\n');
  return { text: text.slice(0, from) + body + text.slice(to), start: Math.max(from, start + first), end: Math.max(from, end + total) };
}

/** The quote action: each line quoted, an empty line, then what was already written. */
export function quoteInto(quoted: string, current: string): string {
  const q = quoted.split('\n').map((l) => (l === '' ? '>' : '> ' + l)).join('\n');
  const rest = current.replace(/^\s+/, '');
  return q + '\n\n' + rest;
}

/** The next day at 09:00, local time. */
export function tomorrowMorning(now: number): number {
  const d = new Date(now);
  d.setDate(d.getDate() + 1);
  d.setHours(9, 0, 0, 0);
  return d.getTime();
}

/** The next Monday at 09:00, local time: a week later when today is a Monday. */
export function nextMonday(now: number): number {
  const d = new Date(now);
  const days = ((8 - d.getDay()) % 7) || 7;
  d.setDate(d.getDate() + days);
  d.setHours(9, 0, 0, 0);
  return d.getTime();
}

/** Unsent texts of every composer of the page, by draft key. */
export const drafts = new Map<string, string>();

/** The mentions chosen in those texts, by the same key: without them a chosen person goes out as plain text. */
export const mentions = new Map<string, Chosen[]>();

/** Cuts a text to at most `max` code points, never through a surrogate pair. */
export function cutCodePoints(text: string, max: number): string {
  const points = [...text];
  return points.length <= max ? text : points.slice(0, max).join('');
}

/**
 * Holds a field to `max` code points while it is typed in, the caret kept where it was, and
 * answers the text kept. The core counts a field's limit in code points; a browser's maxlength
 * counts UTF-16 units and would stop a text full of emoji at half of what the core takes.
 */
export function keepCodePoints(field: HTMLInputElement | HTMLTextAreaElement, max: number): string {
  const cut = cutCodePoints(field.value, max);
  if (cut !== field.value) {
    const caret = Math.min(field.selectionStart ?? cut.length, cut.length);
    field.value = cut;
    field.setSelectionRange(caret, caret);
  }
  return cut;
}
