import { createRawSnippet, flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Avatar from '../src/components/Avatar.svelte';
import ContextMenu from '../src/components/ContextMenu.svelte';
import CopyField from '../src/components/CopyField.svelte';
import MenuList from '../src/components/MenuList.svelte';
import Modal from '../src/components/Modal.svelte';
import { MODAL_FAILURE_KEY } from '../src/components/modal';
import Tabs from '../src/components/Tabs.svelte';
import TransferBar from '../src/components/TransferBar.svelte';
import StartFailure from '../src/app/StartFailure.svelte';
import { settle } from './support';

let mounted: Record<string, unknown>[] = [];
afterEach(() => {
  for (const m of mounted) unmount(m);
  mounted = [];
  document.body.innerHTML = '';
});

function show<P extends Record<string, unknown>>(component: any, props: P, context?: Map<unknown, unknown>) {
  const target = document.body.appendChild(document.createElement('div'));
  const m = mount(component, { target, props, context });
  mounted.push(m);
  flushSync();
  return target;
}

const press = (el: Element, key: string) => {
  el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  flushSync();
};

describe('MenuList', () => {
  const items = (picked: string[]) =>
    ['Mark', 'Mute', 'Move', 'Delete'].map((label) => ({ id: label, label, disabled: label === 'Delete', onselect: () => picked.push(label) }));

  it('focuses the first item, moves with arrows over enabled items and jumps by letter', async () => {
    const target = show(MenuList, { label: 'Menu', items: items([]), onclose: () => undefined });
    await settle();
    const focused = () => (document.activeElement as HTMLElement).textContent?.trim();
    expect(focused()).toBe('Mark');
    const menu = target.querySelector('[role=menu]')!;
    press(menu, 'm');
    expect(focused()).toBe('Mute');
    press(menu, 'm');
    expect(focused()).toBe('Mark');
    press(menu, 'ArrowUp');
    expect(focused()).toBe('Move');
    press(menu, 'ArrowDown');
    expect(focused()).toBe('Mark');
    press(menu, 'End');
    expect(focused()).toBe('Move');
    press(menu, 'Home');
    expect(focused()).toBe('Mark');
  });

  it.each(['Escape', 'Tab'])('closes on %s without letting the key travel', async (key) => {
    const onclose = vi.fn();
    const outside = vi.fn();
    window.addEventListener('keydown', outside);
    const target = show(MenuList, { label: 'Menu', items: items([]), onclose });
    press(target.querySelector('[role=menu]')!, key);
    window.removeEventListener('keydown', outside);
    expect(onclose).toHaveBeenCalledWith(true);
    expect(outside).not.toHaveBeenCalled();
  });

  it('closes and then runs a chosen item', () => {
    const order: string[] = [];
    const target = show(MenuList, { label: 'Menu', items: items(order), onclose: () => order.push('closed') });
    (target.querySelectorAll('[role=menuitem]')[1] as HTMLElement).click();
    expect(order).toEqual(['closed', 'Mute']);
  });
});

describe('ContextMenu', () => {
  it('closes on Escape and gives focus back to what it was opened over', async () => {
    const opener = document.body.appendChild(document.createElement('button'));
    opener.focus();
    const onclose = vi.fn();
    const target = show(ContextMenu, { position: { x: 20, y: 20 }, label: 'Menu', items: [{ id: 'a', label: 'Open' }], onclose });
    await settle();
    expect(document.activeElement?.textContent?.trim()).toBe('Open');
    press(target.querySelector('[role=menu]')!, 'Escape');
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(opener);
  });

  it('gives focus back to what it was opened over when an item is chosen from within', async () => {
    const opener = document.body.appendChild(document.createElement('button'));
    opener.focus();
    const chosen = vi.fn();
    const target = document.body.appendChild(document.createElement('div'));
    // The owner takes the menu away when it closes, as the screens do.
    const menu = mount(ContextMenu, {
      target,
      props: { position: { x: 20, y: 20 }, label: 'Menu', items: [{ id: 'a', label: 'Mute', onselect: chosen }], onclose: () => unmount(menu) },
    });
    flushSync();
    await settle();
    (document.activeElement as HTMLElement).click();
    flushSync();
    expect(chosen).toHaveBeenCalledTimes(1);
    expect(target.querySelector('[role=menu]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('stays open when another part of the page scrolls, and closes when what it was opened over does', async () => {
    const list = document.body.appendChild(document.createElement('nav'));
    const opener = list.appendChild(document.createElement('button'));
    const timeline = document.body.appendChild(document.createElement('div'));
    opener.focus();
    const onclose = vi.fn();
    show(ContextMenu, { position: { x: 20, y: 20 }, label: 'Menu', items: [{ id: 'a', label: 'Open' }], onclose });
    await settle();
    timeline.dispatchEvent(new Event('scroll'));
    expect(onclose).not.toHaveBeenCalled();
    list.dispatchEvent(new Event('scroll'));
    expect(onclose).toHaveBeenCalledTimes(1);
  });
});

describe('Tabs', () => {
  it('keeps only the active tab in the tab order and moves cyclically', () => {
    const changes: string[] = [];
    const target = show(Tabs, { label: 'T', tabs: [{ id: 'a', label: 'A' }, { id: 'b', label: 'B' }, { id: 'c', label: 'C' }], active: 'a', onchange: (id: string) => changes.push(id) });
    const list = target.querySelector('[role=tablist]')!;
    const order = () => [...target.querySelectorAll('[role=tab]')].map((t) => t.getAttribute('tabindex'));
    expect(order()).toEqual(['0', '-1', '-1']);
    press(list, 'ArrowLeft');
    press(list, 'ArrowRight');
    press(list, 'End');
    press(list, 'Home');
    expect(changes).toEqual(['c', 'a', 'c', 'a']);
    press(list, 'ArrowRight');
    expect(order()).toEqual(['-1', '0', '-1']);
    expect(document.activeElement?.textContent).toBe('B');
    expect(target.querySelector('[role=tabpanel]')!.getAttribute('aria-labelledby')).toBe(target.querySelectorAll('[role=tab]')[1].id);
  });
});

describe('Modal', () => {
  it('opens a native modal dialog that Escape and its cancel close', () => {
    const onclose = vi.fn();
    const outside = vi.fn();
    window.addEventListener('keydown', outside);
    const target = show(Modal, { open: true, title: 'Title', description: 'About', onclose });
    const dialog = target.querySelector('dialog')!;
    expect(dialog.open).toBe(true);
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)?.textContent).toBe('Title');
    press(dialog, 'Escape');
    window.removeEventListener('keydown', outside);
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(outside).not.toHaveBeenCalled();
    expect(dialog.open).toBe(false);

    const second = show(Modal, { open: true, title: 'Other', onclose });
    const d2 = second.querySelector('dialog')!;
    d2.dispatchEvent(new Event('cancel', { cancelable: true }));
    flushSync();
    expect(onclose).toHaveBeenCalledTimes(2);
    expect(d2.open).toBe(false);
  });

  it('gives focus back to its opener when closed by key', () => {
    const opener = document.body.appendChild(document.createElement('button'));
    opener.focus();
    const target = show(Modal, { open: true, title: 'Title' });
    const dialog = target.querySelector('dialog')!;
    expect(document.activeElement).toBe(dialog);
    press(dialog, 'Escape');
    expect(dialog.open).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  // The page's layout, as a browser would lay out a frame: laid out whole, or collapsed to 0 px
  // with its content spilling out (how WebKit drew a frame sized as a percentage of the dialog).
  function layout(frameHeight: number) {
    const box = (top: number, height: number) => ({ top, bottom: top + height, left: 100, right: 500, width: 400, height, x: 100, y: top }) as DOMRect;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.tagName === 'DIALOG') return box(200, Math.max(frameHeight, 8));
      if (this.classList.contains('frame')) return box(200, frameHeight);
      return box(220, 30);
    });
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('frame') ? 240 : 0;
    });
  }
  const frame = () => new Promise((done) => requestAnimationFrame(done));

  it.each([
    ['stays open when its frame shows its content', 240, false],
    ['closes with the failure when its frame collapsed', 0, true],
  ])('%s', async (_name, height, fails) => {
    layout(height);
    const failed = vi.fn();
    const onclose = vi.fn();
    const target = show(Modal, { open: true, title: 'Add an account', onclose }, new Map([[MODAL_FAILURE_KEY, failed]]));
    await frame();
    await frame();
    flushSync();
    vi.restoreAllMocks();
    const dialog = target.querySelector('dialog')!;
    expect([dialog.open, onclose.mock.calls.length, failed.mock.calls.length]).toEqual(fails ? [false, 1, 1] : [true, 0, 0]);
  });

  it('closes on a click on its backdrop, not on a press that began inside and ended there', () => {
    const onclose = vi.fn();
    const target = show(Modal, { open: true, title: 'Name', onclose, children: createRawSnippet(() => ({ render: () => '<input>' })) });
    const dialog = target.querySelector('dialog')!;
    const field = dialog.querySelector('input')!;
    // Selecting the field's text with the pointer and letting go over the backdrop: the browser
    // gives the click to the dialog, the nearest element holding both ends.
    field.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    dialog.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    dialog.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    flushSync();
    expect([dialog.open, onclose.mock.calls.length]).toEqual([true, 0]);
    dialog.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    dialog.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    dialog.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    flushSync();
    expect([dialog.open, onclose.mock.calls.length]).toEqual([false, 1]);
  });

  it('ignores Escape, cancel and the backdrop when not dismissible', () => {
    const onclose = vi.fn();
    const target = show(Modal, { open: true, title: 'Busy', dismissible: false, onclose });
    const dialog = target.querySelector('dialog')!;
    press(dialog, 'Escape');
    const cancel = new Event('cancel', { cancelable: true });
    dialog.dispatchEvent(cancel);
    dialog.click();
    flushSync();
    expect(cancel.defaultPrevented).toBe(true);
    expect(onclose).not.toHaveBeenCalled();
    expect(dialog.open).toBe(true);
    expect(target.querySelector('button[aria-label]')).toBeNull();
  });
});

