import { describe, expect, it } from 'vitest';
import { initials, letterColor, normaliseLetters, personInitials, readAppearance, tileLook } from '../src/lib/tile';

describe('account tiles', () => {
  it.each([
    ['#ffffff', '#000000'],
    ['#101a2e', '#ffffff'],
    ['#636e80', '#ffffff'],
    ['#daa038', '#000000'],
  ])('writes letters on %s in %s', (color, ink) => expect(letterColor(color)).toBe(ink));

  it.each([
    ['Acme Corporation Ltd', 'AC'],
    ['ønske', 'Ø'],
    ['  ', ''],
  ])('takes initials of %s', (name, letters) => expect(initials(name)).toBe(letters));

  it.each([
    ['a-b', 'AB'],
    ['e\u0301x', 'ÉX'],
    ['12345', '12'],
  ])('normalises the letters %s to %s', (text, letters) => expect(normaliseLetters(text)).toBe(letters));

  it('gives a person initials only from capitalised words', () => {
    expect(personInitials('Ann van Dijk')).toBe('AD');
    expect(personInitials('bob')).toBe('?');
  });

  it('ignores a corrupted or invalid appearance entry', () => {
    localStorage.setItem('talvenor.accountAppearance.v1', '[1,2');
    expect(readAppearance()).toEqual({});
    localStorage.setItem('talvenor.accountAppearance.v1', JSON.stringify({ a: { letters: 'ab', color: '#123456' }, b: { letters: 'XY', color: 'red' }, c: { letters: 'Q', color: '#ffffff' } }));
    expect(readAppearance()).toEqual({ c: { letters: 'Q', color: '#ffffff' } });
    expect(tileLook('c', { name: 'Acme', color: '#101a2e', logo: 'data:image/png;base64,A' })).toEqual({ logo: null, letters: 'Q', color: '#ffffff', ink: '#000000' });
    expect(tileLook('a', { name: 'Acme', color: '#101a2e', logo: null })).toMatchObject({ letters: 'A', ink: '#ffffff' });
  });

  it('shows a changed or removed appearance at the next tile', () => {
    const acme = { name: 'Acme', color: '#101a2e', logo: null };
    localStorage.setItem('talvenor.accountAppearance.v1', JSON.stringify({ c: { letters: 'Q', color: '#ffffff' } }));
    expect(tileLook('c', acme)).toMatchObject({ letters: 'Q', color: '#ffffff' });
    localStorage.setItem('talvenor.accountAppearance.v1', JSON.stringify({ c: { letters: 'ZZ', color: '#000000' } }));
    expect(tileLook('c', acme)).toMatchObject({ letters: 'ZZ', color: '#000000', ink: '#ffffff' });
    localStorage.removeItem('talvenor.accountAppearance.v1');
    expect(tileLook('c', acme)).toMatchObject({ letters: 'A', color: '#101a2e' });
  });

  it('follows a renamed, recoloured or new logo of the company', () => {
    localStorage.removeItem('talvenor.accountAppearance.v1');
    expect(tileLook('d', { name: 'Acme', color: '#101a2e', logo: null })).toEqual({ logo: null, letters: 'A', color: '#101a2e', ink: '#ffffff' });
    expect(tileLook('d', { name: 'Beta', color: '#101a2e', logo: null })).toMatchObject({ letters: 'B' });
    expect(tileLook('d', { name: 'Beta', color: '#ffffff', logo: null })).toMatchObject({ color: '#ffffff', ink: '#000000' });
    expect(tileLook('d', { name: 'Beta', color: '#ffffff', logo: 'data:image/png;base64,B' })).toMatchObject({ logo: 'data:image/png;base64,B' });
  });
});
