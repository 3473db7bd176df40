// Helpers for the screen tests: mounting with props a test can change afterwards, typing into
// fields as the browser reports it, and a size observer the test feeds by hand.

import { createRawSnippet, flushSync, mount, unmount } from 'svelte';
import type { Message } from '../src/lib/adapters';
import { useSizeObserver, type SizeCallback } from '../src/lib/sizes';

let mounted: Record<string, unknown>[] = [];

/** Mounts a component with reactive props; change them on the returned object. */
export function show<P extends Record<string, unknown>>(component: any, initial: P, context?: Map<unknown, unknown>) {
  const props = $state(initial);
  const target = document.body.appendChild(document.createElement('div'));
  const instance = mount(component, { target, props, context });
  mounted.push(instance);
  flushSync();
  return { target, props, instance };
}

/** Takes one mounted component off the page, as its owner closing it would. */
export function unmountOne(instance: Record<string, unknown>) {
  mounted = mounted.filter((m) => m !== instance);
  unmount(instance);
  flushSync();
}

export function unmountAll() {
  for (const m of mounted) unmount(m);
  mounted = [];
  document.body.innerHTML = '';
}

export function type(el: HTMLTextAreaElement | HTMLInputElement, text: string, caret = text.length) {
  el.value = text;
  el.setSelectionRange(caret, caret);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

export function key(el: Element, k: string, init: KeyboardEventInit = {}) {
  const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init });
  el.dispatchEvent(e);
  flushSync();
  return e;
}

/** Every element the page observes, with its callback: the test reports heights. */
/** The pointer over an element, as far as its listeners can tell (happy-dom has no hover). */
export function hover(el: Element) {
  el.dispatchEvent(new Event('pointerenter'));
  flushSync();
}

export class Sizes {
  observed = new Map<Element, SizeCallback>();
  private restore: () => void;
  constructor() {
    this.restore = useSizeObserver((el, cb) => {
      this.observed.set(el, cb);
      return () => this.observed.delete(el);
    });
  }
  report(el: Element, h: number) {
    this.observed.get(el)?.(h);
  }
  stop() {
    this.restore();
  }
}

// What a screen reader announces for a control: its own label, the element naming it, or its text.
function named(el: Element): boolean {
  const label = el.getAttribute('aria-label')?.trim();
  if (label) return true;
  const by = el.getAttribute('aria-labelledby');
  if (by && by.split(' ').some((id) => document.getElementById(id)?.textContent?.trim())) return true;
  if (el.matches('input, textarea, select')) return !!(el.id && document.querySelector(`label[for="${el.id}"]`)?.textContent?.trim()) || !!el.closest('label')?.textContent?.trim();
  return !!el.textContent?.trim() || !!el.querySelector('img[alt]:not([alt=""])');
}
const CONTROLS = 'button, a[href], input, textarea, select, [role=button], [role=link], [role=menuitem], [role=checkbox], [role=switch], [role=tab], [role=option], [role=slider], [role=textbox], [role=combobox]';
export const unnamed = (root: Element) => [...root.querySelectorAll(CONTROLS)].filter((el) => !named(el)).map((el) => el.outerHTML.slice(0, 120));

/** A timeline row that counts how often what it shows is read, at first and again. */
export function countingRow(reads: { n: number }) {
  return createRawSnippet((m: () => Message) => ({
    render: () => `<div class="row">${m().id}</div>`,
    setup: () => {
      $effect(() => {
        void m();
        reads.n++;
      });
    },
  }));
}