describe('start failure', () => {
  it('shows the network text and a retry button in the start-up language', () => {
    const target = show(StartFailure, {});
    expect(target.textContent).toContain('Geen verbinding. Controleer je netwerk en probeer het opnieuw.');
    expect(target.querySelector('button')?.textContent?.trim()).toBe('Opnieuw proberen');
  });
});

describe('PeoplePicker', () => {
  const user = (id: string, label: string) => ({ kind: 'user', insert: `<@${id}>`, label, detail: '', presence: null, guest: false });

  it('offers only people not chosen or excluded, adds with Enter and removes with Backspace', async () => {
    const { default: PeoplePicker } = await import('../src/components/PeoplePicker.svelte');
    const find = vi.fn(async () => [user('u1', 'Ann'), user('u2', 'Bo'), user('u3', 'Cy'), { kind: 'channel', insert: '<#c>', label: 'general', detail: '', presence: null, guest: false }]);
    const target = show(PeoplePicker, { label: 'People', find, chosen: [{ id: 'u1', name: 'Ann', guest: false, detail: '', presence: null }], exclude: ['u3'] });
    const input = target.querySelector('input')!;
    input.dispatchEvent(new Event('focus'));
    await settle();
    flushSync();
    const names = () => [...target.querySelectorAll('[role=option] .name')].map((o) => o.textContent);
    expect(names()).toEqual(['Bo']);
    press(input, 'ArrowDown');
    press(input, 'Enter');
    expect([...target.querySelectorAll('.chip')].map((c) => c.textContent?.trim())).toEqual(['Ann', 'Bo']);
    expect(document.activeElement).toBe(input);
    press(input, 'Backspace');
    expect(target.querySelectorAll('.chip')).toHaveLength(1);
  });
});

