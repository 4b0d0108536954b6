// The return from the identity provider: "/?sso_error=CODE" names why single sign-on failed,
// "/?sso_totp=1" asks for the second step of an account with two-factor sign-in (its challenge
// travels in a cookie). Both are taken out of the address once read.
import { signal } from '@preact/signals';
import { has, t } from '../../i18n';
import { pendingChallenge } from '../../state';

// The code of the last single-sign-on failure, shown on the sign-in page until the next attempt.
export const ssoError = signal<string | null>(null);

// The code is only looked up in the catalogue; anything unknown gets the general text.
export function ssoErrorText(code: string): string {
  return /^[a-z]+\.[A-Za-z]+$/.test(code) && has('errors.' + code) ? t('errors.' + code) : t('sso.signInFailed');
}

export function readSSOReturn() {
  const q = new URLSearchParams(location.search);
  const error = q.get('sso_error');
  const totp = q.get('sso_totp');
  if (error === null && totp === null) return;
  if (error !== null) ssoError.value = error;
  else if (totp === '1') pendingChallenge.value = '';
  history.replaceState(null, '', location.pathname + location.hash);
}
