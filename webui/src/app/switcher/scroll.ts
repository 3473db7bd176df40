// The switcher's list scrolls by script, under `overflow: hidden`. A list the engine scrolls
// itself is a compositing layer of its own, built again for every answer, and without a GPU that
// more than doubled what a key cost to draw; a list scrolled by script is painted with its
// dialog. These are the sums its wheel and its thumb need.
//
//   list.scrollTop += wheelPixels(e, rowHeight, list.clientHeight);
//   const t = thumbOf(list.scrollTop, list.scrollHeight, list.clientHeight);  // null: all shown

/** The least length of the thumb in pixels, so a long list still has something to grab. */
export const LEAST_THUMB = 24;

/** A wheel event's vertical distance in pixels, whatever unit it came in. */
export function wheelPixels(e: { deltaY: number; deltaMode: number }, line: number, page: number): number {
  if (e.deltaMode === 1) return e.deltaY * line;
  if (e.deltaMode === 2) return e.deltaY * page;
  return e.deltaY;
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
