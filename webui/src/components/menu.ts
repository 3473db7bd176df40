// Keyboard movement inside a menu, shared by the menu components.

export interface MenuItem {
  id: string;
  label: string;
  icon?: string;
  shortcut?: string;
  danger?: boolean;
  disabled?: boolean;
  separator?: boolean;
  onselect?: () => void;
}

export function enabledIndexes(items: MenuItem[]): number[] {
  return items.flatMap((item, i) => (item.disabled ? [] : [i]));
}

/** The index a key moves to from `at`, or null when the key is not a movement. */
export function moveIndex(items: MenuItem[], at: number, key: string): number | null {
  const enabled = enabledIndexes(items);
  if (!enabled.length) return null;
  const pos = enabled.indexOf(at);
  switch (key) {
    case 'ArrowDown':
      return enabled[(pos + 1) % enabled.length];
    case 'ArrowUp':
      return enabled[(pos - 1 + enabled.length) % enabled.length];
    case 'Home':
      return enabled[0];
    case 'End':
      return enabled[enabled.length - 1];
  }
  if (key.length !== 1 || key === ' ') return null;
  const ch = key.toLowerCase();
  // The first item in the list, other than the focused one, that starts with the character.
  const hit = enabled.find((i) => i !== at && items[i].label.toLowerCase().startsWith(ch));
  return hit ?? null;
}
