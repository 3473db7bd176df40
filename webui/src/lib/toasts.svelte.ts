// Short page-wide messages. At most four are kept; each dismisses itself after its duration.

export type Tone = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  tone: Tone;
  text: string;
  action?: { label: string; run: () => void };
}

export const MAX_TOASTS = 4;
export const ERROR_MS = 8000;
export const INFO_MS = 4500;

export class ToastStore {
  toasts = $state<Toast[]>([]);
  private next = 1;
  private readonly timers = new Map<number, ReturnType<typeof setTimeout>>();

  show(tone: Tone, text: string, options: { duration?: number; action?: Toast['action'] } = {}): number {
    const id = this.next++;
    const toast: Toast = { id, tone, text, ...(options.action ? { action: options.action } : {}) };
    const kept = [...this.toasts, toast];
    for (const gone of kept.slice(0, Math.max(0, kept.length - MAX_TOASTS))) this.stop(gone.id);
    this.toasts = kept.slice(-MAX_TOASTS);
    const duration = options.duration ?? (tone === 'error' ? ERROR_MS : INFO_MS);
    if (duration > 0) this.timers.set(id, setTimeout(() => this.dismiss(id), duration));
    return id;
  }

  info(text: string) {
    return this.show('info', text);
  }

  success(text: string) {
    return this.show('success', text);
  }

  error(text: string) {
    return this.show('error', text);
  }

  /** Changes what a shown toast says, as a long task goes on; a dismissed one stays gone. */
  retext(id: number, text: string) {
    this.toasts = this.toasts.map((t) => (t.id === id ? { ...t, text } : t));
  }

  private stop(id: number) {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
  }

  dismiss(id: number) {
    this.stop(id);
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }

  clear() {
    for (const id of [...this.timers.keys()]) this.stop(id);
    this.toasts = [];
  }
}

export const toasts = new ToastStore();
