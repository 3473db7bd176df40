// Mirrors the shell's updater status and offers a newly available version once.

import type { EventClient, IpcClient } from './ipc';
import type { I18n } from './i18n/i18n.svelte';
import type { ToastStore } from './toasts.svelte';

export interface UpdateStatus {
  // The shell starts at idle; disabled is the page's own start, outside the shell.
  state: 'disabled' | 'idle' | 'checking' | 'available' | 'installing' | 'current' | 'error';
  currentVersion: string;
  version: string | null;
  notes: string | null;
}

export const OFFER_MS = 15000;

export class UpdateStore {
  status = $state<UpdateStatus>({ state: 'disabled', currentVersion: '', version: null, notes: null });
  open = $state(false);
  busy = $derived(this.status.state === 'checking' || this.status.state === 'installing');
  private readonly offered = new Set<string>();

  constructor(
    private readonly ipc: IpcClient,
    private readonly events: EventClient,
    private readonly toasts: ToastStore,
    private readonly i18n: I18n,
    private readonly inShell: () => boolean,
  ) {}

  private take(status: unknown) {
    if (!status || typeof status !== 'object') return;
    this.status = status as UpdateStatus;
    const s = this.status;
    if (s.state === 'available' && s.version && !this.offered.has(s.version)) {
      this.offered.add(s.version);
      this.toasts.show('info', this.i18n.t('updates.available', { version: s.version }), {
        duration: OFFER_MS,
        action: { label: this.i18n.t('updates.title'), run: () => (this.open = true) },
      });
    }
  }

  connect(): () => void {
    if (!this.inShell()) return () => undefined;
    let live = true;
    let seen = 0;
    const unlisteners: (() => void)[] = [];
    this.events
      .listen('shell:update', (m) => {
        if (!live) return;
        seen++;
        this.take(m.payload);
      })
      .then(
        (off) => {
          if (!live) return off();
          unlisteners.push(off);
          const before = seen;
          this.ipc.invoke('shell_update_status').then(
            (s) => {
              if (live && seen === before) this.take(s);
            },
            () => undefined,
          );
        },
        () => {
          if (live) this.status = { ...this.status, state: 'error' };
        },
      );
    this.events
      .listen('shell://check-update', () => {
        if (!live) return;
        this.open = true;
        void this.check();
      })
      .then(
        (off) => (live ? unlisteners.push(off) : off()),
        () => undefined,
      );
    return () => {
      live = false;
      for (const off of unlisteners) off();
    };
  }

  async check(): Promise<void> {
    if (this.busy) return;
    this.status = { ...this.status, state: 'checking' };
    try {
      this.take(await this.ipc.invoke('shell_check_update'));
    } catch {
      this.status = { ...this.status, state: 'error' };
    }
  }

  async install(): Promise<void> {
    if (this.status.state !== 'available' || this.busy) return;
    this.status = { ...this.status, state: 'installing' };
    try {
      await this.ipc.invoke('shell_install_update');
    } catch {
      this.status = { ...this.status, state: 'error' };
    }
  }
}
