// Guarded access to the page's local storage: a failure reads as absent and writes are dropped.

export const LOCALE_KEY = 'talvenor.locale';
export const SIDEBAR_WIDTH_KEY = 'talvenor.sidebarWidth';
export const APPEARANCE_KEY = 'talvenor.accountAppearance.v1';

export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A full or forbidden storage only loses the remembered choice.
  }
}
