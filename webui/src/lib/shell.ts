// The shell commands. They take their arguments as top-level keys, never an args record.

import type { EventClient, IpcClient } from './ipc';

export type Os = 'macos' | 'windows' | 'linux';

// How often the page looks whether its offset from UTC has changed.
const OFFSET_CHECK_MS = 60000;

export function osOf(userAgent: string): Os {
  if (userAgent.includes('Mac OS X')) return 'macos';
  if (userAgent.includes('Windows')) return 'windows';
  return 'linux';
}

export interface ShellHandlers {
  reply(payload: { accountId: string; channelId: string; text: string; threadRootSeq: number | null }): void;
  open(payload: { accountId: string; channelId: string; seq: number | null }): void;
  preferences(): void;
  shown(): void;
  guestInvitation(): void;
}

export class ShellPlatform {
  private readonly started = performance.now();

  constructor(
    private readonly ipc: IpcClient,
    private readonly events: EventClient,
    private readonly userAgent: string = globalThis.navigator?.userAgent ?? '',
  ) {}

  os(): Os {
    return osOf(this.userAgent);
  }

  openExternal(url: string) {
    return this.ipc.invoke('shell_open_external', { url });
  }

  setBadge(count: number) {
    return this.ipc.invoke('shell_set_badge', { count });
  }

  setLaunchAtLogin(enabled: boolean) {
    return this.ipc.invoke('shell_set_launch_at_login', { enabled });
  }

  setLocale(locale: string) {
    return this.ipc.invoke('shell_set_locale', { locale });
  }

  notify(note: unknown) {
    return this.ipc.invoke('shell_notify', { note });
  }

  /** Shows a desktop notification through the shell's own path, to try the system's settings. */
  testNotification(label: string, body: string) {
    return this.ipc.invoke('shell_test_notification', { label, body });
  }

  markReady() {
    return this.ipc.invoke('shell_ready', { uiMs: performance.now() - this.started });
  }

  markFrame() {
    return this.ipc.invoke('shell_frame');
  }

  /** Connects the shell's events, the browser's online signal and the time-zone report. */
  async listen(handlers: ShellHandlers): Promise<void> {
    const on = (name: string, fn: (payload: any) => void) => // eslint-disable-line @typescript-eslint/no-explicit-any
      this.events.listen(name, (m) => fn(m.payload)).catch(() => undefined);
    await Promise.all([
      on('shell://reply', (p) => handlers.reply(p)),
      on('shell://open', (p) => handlers.open(p)),
      on('shell://preferences', () => handlers.preferences()),
      on('shell://shown', () => handlers.shown()),
      on('shell://guest-invitation', () => handlers.guestInvitation()),
    ]);
    globalThis.addEventListener?.('online', () => {
      this.ipc.invoke('core_network_changed', { args: {} }).catch(() => undefined);
    });
    // The offset moves with summer time, and the core's work hours and do-not-disturb schedule
    // follow the one it was told last: a change is told again.
    let told = -new Date().getTimezoneOffset();
    this.ipc.invoke('core_set_utc_offset', { args: { minutes: told } }).catch(() => undefined);
    setInterval(() => {
      const minutes = -new Date().getTimezoneOffset();
      if (minutes === told) return;
      told = minutes;
      this.ipc.invoke('core_set_utc_offset', { args: { minutes } }).catch(() => undefined);
    }, OFFSET_CHECK_MS);
  }
}
