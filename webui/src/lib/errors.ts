// The error object as the UI handles it: {code, message}, plus the core's optional reason.

export interface UiError {
  code: string;
  message: string;
  reason?: string;
}

export function isUiError(value: unknown): value is UiError {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as UiError).code === 'string' &&
    typeof (value as UiError).message === 'string'
  );
}

export function uiError(code: string, message?: string): UiError {
  return { code, message: message ?? code };
}

/** Whatever was thrown, as an error object; anything unrecognisable is INTERNAL. */
export function asUiError(value: unknown): UiError {
  if (isUiError(value)) return value;
  if (value instanceof Error) return uiError('INTERNAL', value.message);
  return uiError('INTERNAL', typeof value === 'string' ? value : 'unexpected answer');
}

const SIGN_IN_REASONS: Record<string, string> = {
  notFound: 'LOCATE_NOT_FOUND',
  dnsMissing: 'TALVENOR_DNS_MISSING',
  notEnabled: 'TALVENOR_NOT_ENABLED',
  unreachable: 'UPSTREAM_UNAVAILABLE',
  cancelled: 'CANCELLED',
  expired: 'EXPIRED',
  alreadyAdded: 'ALREADY_ADDED',
};

/** The UI error of a sign-in step that did not give what was waited for. */
export function signInFailure(step: unknown): UiError {
  const s = step as { type?: unknown; reason?: unknown } | null;
  const reason = s && s.type === 'failed' && typeof s.reason === 'string' ? s.reason : '';
  return { code: Object.hasOwn(SIGN_IN_REASONS, reason) ? SIGN_IN_REASONS[reason] : 'INTERNAL', message: '' };
}
