// The texts of the account rail's slots.

import type { Account } from '../lib/adapters';
import type { I18n } from '../lib/i18n/i18n.svelte';

export function capCount(n: number): string {
  return n > 99 ? '99+' : String(n);
}

export function slotLabel(i18n: I18n, a: Account, index: number, mod: string): string {
  const parts = [a.company.name];
  if (a.mentions > 0) parts.push(i18n.plural('rail.mentions', a.mentions));
  else if (a.unread) parts.push(i18n.t('rail.unread'));
  if (a.connection === 'offline') parts.push(i18n.t('rail.offline'));
  else if (a.connection === 'connecting') parts.push(i18n.t('rail.connecting'));
  else if (a.connection === 'signed_out') parts.push(i18n.t('rail.signedOut'));
  if (index < 9) parts.push(`${mod}${index + 1}`);
  return parts.join(', ');
}
