// What the full-page sign-in screens share: their frame with language and theme choice, and
// sign-out.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { api, leaveSession, reloadStatus } from '../../api';
import { type Lang, lang, languageNames, languages, setLang, t } from '../../i18n';
import { mayLeave, navigate } from '../../router';
import { pendingChallenge, signInNotice, status } from '../../state';
import { setTheme, type Theme, theme } from '../../theme';
import { Icon, type IconName } from '../../ui/icons';
import { CodeField, type FormError, TextField } from '../../ui/ui';

export async function signOut() {
  if (!mayLeave()) return;
  const left = leaveSession();
  try {
    let url: string | undefined;
    try {
      url = (await api.logout()).logout_url;
    } catch {
      /* the cookie is gone either way once the server answers; a failure leaves the status as is */
    }
    if (url) {
      location.href = url;
      return;
    }
    pendingChallenge.value = null;
    signInNotice.value = { kind: 'success', text: t('auth.signedOut') };
    status.value = null;
    navigate('/');
    await reloadStatus();
  } finally {
    left();
  }
}

export function ThemeChoice() {
  const opts: [Theme, IconName][] = [
    ['light', 'sun'],
    ['dark', 'moon'],
    ['system', 'monitor'],
  ];
  return (
    <div class="segmented" role="radiogroup" aria-label={t('account.theme')}>
      {opts.map(([v, icon]) => (
        <button
          key={v}
          role="radio"
          aria-checked={theme.value === v}
          class={theme.value === v ? 'on' : undefined}
          onClick={() => setTheme(v)}
          title={t('account.theme_' + v)}
        >
          <Icon name={icon} size={16} />
          <span>{t('account.theme_' + v)}</span>
        </button>
      ))}
    </div>
  );
}

export function AuthPage({ title, subtitle, children, wide }: { title: string; subtitle?: ComponentChildren; children: ComponentChildren; wide?: boolean }) {
  return (
    <div class="full-page">
      <main class={`auth-card${wide ? ' auth-card-wide' : ''}`} id="main">
        <div class="auth-brand">
          <span class="brand-mark" aria-hidden="true">
            T
          </span>
          <span>TavrinPublish</span>
        </div>
        <h1>{title}</h1>
        {subtitle && <p class="auth-subtitle">{subtitle}</p>}
        {children}
      </main>
      <footer class="auth-foot">
        <label class="lang-pick">
          <Icon name="languages" size={16} />
          <span class="sr-only">{t('account.language')}</span>
          <select value={lang.value} onChange={(e) => void setLang((e.currentTarget as HTMLSelectElement).value as Lang)} aria-label={t('account.language')}>
            {languages.map((l) => (
              <option value={l} key={l}>
                {languageNames[l]}
              </option>
            ))}
          </select>
        </label>
        <ThemeChoice />
      </footer>
    </div>
  );
}

// The second step of a sign-in: the authenticator app's code, or a recovery code in its place.
// `field` draws the one chosen, `toggle` the switch between them (which empties the code and
// the refusal).
export function useCodeStep(setError: (e: FormError | null) => void) {
  const [code, setCode] = useState('');
  const [recovery, setRecovery] = useState(false);
  const field = (error: FormError | null) =>
    recovery ? (
      <TextField key="rc" label={t('auth.recoveryCode')} name="code" value={code} onValue={setCode} error={error} autoComplete="off" autoFocus required />
    ) : (
      <CodeField key="totp" value={code} onValue={setCode} error={error} autoFocus />
    );
  const toggle = (
    <button
      type="button"
      class="link"
      onClick={() => {
        setRecovery(!recovery);
        setCode('');
        setError(null);
      }}
    >
      {recovery ? t('auth.useTotp') : t('auth.useRecovery')}
    </button>
  );
  return { code, setCode, recovery, field, toggle };
}
