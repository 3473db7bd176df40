// The height index against a plain running sum, and the lookups at its edges.

import { describe, expect, it } from 'vitest';
import { HeightIndex } from '../src/lib/heights';

const sums = (h: number[]) => h.reduce<number[]>((acc, x) => [...acc, acc[acc.length - 1] + x], [0]);

describe('HeightIndex', () => {
  it('builds the offsets of a running sum, for every length up to 40', () => {
    for (let n = 0; n <= 40; n++) {
      const heights = Array.from({ length: n }, (_, i) => 20 + ((i * 37) % 50));
      const index = HeightIndex.build(heights);
      const want = sums(heights);
      expect(Array.from({ length: n + 1 }, (_, i) => index.offset(i))).toEqual(want);
      expect(index.total()).toBe(want[n]);
    }
  });

  it.each([
    // heights, row, new height, change, offsets after
    [[10, 20, 30], 1, 25, 5, [0, 10, 35, 65]],
    [[10, 20, 30], 1, 20, 0, [0, 10, 30, 60]],
    [[10, 20, 30], 3, 99, 0, [0, 10, 30, 60]],
    [[10, 20, 30], -1, 99, 0, [0, 10, 30, 60]],
    [[10, 20, 30], 0, 0.5, -9.5, [0, 0.5, 20.5, 50.5]],
  ])('set on %j row %i to %d changes by %d', (heights, i, h, change, after) => {
    const index = HeightIndex.build(heights);
    expect(index.set(i, h)).toBe(change);
    expect([0, 1, 2, 3].map((j) => index.offset(j))).toEqual(after);
  });

  it('clamps offsets to the list', () => {
    const index = HeightIndex.build([10, 20]);
    expect([index.offset(-3), index.offset(9)]).toEqual([0, 30]);
  });

  it.each([
    // heights, y, row
    [[], 50, 0],
    [[10, 20, 30], -5, 0],
    [[10, 20, 30], 0, 0],
    [[10, 20, 30], 9.9, 0],
    [[10, 20, 30], 10, 1],
    [[10, 20, 30], 29, 1],
    [[10, 20, 30], 30, 2],
    [[10, 20, 30], 60, 2],
    [[10, 20, 30], 1e9, 2],
    [[10, 0, 30], 10, 2],
  ])('indexAt in %j at %d is row %i', (heights, y, row) => {
    expect(HeightIndex.build(heights).indexAt(y)).toBe(row);
  });

  it('finds every row of a long list after updates, as a linear scan does', () => {
    const heights = Array.from({ length: 1000 }, (_, i) => 28 + (i % 7) * 11);
    const index = HeightIndex.build(heights);
    for (let i = 0; i < 1000; i += 13) {
      heights[i] = 100;
      index.set(i, 100);
    }
    const want = sums(heights);
    for (let y = 0; y < want[1000]; y += 97) {
      const linear = want.slice(0, 1000).filter((o) => o <= y).length - 1;
      expect(index.indexAt(y)).toBe(linear);
    }
  });

  it('gives the rows of a viewport with its margin, and none for an empty list', () => {
    const index = HeightIndex.build(Array(100).fill(50));
    expect(index.range(1000, 500, 400)).toEqual([12, 38]);
    expect(HeightIndex.build([]).range(0, 500)).toBeNull();
  });
});