describe('Avatar', () => {
  it.each([
    ['Bob Baker', null, 'BB', false],
    ['Dave Dunn', 'data:image/png;base64,AA', 'DD', true],
    ['ci bot', 'data:image/png;base64,AA', '?', true],
  ])('%s with picture %s shows %s under it', (name, avatar, initials, picture) => {
    const target = show(Avatar, { user: { name, avatar } });
    expect(target.textContent?.trim()).toBe(initials);
    expect(!!target.querySelector('img')).toBe(picture);
  });

  it('keeps the initials alone once the picture fails to load', () => {
    const target = show(Avatar, { user: { name: 'Dave Dunn', avatar: 'data:image/png;base64,AA' } });
    target.querySelector('img')!.dispatchEvent(new Event('error'));
    flushSync();
    expect(target.querySelector('img')).toBeNull();
    expect(target.textContent?.trim()).toBe('DD');
  });
});

describe('TransferBar', () => {
  it('tells assistive technology how far a transfer is only when its total is known', () => {
    const bar = (total: number | null) => {
      const el = show(TransferBar, { done: 2500000, total, text: '2.5 MB' }).querySelector('[role=progressbar]')!;
      return ['aria-valuenow', 'aria-valuemax'].map((a) => el.getAttribute(a));
    };
    expect(bar(8000000)).toEqual(['2500000', '8000000']);
    // Bytes against the default maximum of 100 would read as a finished transfer.
    expect(bar(null)).toEqual([null, null]);
  });
});

describe('CopyField', () => {
  it.each([
    ['the clipboard takes it', { writeText: async () => undefined }, false, true],
    ['the copy command takes it without a clipboard', undefined, true, true],
    ['neither takes it', undefined, false, false],
    ['the clipboard refuses and the copy command fails', { writeText: async () => Promise.reject(new Error('denied')) }, false, false],
  ])('says copied only when %s', async (_case, clipboard, commandCopies, copied) => {
    vi.stubGlobal('navigator', { ...navigator, clipboard });
    const execCommand = vi.fn(() => commandCopies);
    Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true });
    try {
      const target = show(CopyField, { label: 'Token', value: 'xoxb-secret', copyLabel: 'Copy', copiedLabel: 'Copied' });
      target.querySelector('button')!.click();
      await settle();
      flushSync();
      expect(target.querySelector('button')!.textContent?.trim()).toBe(copied ? 'Copied' : 'Copy');
      expect(target.querySelector('[role=status]')!.textContent).toBe(copied ? 'Copied' : '');
    } finally {
      vi.unstubAllGlobals();
      delete (document as { execCommand?: unknown }).execCommand;
    }
  });
});
