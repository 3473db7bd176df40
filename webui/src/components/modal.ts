// What a Modal needs beyond its properties: the page's answer to a dialog that cannot show its
// content, and the check that it does.

/** Context key of a function called when an open dialog turned out not to show its content. */
export const MODAL_FAILURE_KEY = 'talvenor-modal-failure';

/** Whether an open dialog shows its frame whole (or scrolls it) and its title inside its box. */
export function showsItsContent(dialog: HTMLElement, frame: HTMLElement, heading: HTMLElement): boolean {
  const box = dialog.getBoundingClientRect();
  const inner = frame.getBoundingClientRect();
  const title = heading.getBoundingClientRect();
  // A frame lower than what it holds has collapsed: its content spills out of a box that clips it.
  if (inner.height + 1 < frame.scrollHeight || inner.width + 1 < Math.min(frame.scrollWidth, innerWidth)) return false;
  if (box.height + 1 < Math.min(inner.height, innerHeight)) return false;
  return title.top + 1 >= box.top && title.bottom <= box.bottom + 1 && title.left + 1 >= box.left && title.right <= box.right + 1;
}
