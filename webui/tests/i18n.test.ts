import { describe, expect, it } from 'vitest';
import { I18n, loaderFor, type Table } from '../src/lib/i18n/i18n.svelte';
import { LANGUAGES, normalise } from '../src/lib/i18n/languages';
import { clockToMinutes, dayLabel, fileSize, futureDayLabel, relativeTime } from '../src/lib/i18n/format';
import en from '../src/lib/i18n/tables/en.json';
import { CoreBridge } from '../src/lib/bridge';
import { FakeEvents, FakeIpc } from './support';

const de: Table = { rail: { mentions_one: '{count} Erwähnung', mentions_other: '{count} Erwähnungen' }, login: { step: 'Schritt {current} von {total}' } };
const lt: Table = { rail: { mentions_other: '{count} paminėjimų' } };

function store(tables: Record<string, Table | 'fail'> = { de, lt }) {
  return new I18n((code) => {
    const t = tables[code];
    if (!t) return null;
    return () => (t === 'fail' ? Promise.reject(new Error('gone')) : Promise.resolve({ default: t }));
  });
}

describe('texts', () => {
  it.each([
    ['nb-NO', 'nb'],
    ['no', 'nb'],
    ['pt-BR', 'pt'],
    ['zh-CN', 'en'],
    [' DE_at ', 'de'],
    ['sr@latin', 'sr'],
    ['', 'en'],
  ])('normalises %s to %s', (text, code) => expect(normalise(text)).toBe(code));

  it('starts in Dutch', () => {
    const i = store();
    expect([i.locale, i.tag, i.t('login.network')]).toEqual(['nl', 'nl-NL', 'Geen verbinding. Controleer je netwerk en probeer het opnieuw.']);
  });

  it('falls back to English, then to the key, and keeps unknown placeholders', async () => {
    const i = store();
    await i.set('de');
    expect(i.t('login.step', { current: 1, total: 3 })).toBe('Schritt 1 von 3');
    expect(i.t('login.network')).toBe('No connection. Check your network and try again.');
    expect(i.t('nowhere.key')).toBe('nowhere.key');
    expect(i.t('status.nowhere')).toBe('status.nowhere');
    expect(i.t('login.step', { current: 2 })).toBe('Schritt 2 von {total}');
  });

  it('chooses the plural form by the language rules, else the other form', async () => {
    const i = store();
    await i.set('en');
    expect(i.plural('rail.mentions', 1)).toBe('1 mention');
    expect(i.plural('rail.mentions', 5)).toBe('5 mentions');
    await i.set('lt');
    expect(i.plural('rail.mentions', 1)).toBe('1 paminėjimų');
  });

  it('switches to English when a table cannot be loaded', async () => {
    const i = store({ fi: 'fail' });
    await i.set('fi');
    await Promise.resolve();
    expect(i.locale).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('loads a table once for concurrent requests', async () => {
    let loads = 0;
    const i = new I18n(() => () => {
      loads++;
      return Promise.resolve({ default: de });
    });
    await Promise.all([i.set('de'), i.ready(), i.ready()]);
    expect(loads).toBe(1);
  });

  it('persists the chosen language under talvenor.locale', async () => {
    const ipc = new FakeIpc();
    const bridge = new CoreBridge(ipc, new FakeEvents(), null);
    await bridge.setPreferences({ theme: 'system', density: 'compact', launchAtLogin: false, locale: 'sv', sidebarWidth: 280, notifications: [] });
    expect(localStorage.getItem('talvenor.locale')).toBe('sv');
    expect(localStorage.getItem('talvenor.sidebarWidth')).toBe('280');
    expect((await bridge.preferences()).locale).toBe('sv');
  });

  it.each([
    [999, '999 B'],
    [1500, '1.5 kB'],
    [15000, '15 kB'],
    [2_500_000_000, '2.5 GB'],
  ])('writes %i bytes as %s', async (bytes, text) => {
    const i = store();
    await i.set('en');
    expect(fileSize(i, bytes)).toBe(text);
  });

  it.each([
    ['9:05', 545],
    ['23:59', 1439],
    ['24:00', null],
    ['7:60', null],
    ['x', null],
  ])('reads the clock %s as %s minutes', (text, minutes) => expect(clockToMinutes(text)).toBe(minutes));
});

type Flat = Record<string, string>;

function flatten(table: Table, prefix = ''): Flat {
  const out: Flat = {};
  for (const [k, v] of Object.entries(table)) {
    if (typeof v === 'string') out[prefix + k] = v;
    else Object.assign(out, flatten(v, `${prefix}${k}.`));
  }
  return out;
}

const PLURAL = /_(zero|one|two|few|many|other)$/;
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

function needed(tag: string): Set<string> {
  const rules = new Intl.PluralRules(tag);
  const cats = new Set<string>(['other']);
  // Counts are whole numbers; a million reaches the "many" of the Romance languages.
  for (const n of [...Array(201).keys(), 1000000]) cats.add(rules.select(n));
  return cats;
}

describe('language tables', () => {
  const english = flatten(en as Table);
  const bases = new Set(Object.keys(english).filter((k) => PLURAL.test(k)).map((k) => k.replace(PLURAL, '')));

  it.each(LANGUAGES.map((l) => [l.code, l.tag]))('%s holds every key with the same placeholders and its plural forms', async (code, tag) => {
    const table = code === 'en' ? (en as Table) : code === 'nl' ? (await import('../src/lib/i18n/tables/nl.json')).default : (await loaderFor(code)!()).default;
    const own = flatten(table as Table);
    const cats = needed(tag);
    for (const [key, text] of Object.entries(english)) {
      if (PLURAL.test(key)) continue;
      expect(own[key], `${code} ${key}`).toBeTypeOf('string');
      expect(own[key].trim(), `${code} ${key}`).not.toBe('');
      expect(placeholders(own[key]), `${code} ${key}`).toEqual(placeholders(text));
    }
    for (const base of bases) {
      const forms = Object.keys(own).filter((k) => k.replace(PLURAL, '') === base && PLURAL.test(k));
      expect(new Set(forms.map((k) => k.match(PLURAL)![1])), `${code} ${base}`).toEqual(cats);
      for (const f of forms) expect(placeholders(own[f]), `${code} ${f}`).toEqual(placeholders(english[`${base}_other`]));
    }
    const extra = Object.keys(own).filter((k) => !(k in english) && !bases.has(k.replace(PLURAL, '')));
    expect(extra, code).toEqual([]);
  });
});

describe('dates and times', () => {
  const now = new Date(2026, 5, 10, 12, 0, 0).getTime();

  it.each([
    [new Date(2026, 5, 10, 8, 0).getTime(), 'Today'],
    [new Date(2026, 5, 9, 23, 59).getTime(), 'Yesterday'],
    [new Date(2026, 5, 3, 9, 0).getTime(), 'Wednesday 3 June'],
    [new Date(2025, 11, 24, 9, 0).getTime(), 'Wednesday, 24 December 2025'],
  ])('labels the day of %i as %s', async (ms, text) => {
    const i = store();
    await i.set('en');
    expect(dayLabel(i, ms, now)).toBe(text);
  });

  it.each([
    [now - 30_000, 'just now'],
    [now - 60_000, '1 minute ago'],
    [now - 59 * 60_000, '59 minutes ago'],
    [now - 2 * 3600_000, '10:00'],
    [new Date(2026, 4, 2, 9, 0).getTime(), '2 May'],
  ])('writes %i relative to noon as %s', async (ms, text) => {
    const i = store();
    await i.set('en');
    expect(relativeTime(i, ms, now)).toBe(text);
  });

  it('names tomorrow in the language of the UI', async () => {
    const i = store();
    await i.set('nl');
    expect(futureDayLabel(i, now + 86_400_000, now)).toBe('Morgen');
  });
});
