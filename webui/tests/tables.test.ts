// Every language table against English: no word written twice in a row, the same placeholders as
// the English text, and no space at either end.

import { describe, expect, it } from 'vitest';
import type { Table } from '../src/lib/i18n/i18n.svelte';
import { LANGUAGES } from '../src/lib/i18n/languages';
import en from '../src/lib/i18n/tables/en.json';
import nl from '../src/lib/i18n/tables/nl.json';

const assets = import.meta.glob<{ default: Table }>('../src/locales/*.json', { eager: true });
const tables: Record<string, Table> = { en: en as Table, nl: nl as Table };
for (const [path, mod] of Object.entries(assets)) tables[path.replace(/^.*\/(\w+)\.json$/, '$1')] = mod.default;

// Languages where the same word twice is grammar, with the words that may stand so (French
// reflexives "vous vous êtes", German "die die", Dutch "dat dat"). Anywhere else it is a slip.
const DOUBLED_ALLOWED: Record<string, string[]> = {
  de: ['die', 'der', 'das'],
  fr: ['nous', 'vous'],
  nl: ['dat'],
};

const PLURAL = /_(zero|one|two|few|many|other)$/;

function flatten(table: Table, prefix = ''): [string, string][] {
  return Object.entries(table).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : flatten(v as Table, `${prefix}${k}.`),
  );
}

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

function doubled(text: string): string[] {
  // Words with their inner hyphens and apostrophes ("DNS-në" is one word), and what lies between.
  const words = [...text.matchAll(/[\p{L}\p{M}\p{N}](?:[\p{L}\p{M}\p{N}'’-]*[\p{L}\p{M}\p{N}])?/gu)];
  const out = new Set<string>();
  for (let i = 1; i < words.length; i++) {
    const [a, b] = [words[i - 1], words[i]];
    const between = text.slice(a.index! + a[0].length, b.index);
    if (/^\s+$/u.test(between) && /\p{L}/u.test(a[0]) && a[0].toLocaleLowerCase() === b[0].toLocaleLowerCase()) out.add(a[0].toLocaleLowerCase());
  }
  return [...out];
}

const english = new Map(flatten(tables.en));
// A plural text is held to the placeholders of the English forms of its key.
const englishPlural = new Map<string, string[]>();
for (const [key, text] of english) {
  if (!PLURAL.test(key)) continue;
  const base = key.replace(PLURAL, '');
  englishPlural.set(base, [...new Set([...(englishPlural.get(base) ?? []), ...placeholders(text)])].sort());
}

function faultsOf(code: string, table: Table): string[] {
  const faults: string[] = [];
  for (const [key, text] of flatten(table)) {
    for (const word of doubled(text)) {
      if (!DOUBLED_ALLOWED[code]?.includes(word)) faults.push(`${key}: "${word} ${word}" in ${JSON.stringify(text)}`);
    }
    if (text !== text.trim()) faults.push(`${key}: space at an end of ${JSON.stringify(text)}`);
    const own = placeholders(text);
    if (PLURAL.test(key)) {
      const base = key.replace(PLURAL, '');
      const allowed = englishPlural.get(base);
      if (!allowed) continue;
      const added = own.filter((p) => !allowed.includes(p));
      // A form for one may say "a minute" instead of "{count} minutes"; the other form may not.
      const needed = key.endsWith('_other') ? placeholders(english.get(`${base}_other`) ?? '') : [];
      const missing = needed.filter((p) => !own.includes(p));
      if (added.length || missing.length) faults.push(`${key}: added ${added}, missing ${missing} in ${JSON.stringify(text)}`);
    } else if (english.has(key)) {
      const want = placeholders(english.get(key)!);
      if (own.join() !== want.join()) faults.push(`${key}: {${own}} against English {${want}} in ${JSON.stringify(text)}`);
    }
  }
  return faults;
}

describe('language tables', () => {
  it('holds all 34 languages', () => {
    expect(Object.keys(tables).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
    expect(Object.keys(tables)).toHaveLength(34);
  });

  it.each(Object.keys(tables).sort())('%s: no doubled word, the placeholders of English, no outer spaces', (code) => {
    expect(faultsOf(code, tables[code])).toEqual([]);
  });

  it('finds what it looks for', () => {
    expect(doubled('You signed in in in the browser')).toEqual(['in']);
    expect(doubled('Der Der Hund')).toEqual(['der']);
    expect(doubled('Ein Reiseziel, ziel')).toEqual([]);
    expect(doubled('{count} {count}')).toEqual([]);
    expect(doubled('kontrollojë DNS-në në portal')).toEqual([]);
    const slips = faultsOf('xx', { login: { step: 'Schritt {current} von {totl} ', notEnabled: 'Nicht für {company} {extra}' }, rail: { mentions_other: 'Erwähnungen' } });
    expect(slips).toHaveLength(4);
    expect(slips.join('\n')).toMatch(/login.step: space.*\n.*login.step: \{current,totl\} against English \{current,total\}/);
  });
});
