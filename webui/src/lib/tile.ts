// Account tiles: letters, colours and the user's own appearance per account.

import { APPEARANCE_KEY, readStored, writeStored } from './storage';

function linear(channel: number): number {
  const v = channel / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
}

/** Black or white letters, whichever contrasts more with the tile colour. */
export function letterColor(hex: string): '#000000' | '#ffffff' {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) return '#ffffff';
  const n = parseInt(m[1], 16);
  const l = 0.2126 * linear((n >> 16) & 255) + 0.7152 * linear((n >> 8) & 255) + 0.0722 * linear(n & 255);
  return (l + 0.05) / 0.05 > 1.05 / (l + 0.05) ? '#000000' : '#ffffff';
}

export function normaliseLetters(text: string): string {
  return Array.from(text.normalize('NFC').toUpperCase().replace(/[^\p{L}\p{N}]/gu, ''))
    .slice(0, 2)
    .join('');
}

export function initials(companyName: string): string {
  return normaliseLetters(
    companyName
      .trim()
      .split(/\s+/)
      .slice(0, 2)
      .map((w) => Array.from(w)[0] ?? '')
      .join(''),
  );
}

export function personInitials(name: string): string {
  const letters = name
    .split(/\s+/)
    .filter((w) => /^\p{Lu}/u.test(w))
    .slice(0, 2)
    .map((w) => Array.from(w)[0]);
  return letters.length ? letters.join('') : '?';
}

export interface Appearance {
  letters: string;
  color: string;
}

export function readAppearance(): Record<string, Appearance> {
  return parseAppearance(readStored(APPEARANCE_KEY));
}

function parseAppearance(stored: string | null): Record<string, Appearance> {
  const out: Record<string, Appearance> = {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored ?? '{}');
  } catch {
    return out;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return out;
  for (const [id, v] of Object.entries(parsed as Record<string, unknown>)) {
    const e = v as Partial<Appearance> | null;
    if (
      e &&
      typeof e.letters === 'string' &&
      typeof e.color === 'string' &&
      normaliseLetters(e.letters) === e.letters &&
      /^#[0-9a-fA-F]{6}$/.test(e.color)
    ) {
      out[id] = { letters: e.letters, color: e.color };
    }
  }
  return out;
}

export function writeAppearance(all: Record<string, Appearance>): void {
  writeStored(APPEARANCE_KEY, JSON.stringify(all));
}

// Every tile on screen reads the stored choices: parsed again only when the stored text changed.
let lastStored: string | null | undefined;
let lastAppearance: Readonly<Record<string, Appearance>> = {};

function currentAppearance(): Readonly<Record<string, Appearance>> {
  const stored = readStored(APPEARANCE_KEY);
  if (stored !== lastStored) {
    lastAppearance = parseAppearance(stored);
    lastStored = stored;
  }
  return lastAppearance;
}

export interface TileLook {
  logo: string | null;
  letters: string;
  color: string;
  ink: '#000000' | '#ffffff';
}

// The last look of each account, with what it was worked out from: lists show one account's tile
// on many rows.
const looks = new Map<string, { own: Appearance | undefined; name: string; color: string; logo: string | null; look: TileLook }>();

export function tileLook(
  accountId: string,
  company: { name: string; color: string; logo: string | null },
  appearance: Readonly<Record<string, Appearance>> = currentAppearance(),
): TileLook {
  const own = appearance[accountId];
  const last = looks.get(accountId);
  if (last && last.own === own && last.name === company.name && last.color === company.color && last.logo === company.logo)
    return last.look;
  const color = own?.color ?? company.color;
  const look: TileLook = {
    logo: own ? null : company.logo,
    letters: own?.letters || initials(company.name),
    color,
    ink: letterColor(color),
  };
  looks.set(accountId, { own, name: company.name, color: company.color, logo: company.logo, look });
  return look;
}
