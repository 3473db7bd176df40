// The one place the page watches elements change size. Lists that lay out only their visible rows
// measure those rows here; tests install their own observer and feed heights by hand, since a
// page without layout measures nothing.

export type SizeCallback = (height: number) => void;
export type Observe = (el: Element, cb: SizeCallback) => () => void;

let shared: ResizeObserver | null = null;
const callbacks = new WeakMap<Element, SizeCallback>();

const browserObserve: Observe = (el, cb) => {
  if (typeof ResizeObserver === 'undefined') return () => undefined;
  shared ??= new ResizeObserver((entries) => {
    for (const e of entries) {
      const box = e.borderBoxSize?.[0];
      callbacks.get(e.target)?.(box ? box.blockSize : e.target.getBoundingClientRect().height);
    }
  });
  callbacks.set(el, cb);
  shared.observe(el);
  return () => {
    callbacks.delete(el);
    shared?.unobserve(el);
  };
};

let current: Observe = browserObserve;

export function observeSize(el: Element, cb: SizeCallback): () => void {
  return current(el, cb);
}

/** Replaces the observer (tests); answers a function that puts the browser's back. */
export function useSizeObserver(observe: Observe): () => void {
  current = observe;
  return () => (current = browserObserve);
}

/** A Svelte action: `use:sized={(h) => ...}`. */
export function sized(el: Element, cb: SizeCallback) {
  let stop = observeSize(el, (h) => cb(h));
  return {
    update(next: SizeCallback) {
      stop();
      stop = observeSize(el, (h) => next(h));
    },
    destroy: () => stop(),
  };
}
