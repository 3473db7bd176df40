import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18n } from '../src/lib/i18n/i18n.svelte';
import { ToastStore } from '../src/lib/toasts.svelte';
import { UpdateStore } from '../src/lib/updates.svelte';
import { Deferred, FakeEvents, FakeIpc, settle } from './support';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('toasts', () => {
  it('keeps the last four', () => {
    const store = new ToastStore();
    for (const text of ['1', '2', '3', '4', '5']) store.info(text);
    expect(store.toasts.map((t) => t.text)).toEqual(['2', '3', '4', '5']);
  });

  it.each([
    ['error', 8000],
    ['info', 4500],
    ['success', 4500],
  ] as const)('dismisses a %s toast after %i ms', (tone, ms) => {
    const store = new ToastStore();
    store.show(tone, 'x');
    vi.advanceTimersByTime(ms - 1);
    expect(store.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.toasts).toHaveLength(0);
  });

  it('keeps a toast of duration 0 until dismissed', () => {
    const store = new ToastStore();
    const id = store.show('info', 'x', { duration: 0 });
    vi.advanceTimersByTime(60000);
    expect(store.toasts).toHaveLength(1);
    store.dismiss(id);
    expect(store.toasts).toHaveLength(0);
  });

  it('changes what a shown toast says and never brings a dismissed one back', () => {
    const store = new ToastStore();
    const id = store.show('info', 'Exporting', { duration: 0 });
    const other = store.show('info', 'other', { duration: 0 });
    store.retext(id, 'Exporting 450');
    expect(store.toasts.map((t) => t.text)).toEqual(['Exporting 450', 'other']);
    store.dismiss(id);
    store.retext(id, 'Exporting 900');
    expect(store.toasts.map((t) => [t.id, t.text])).toEqual([[other, 'other']]);
  });
});

describe('update status', () => {
  function setup(statusAnswer: unknown) {
    const ipc = new FakeIpc().on('shell_update_status', statusAnswer);
    const events = new FakeEvents();
    const toasts = new ToastStore();
    const i18n = new I18n(() => null);
    void i18n.set('en');
    const store = new UpdateStore(ipc, events, toasts, i18n, () => true);
    return { ipc, events, toasts, store };
  }

  it('offers each new version once, for 15 seconds', async () => {
    const { events, toasts, store } = setup({ state: 'current', currentVersion: '1.0.0', version: null, notes: null });
    store.connect();
    await settle();
    const available = (version: string) => ({ state: 'available', currentVersion: '1.0.0', version, notes: null });
    events.emit('shell:update', available('1.1.0'));
    events.emit('shell:update', available('1.1.0'));
    expect(toasts.toasts.map((t) => t.text)).toEqual(['Version 1.1.0 is available.']);
    events.emit('shell:update', available('1.2.0'));
    expect(toasts.toasts).toHaveLength(2);
    vi.advanceTimersByTime(15000);
    expect(toasts.toasts).toHaveLength(0);
  });

  it('lets an event win over the status request in flight', async () => {
    const answer = new Deferred();
    const { events, store } = setup(answer);
    store.connect();
    await settle();
    events.emit('shell:update', { state: 'checking', currentVersion: '1.0.0', version: null, notes: null });
    answer.resolve({ state: 'current', currentVersion: '1.0.0', version: null, notes: null });
    await settle();
    expect(store.status.state).toBe('checking');
  });

  it('takes nothing after disconnecting', async () => {
    const { events, store } = setup({ state: 'current', currentVersion: '1', version: null, notes: null });
    const off = store.connect();
    await settle();
    off();
    events.emit('shell:update', { state: 'error', currentVersion: '1', version: null, notes: null });
    expect(store.status.state).toBe('current');
  });
});
