import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { capCount, slotLabel } from '../src/app/rail';
import { account } from '../src/lib/adapters';
import { I18n } from '../src/lib/i18n/i18n.svelte';

// Tests run from the web UI's folder (npm and CTest both start them there).
const at = (path: string) => join(process.cwd(), path);

describe('the page', () => {
  const html = readFileSync(at('index.html'), 'utf8');

  it('is titled, starts in Dutch and carries no inline script or style', () => {
    expect(html).toContain('<title>morquel Talvenor</title>');
    expect(html).toMatch(/<html lang="nl">/);
    for (const tag of html.match(/<script[^>]*>/g) ?? []) expect(tag).toMatch(/\ssrc=/);
    expect(html).not.toMatch(/<style|\sstyle=|\son[a-z]+=/);
  });

  it('loads only the Latin and Latin-extended font files', () => {
    const css = readFileSync(at('src/styles/fonts.css'), 'utf8');
    const files = [...css.matchAll(/url\('([^']+)'\)/g)].map((m) => m[1]);
    expect(files.length).toBe(20);
    for (const f of files) expect(f).toMatch(/-latin(-ext)?-\d00-normal\.woff2$/);
  });

  it('writes no style attributes in the component templates, the screens\' folders included', () => {
    const dirs = ['src/components/', 'src/app/'];
    let read = 0;
    for (const dir of dirs) {
      for (const name of readdirSync(at(dir), { recursive: true, encoding: 'utf8' }).filter((n) => n.endsWith('.svelte'))) {
        expect(readFileSync(at(dir + name), 'utf8'), name).not.toMatch(/\sstyle=["{]/);
        read++;
      }
    }
    expect(read).toBeGreaterThan(40);
  });
});

describe('account rail', () => {
  const i18n = new I18n(() => null);

  it.each([
    [0, '0'],
    [99, '99'],
    [100, '99+'],
    [120, '99+'],
  ])('writes %i as %s', (n, text) => expect(capCount(n)).toBe(text));

  it('joins name, counts, state and shortcut, without a shortcut from the tenth account', async () => {
    await i18n.set('en');
    const a = account({ companyName: 'Acme', connection: 'offline', badge: { unread: true, mentions: 3 } });
    expect(slotLabel(i18n, a, 0, 'Ctrl+')).toBe('Acme, 3 mentions, Offline, Ctrl+1');
    const b = account({ companyName: 'Beta', connection: 'online', badge: { unread: true, mentions: 0 } });
    expect(slotLabel(i18n, b, 8, '⌘')).toBe('Beta, Unread messages, ⌘9');
    expect(slotLabel(i18n, b, 9, '⌘')).toBe('Beta, Unread messages');
  });
});
