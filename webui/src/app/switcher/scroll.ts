// The switcher's list and the sidebar's scroll by script, under `overflow: hidden`. A list the
// engine scrolls itself is a compositing layer of its own, built again whenever the list is, and
// without a GPU that more than doubled what a switcher key cost to draw; the sidebar's, as tall as
// its 2,000 rows, was rasterised far past its screen, most of a second of the renderer's time each
// time it was built. A list scrolled by script is painted with what holds it. These are the sums
// its wheel, its keys and its thumb (ScrollThumb.svelte) need.
//
//   onwheel={(e) => wheelOn(list, e, rowHeight, list.clientHeight)}
//   const t = thumbOf(list.scrollTop, list.scrollHeight, list.clientHeight);  // null: all shown

/** The least length of the thumb in pixels, so a long list still has something to grab. */
export const LEAST_THUMB = 24;

/** A wheel event's vertical distance in pixels, whatever unit it came in. */
export function wheelPixels(e: { deltaY: number; deltaMode: number }, line: number, page: number): number {
  if (e.deltaMode === 1) return e.deltaY * line;
  if (e.deltaMode === 2) return e.deltaY * page;
  return e.deltaY;
}

/** Scrolls `el` by a wheel event; one that moved it goes no further (to a list around it). */
export function wheelOn(el: HTMLElement, e: WheelEvent, line: number, page: number): void {
  if (e.ctrlKey) return;
  const before = el.scrollTop;
  el.scrollTop = before + wheelPixels(e, line, page);
  if (el.scrollTop !== before) e.preventDefault();
}

// The engine's own steps for a list it scrolls: a line, and a page less a line of overlap.
const LINE = 40;

/** The scroll position a scrolling key moves a list at `top` to, as the engine's would; null for
 *  any other key. */
export function keyedTo(key: string, top: number, height: number, view: number): number | null {
  const page = Math.max(view * 0.8, view - LINE, 1);
  const step: Record<string, number> = { ArrowDown: LINE, ArrowUp: -LINE, PageDown: page, PageUp: -page, End: height, Home: -height };
  if (!(key in step)) return null;
  return Math.min(Math.max(0, height - view), Math.max(0, top + step[key]));
}

/** The thumb's length and offset for a list scrolled to `top`; null when the list shows all. */
export function thumbOf(top: number, height: number, view: number): { size: number; offset: number } | null {
  if (view <= 0 || height <= view + 1) return null;
  const size = Math.min(view, Math.max(LEAST_THUMB, (view * view) / height));
  const share = Math.min(1, Math.max(0, top / (height - view)));
  return { size, offset: share * (view - size) };
}

/** The list's scroll position once its thumb, grabbed at `top`, has been dragged by `moved` px. */
export function draggedTo(top: number, moved: number, height: number, view: number): number {
  const thumb = thumbOf(top, height, view);
  if (!thumb || thumb.size >= view) return top;
  const range = height - view;
  return Math.min(range, Math.max(0, top + (moved * range) / (view - thumb.size)));
}
