// The window's global keys. One listener, installed by the app shell; components that handle a
// key stop it first, which is how Escape closes the innermost thing.

import type { AppState } from './state.svelte';

export function isMac(userAgent: string): boolean {
  return /Mac OS X|Macintosh/.test(userAgent);
}

export function modLabel(userAgent: string): string {
  return isMac(userAgent) ? '⌘' : 'Ctrl+';
}

function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) || el.isContentEditable === true;
}

// Dialogs that are no overlay of the app state (the status dialog, confirmations, the pickers of
// a conversation) are open as modal dialogs: what they act on must not change behind them.
function dialogOpen(): boolean {
  return typeof document !== 'undefined' && document.querySelector('dialog[open]') !== null;
}

/** Handles one key press; answers whether it was taken. */
export function handleGlobalKey(app: AppState, e: KeyboardEvent, userAgent: string): boolean {
  const mac = isMac(userAgent);
  const mod = mac ? e.metaKey : e.ctrlKey;
  const free = app.overlay === 'none' && !dialogOpen();
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;

  if (mod && !e.shiftKey && !e.altKey && key === 'k') {
    app.overlay = app.overlay === 'switcher' ? 'none' : 'switcher';
    return true;
  }
  if (!free) return false;
  if (mod && !e.shiftKey && !e.altKey && /^Digit[1-9]$/.test(e.code)) {
    void app.openAccountByIndex(Number(e.code.slice(5)) - 1);
    return true;
  }
  if (mod && e.shiftKey && key === 'm') {
    // The conversation kept behind the inbox, search or saved view is not open: it is not shown.
    const ch = app.channel;
    if (!ch || !app.isChannelRoute(ch.accountId, ch.id)) return false;
    // A meeting the browser could not open is reported as the conversation's meeting button does.
    app.bridge
      .startMeet(ch.accountId, ch.id)
      .then((url) => (url ? app.shell.openExternal(url) : undefined))
      .catch(() => app.toasts.error(app.i18n.t('calls.startFailed')));
    return true;
  }
  if (mod && !e.shiftKey && key === 'f') {
    app.openSearch('');
    return true;
  }
  if (mod && !e.shiftKey && !e.altKey && key === 'n') {
    app.overlay = 'new-conversation';
    return true;
  }
  if (mod && key === ',') {
    app.overlay = 'preferences';
    return true;
  }
  if (e.altKey && !mod && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
    void app.stepChannel(e.key === 'ArrowDown' ? 1 : -1, e.shiftKey);
    return true;
  }
  if (e.key === 'Escape' && !e.defaultPrevented) {
    if (app.thread || app.threadChannel) {
      if (!inTextField(e.target)) {
        app.closeThread();
        return true;
      }
    }
    void app.markRead();
    return true;
  }
  return false;
}

export function installGlobalKeys(app: AppState, userAgent = navigator.userAgent): () => void {
  const listener = (e: KeyboardEvent) => {
    if (handleGlobalKey(app, e, userAgent)) e.preventDefault();
  };
  window.addEventListener('keydown', listener);
  return () => window.removeEventListener('keydown', listener);
}
