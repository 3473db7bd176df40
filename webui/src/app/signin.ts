// Pure pieces of the sign-in flow, kept apart so the rules are tested without a DOM.

import { isUiError } from '../lib/errors';
import type { I18n } from '../lib/i18n/i18n.svelte';

/** No white space, one "@" with text before it, and a domain with a dot that has text on both sides. */
export function looksLikeEmail(text: string): boolean {
  if (/\s/.test(text)) return false;
  const parts = text.split('@');
  if (parts.length !== 2 || !parts[0]) return false;
  const domain = parts[1];
  const dot = domain.indexOf('.');
  if (dot <= 0) return false;
  return domain.split('.').every((label) => label.length > 0);
}

export function domainOf(text: string): string {
  const at = text.indexOf('@');
  return at >= 0 ? text.slice(at + 1) : text;
}

export function signInErrorText(i18n: I18n, error: unknown, typed: string): string {
  const code = isUiError(error) ? error.code : 'INTERNAL';
  switch (code) {
    case 'LOCATE_NOT_FOUND':
      return i18n.t('login.notFound', { domain: domainOf(typed) });
    case 'TALVENOR_DNS_MISSING':
      return i18n.t('login.dnsMissing', { domain: domainOf(typed) });
    case 'TALVENOR_NOT_ENABLED':
      return i18n.t('login.notEnabled', { company: isUiError(error) ? error.message : '' });
    case 'UPSTREAM_UNAVAILABLE':
      return i18n.t('login.network');
    default:
      return i18n.t('errors.generic');
  }
}
