// Row heights of a long list and the offsets derived from them. The timeline keeps thousands of
// rows but lays out only those near the viewport: a Fenwick tree answers "where does row i start"
// and "which row lies at y" in logarithmic time, and one measured row is one update.
//
//   const index = HeightIndex.build([40, 60, 60]);
//   index.offset(2)  // 100
//   index.indexAt(99) // 1

export class HeightIndex {
  private tree: Float64Array;
  private heights: Float64Array;

  private constructor(heights: Float64Array) {
    this.heights = heights;
    const n = heights.length;
    this.tree = new Float64Array(n + 1);
    for (let i = 0; i < n; i++) this.tree[i + 1] = heights[i];
    // Each node adds itself into its parent once: linear, instead of n updates.
    for (let i = 1; i <= n; i++) {
      const parent = i + (i & -i);
      if (parent <= n) this.tree[parent] += this.tree[i];
    }
  }

  static build(heights: readonly number[]): HeightIndex {
    return new HeightIndex(Float64Array.from(heights));
  }

  get length(): number {
    return this.heights.length;
  }

  height(i: number): number {
    return i >= 0 && i < this.heights.length ? this.heights[i] : 0;
  }

  /** Sets row i's height; answers the change (0 outside the list or when it is unchanged). */
  set(i: number, h: number): number {
    if (i < 0 || i >= this.heights.length) return 0;
    const delta = h - this.heights[i];
    if (delta === 0) return 0;
    this.heights[i] = h;
    for (let j = i + 1; j < this.tree.length; j += j & -j) this.tree[j] += delta;
    return delta;
  }

  /** The sum of the heights of the rows before i. */
  offset(i: number): number {
    let sum = 0;
    for (let j = Math.min(Math.max(i, 0), this.heights.length); j > 0; j -= j & -j) sum += this.tree[j];
    return sum;
  }

  total(): number {
    return this.offset(this.heights.length);
  }

  /** The last row whose offset is at most y (0 for an empty list or y ≤ 0). */
  indexAt(y: number): number {
    const n = this.heights.length;
    if (n === 0 || y <= 0) return 0;
    let pos = 0;
    let rest = y;
    let step = 1;
    while (step * 2 <= n) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = pos + step;
      // Strictly below: a row that starts exactly at y is the one found.
      if (next <= n && this.tree[next] <= rest) {
        pos = next;
        rest -= this.tree[next];
      }
    }
    return Math.min(pos, n - 1);
  }

  /** The rows to lay out for a viewport, with a margin on each side; [from, to] inclusive. */
  range(scrollTop: number, viewport: number, margin = 600): [number, number] | null {
    if (this.heights.length === 0) return null;
    return [this.indexAt(scrollTop - margin), this.indexAt(scrollTop + viewport + margin)];
  }
}
