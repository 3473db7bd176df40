// The text store: the current language, lookups with English as the fallback, plural forms by
// the language's rules, and the locale tag for formatting. English and Dutch ship with the page;
// the other tables are separate assets loaded on first use and kept.

import en from './tables/en.json';
import nl from './tables/nl.json';
import { normalise, tagOf } from './languages';

export type Table = { [key: string]: string | Table };
export type Values = Record<string, string | number>;

type Loader = () => Promise<{ default: Table }>;

const assets = import.meta.glob<{ default: Table }>('../../locales/*.json');

export function loaderFor(code: string): Loader | null {
  return (assets[`../../locales/${code}.json`] as Loader | undefined) ?? null;
}

function lookup(table: Table | undefined, key: string): string | undefined {
  let node: string | Table | undefined = table;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

export class I18n {
  locale = $state('nl');
  tag = $state('nl-NL');
  revision = $state(0);
  private rules = new Intl.PluralRules('nl-NL');
  private readonly tables = new Map<string, Table>([
    ['en', en as Table],
    ['nl', nl as Table],
  ]);
  private readonly loading = new Map<string, Promise<void>>();

  constructor(private readonly load: (code: string) => Loader | null = loaderFor) {}

  get intlTag(): string {
    return this.tag;
  }

  private fetch(code: string): Promise<void> {
    if (this.tables.has(code)) return Promise.resolve();
    let pending = this.loading.get(code);
    if (!pending) {
      const loader = this.load(code);
      pending = loader
        ? loader().then((m) => {
            this.tables.set(code, m.default);
          })
        : Promise.reject(new Error('no table for ' + code));
      pending = pending.finally(() => this.loading.delete(code));
      this.loading.set(code, pending);
    }
    return pending;
  }

  set(text: string): Promise<void> {
    const code = normalise(text);
    this.locale = code;
    this.tag = tagOf(code);
    this.rules = new Intl.PluralRules(this.tag);
    if (typeof document !== 'undefined') document.documentElement.lang = code;
    if (this.tables.has(code)) return Promise.resolve();
    return this.fetch(code).then(
      () => {
        this.revision++;
      },
      () => {
        if (this.locale === code) void this.set('en');
      },
    );
  }

  async ready(): Promise<void> {
    try {
      await this.fetch(this.locale);
    } catch {
      // set() has already fallen back to English.
    }
    this.revision++;
  }

  has(code: string): boolean {
    return this.tables.has(code);
  }

  raw(key: string, values?: Values): string {
    void this.revision;
    const text = lookup(this.tables.get(this.locale), key) ?? lookup(this.tables.get('en'), key) ?? key;
    return fill(text, values);
  }

  t(key: string, values?: Values): string {
    return this.raw(key, values);
  }

  plural(key: string, count: number, values: Values = {}): string {
    void this.revision;
    const category = this.rules.select(count);
    const own = this.tables.get(this.locale);
    const chosen = lookup(own, `${key}_${category}`) !== undefined ? `${key}_${category}` : `${key}_other`;
    return this.raw(chosen, { ...values, count });
  }
}

export const i18n = new I18n();
