// Sign-in with user name (or e-mail address) and password, or with a passkey; single sign-on
// when the server offers it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, errorText, takeStatus } from '../../api';
import { isLang, lang, setLang, t } from '../../i18n';
import { cancelled, getAssertion, passkeysSupported } from '../../passkey';
import { pendingChallenge, signInNotice } from '../../state';
import type { Status } from '../../types';
import { Icon } from '../../ui/icons';
import { Alert, Button, FormAlert, type FormError, formError, TextField } from '../../ui/ui';
import { ssoError, ssoErrorText } from '../identity/signin';
import { AuthPage } from './common';
import { servedId } from './served';

// What the person typed and pressed in the sign-in page that came with the HTML (served.tsx)
// before the script took it over; the next SignIn starts from it.
interface Handover {
  login: string;
  password: string;
  focus: HTMLInputElement | null;
  selection: [number, number] | null;
  pending: 'password' | 'passkey' | null;
}
let handover: Handover | null = null;

// Reads the served sign-in page, if the page came with one, for the SignIn that renders in its
// place (reusing its elements where they match): the fields' values, the focus and the press held
// for the script. A language the person picked there is taken up.
export function takeOverServed() {
  const page = document.getElementById(servedId);
  if (!page) return;
  const field = (name: string) => page.querySelector<HTMLInputElement>(`input[name="${name}"]`);
  const focus = [field('login'), field('password')].find((f) => f && f === document.activeElement) ?? null;
  const pending = page.getAttribute('data-pending');
  handover = {
    login: field('login')?.value ?? '',
    password: field('password')?.value ?? '',
    focus,
    selection: focus ? [focus.selectionStart ?? 0, focus.selectionEnd ?? 0] : null,
    pending: pending === 'password' || pending === 'passkey' ? pending : null,
  };
  // The inline script marks the interface language as the choice's default.
  const picked = page.querySelector('select')?.selectedOptions[0];
  if (picked && !picked.defaultSelected && isLang(picked.value) && picked.value !== lang.value) void setLang(picked.value);
}

export function SignIn({ s }: { s: Status }) {
  const [login, setLogin] = useState(() => handover?.login ?? '');
  const [password, setPassword] = useState(() => handover?.password ?? '');
  const [busy, setBusy] = useState<'password' | 'passkey' | null>(() => handover?.pending ?? null);
  const form = useRef<HTMLFormElement>(null);
  const [error, setError] = useState<FormError | null>(null);
  const notice = signInNotice.value;
  const failedSSO = ssoError.value;
  // The password was refused because this account must use single sign-on: point to the button.
  const [ssoRequired, setSSORequired] = useState(false);
  const ssoButton = useRef<HTMLAnchorElement>(null);
  useEffect(() => {
    if (ssoRequired) ssoButton.current?.focus();
  }, [ssoRequired]);

  const submit = async (e?: Event) => {
    e?.preventDefault();
    setBusy('password');
    setError(null);
    setSSORequired(false);
    signInNotice.value = null;
    ssoError.value = null;
    try {
      const r = await api.login(login, password);
      if (r.totp_required && r.challenge) {
        pendingChallenge.value = r.challenge;
        return;
      }
      takeStatus(r as Status);
    } catch (err) {
      setError(formError(err));
      setSSORequired(err instanceof ApiError && err.code === 'auth.ssoRequired' && !!s.sso);
      setPassword('');
    } finally {
      setBusy(null);
    }
  };

  const withPasskey = async () => {
    setBusy('passkey');
    setError(null);
    setSSORequired(false);
    signInNotice.value = null;
    ssoError.value = null;
    try {
      const o = await api.passkeyLoginOptions();
      const credential = await getAssertion(o.options);
      takeStatus(await api.passkeyLogin(o.id, credential));
    } catch (err) {
      if (!cancelled(err)) setError({ text: errorText(err) });
    } finally {
      setBusy(null);
    }
  };

  // Taking over the served page: the focus where it was (when its field was not reused), then the
  // press that was held.
  useEffect(() => {
    const h = handover;
    handover = null;
    if (!h) return;
    const input = h.focus && form.current?.querySelector<HTMLInputElement>(`input[name="${h.focus.name}"]`);
    if (input && document.activeElement !== input) {
      input.focus();
      if (h.selection) input.setSelectionRange(...h.selection);
    }
    if (h.pending === 'password') void submit();
    else if (h.pending === 'passkey') void withPasskey();
  }, []);

  return (
    <AuthPage title={t('auth.signInTitle')} subtitle={t('auth.signInIntro')}>
      <form ref={form} onSubmit={submit} class="form" noValidate>
        {notice && <Alert kind={notice.kind}>{notice.text}</Alert>}
        {failedSSO !== null && (
          <Alert kind="error" title={t('sso.signInFailedTitle')}>
            <span data-sso-error>{ssoErrorText(failedSSO)}</span>
          </Alert>
        )}
        <FormAlert error={error} />
        <TextField label={t('auth.login')} name="login" value={login} onValue={setLogin} autoComplete="username webauthn" required autoFocus />
        <TextField label={t('user.password')} name="password" type="password" value={password} onValue={setPassword} autoComplete="current-password" required />
        <Button kind="primary" type="submit" busy={busy === 'password'} disabled={busy !== null} class="btn-block">
          {t('auth.signIn')}
        </Button>
      </form>
      {(s.passkeys && passkeysSupported()) || s.sso ? <div class="divider">{t('auth.or')}</div> : null}
      <div class="alt-signin">
        {s.passkeys && passkeysSupported() && (
          <Button icon="key" busy={busy === 'passkey'} disabled={busy !== null} onClick={withPasskey} class="btn-block">
            {t('auth.withPasskey')}
          </Button>
        )}
        {s.sso && (
          <a
            ref={ssoButton}
            class={`btn ${ssoRequired ? 'btn-primary' : 'btn-secondary'} btn-block`}
            href="/api/v1/auth/sso/login"
            aria-describedby={ssoRequired ? 'sso-required' : undefined}
          >
            <Icon name="signin" />
            {t('auth.withSSO', { name: s.sso.name || 'SSO' })}
          </a>
        )}
        {ssoRequired && (
          <p class="hint sso-required" id="sso-required">
            {t('sso.useButton')}
          </p>
        )}
      </div>
    </AuthPage>
  );
}
