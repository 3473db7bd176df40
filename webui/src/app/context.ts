// Wires the page's single set of objects together and hands them to the components.

import { getContext } from 'svelte';
import { CoreBridge } from '../lib/bridge';
import { ShellEventClient, ShellIpcClient, insideShell, type EventClient, type IpcClient } from '../lib/ipc';
import { i18n } from '../lib/i18n/i18n.svelte';
import { ShellPlatform } from '../lib/shell';
import { AppState, CONTEXT_KEY } from '../lib/state.svelte';
import { toasts } from '../lib/toasts.svelte';
import { UpdateStore } from '../lib/updates.svelte';

export const NOW_KEY = 'talvenor-now';
export const UPDATES_KEY = 'talvenor-updates';

export function useNow(): { readonly now: number } {
  return getContext<{ readonly now: number }>(NOW_KEY);
}

export interface App {
  state: AppState;
  updates: UpdateStore;
}

export function createApp(ipc: IpcClient = new ShellIpcClient(), events: EventClient = new ShellEventClient(), inShell = insideShell): App {
  const bridge = new CoreBridge(ipc, events);
  const shell = new ShellPlatform(ipc, events);
  const state = new AppState(bridge, shell, i18n, toasts, inShell);
  const updates = new UpdateStore(ipc, events, toasts, i18n, inShell);
  return { state, updates };
}

export function useApp(): AppState {
  return getContext<AppState>(CONTEXT_KEY);
}
