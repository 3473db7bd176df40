// Which completion items the people picker offers.

export interface Person {
  id: string;
  name: string;
  guest: boolean;
  detail: string;
  presence: 'active' | 'away' | 'offline' | 'dnd' | null;
}

const USER_TOKEN = /^<@([^<>\s]+)>$/;

export function pickable(
  items: { kind: string; insert: string; label: string; detail: string; presence: Person['presence']; guest: boolean }[],
  exclude: string[],
  chosen: Person[],
): Person[] {
  const out: Person[] = [];
  for (const item of items) {
    const id = item.kind === 'user' ? USER_TOKEN.exec(item.insert)?.[1] : undefined;
    if (!id || exclude.includes(id) || chosen.some((p) => p.id === id) || out.some((p) => p.id === id)) continue;
    out.push({ id, name: item.label.replace(/^@/, ''), guest: item.guest, detail: item.detail, presence: item.presence });
  }
  return out;
}
