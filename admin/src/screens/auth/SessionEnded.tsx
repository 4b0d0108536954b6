// The sign-in asked for over the screen when the session ended behind the page: the screen stays
// mounted with everything its forms hold (nothing of it is written to the browser's storage), and
// calls refused meanwhile (a save) wait for the person's return. The same person signing in again
// takes up where they were; another account first hears the unsaved-changes question, and is
// signed out again when the person keeps the changes. Password with the second step (code or
// recovery code), passkey, and single sign-on in a window of its own, so that the page stays.
// The person may always close it (Escape too) to read and copy from the page, which then takes
// no typing and sends nothing; an account that was deleted or disabled is named as the reason,
// and only reading, copying and signing out are offered.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, reloadStatus, switchAccount, takeStatus } from '../../api';
import { t } from '../../i18n';
import { cancelled, getAssertion, passkeysSupported } from '../../passkey';
import { mayLeave, navigate } from '../../router';
import { sessionGone } from '../../state';
import type { Status, User } from '../../types';
import { Alert, Button, FormAlert, type FormError, formError, TextField } from '../../ui/ui';
import { signOut, useCodeStep } from './common';

const ssoWindow = 'tp-signin';

// The dialog was closed to read and copy from the page while the session stays ended.
export const sessionReading = signal(false);

// The sentence of an account that can never sign in again; null while it may.
function goneText(name: string): string | null {
  const gone = sessionGone.value;
  return gone ? t(gone === 'session.accountDeleted' ? 'session.goneDeleted' : 'session.goneDisabled', { name }) : null;
}

// In place of the dialog while the person reads: the page takes no input (selecting and copying
// still work), the way back to the sign-in, and signing out.
export function SessionReading() {
  useEffect(() => {
    const refuse = (e: Event) => e.preventDefault();
    const kinds = ['beforeinput', 'drop'];
    for (const k of kinds) document.addEventListener(k, refuse, true);
    return () => {
      for (const k of kinds) document.removeEventListener(k, refuse, true);
      sessionReading.value = false;
    };
  }, []);
  // The dialog is closed now: the account's end as a save refused for it says it.
  const gone = sessionGone.value;
  return (
    <div class="session-reading">
      <Alert kind="warning" title={t('session.readingTitle')}>
        <p>{gone ? t('errors.' + gone) : t('session.readingText')}</p>
        <div class="form-actions">
          {!gone && (
            <Button kind="primary" icon="signin" onClick={() => (sessionReading.value = false)}>
              {t('session.signInAgain')}
            </Button>
          )}
          <Button kind="ghost" icon="logout" onClick={() => void signOut()}>
            {t('auth.signOut')}
          </Button>
        </div>
      </Alert>
    </div>
  );
}

export function SessionEnded({ s, me }: { s: Status; me: User }) {
  const ref = useRef<HTMLDialogElement>(null);
  const [login, setLogin] = useState(me.username);
  const [password, setPassword] = useState('');
  const [challenge, setChallenge] = useState<string | null>(null);
  const [busy, setBusy] = useState<'password' | 'code' | 'passkey' | null>(null);
  const [error, setError] = useState<FormError | null>(null);
  const { code, setCode, field, toggle } = useCodeStep(setError);
  const [sso, setSSO] = useState<'open' | 'blocked' | null>(null);
  const popup = useRef<Window | null>(null);

  // Modal over the screen; once the session is back, the focus returns to where it was.
  useEffect(() => {
    const d = ref.current;
    const was = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    if (d && !d.open) d.showModal();
    // The heading takes the focus, not a field: keys still on their way from the screen (a
    // sentence being typed) land nowhere, and only what the person types after turning to the
    // dialog goes into its fields.
    d?.querySelector<HTMLElement>('#session-ended-title')?.focus();
    return () => {
      if (d?.open) d.close();
      popup.current?.close();
      if (was?.isConnected) was.focus({ preventScroll: true });
    };
  }, []);

  // A status with a user: the same person resumes; another account asks first whether what the
  // screen holds may go, and is signed out again when it may not.
  const signedIn = async (st: Status) => {
    if (st.user?.id === me.id) {
      takeStatus(st);
      return;
    }
    if (mayLeave(null, 'switch')) {
      switchAccount(st);
      navigate('/');
      return;
    }
    await api.logout().catch(() => undefined);
    setChallenge(null);
    setPassword('');
    setLogin(me.username);
    setError({ text: t('session.otherKept', { name: me.display_name || me.username }) });
  };

  // The session may come back from elsewhere too (another tab, the sign-in window): looked at
  // when the page gets the focus again, and every 2 s while the sign-in window is open.
  const look = async () => {
    const st = await reloadStatus();
    if (st?.user) {
      popup.current?.close();
      await signedIn(st);
    }
  };
  useEffect(() => {
    const onFocus = () => void look();
    window.addEventListener('focus', onFocus);
    const timer = sso === 'open' ? setInterval(() => (popup.current?.closed ? setSSO(null) : void look()), 2000) : undefined;
    return () => {
      window.removeEventListener('focus', onFocus);
      clearInterval(timer);
    };
  }, [sso]);

  const run = async (kind: 'password' | 'code' | 'passkey', step: () => Promise<void>) => {
    setBusy(kind);
    setError(null);
    try {
      await step();
    } catch (err) {
      if (!cancelled(err)) setError(formError(err, ['code']));
      if (kind === 'code') setCode('');
      else if (kind === 'password') setPassword('');
    } finally {
      setBusy(null);
    }
  };

  const submit = (e: Event) => {
    e.preventDefault();
    if (challenge !== null)
      return void run('code', async () => {
        const st = await api.loginTOTP(challenge, code.trim());
        setChallenge(null);
        await signedIn(st);
      });
    void run('password', async () => {
      const r = await api.login(login, password);
      if (r.totp_required && r.challenge) {
        setChallenge(r.challenge);
        setCode('');
        return;
      }
      await signedIn(r as Status);
    });
  };

  const withPasskey = () =>
    void run('passkey', async () => {
      const o = await api.passkeyLoginOptions();
      await signedIn(await api.passkeyLogin(o.id, await getAssertion(o.options)));
    });

  const withSSO = () => {
    popup.current = window.open('/api/v1/auth/sso/login', ssoWindow, 'popup,width=520,height=680');
    setSSO(popup.current ? 'open' : 'blocked');
  };
  // Without a window of its own, single sign-on leaves the page: after the unsaved-changes question.
  const ssoHere = () => {
    if (mayLeave()) location.href = '/api/v1/auth/sso/login';
  };

  const name = me.display_name || me.username;
  const gone = goneText(name);
  const read = () => (sessionReading.value = true);
  return (
    <dialog
      ref={ref}
      class="dialog session-ended"
      aria-labelledby="session-ended-title"
      aria-describedby="session-ended-text"
      onCancel={(e) => {
        e.preventDefault();
        read();
      }}
    >
      <div class="dialog-head">
        <h2 id="session-ended-title" tabIndex={-1}>
          {t('session.title')}
        </h2>
      </div>
      <div class="dialog-body">
        {gone ? (
          <div id="session-ended-text">
            <Alert kind="error">{gone}</Alert>
          </div>
        ) : (
          <p id="session-ended-text">{t('session.text', { name })}</p>
        )}
        {!gone && signInForms()}
      </div>
      <div class="dialog-foot">
        <Button onClick={read}>{t('session.read')}</Button>
        <Button kind="ghost" icon="logout" onClick={() => void signOut()}>
          {t('auth.signOut')}
        </Button>
      </div>
    </dialog>
  );

  function signInForms() {
    return (
      <>
        <form class="form" noValidate onSubmit={submit}>
          <FormAlert error={error} />
          {challenge === null ? (
            <>
              <TextField label={t('auth.login')} name="login" value={login} onValue={setLogin} autoComplete="username" required />
              <TextField
                label={t('user.password')}
                name="password"
                type="password"
                value={password}
                onValue={setPassword}
                autoComplete="current-password"
                required
              />
            </>
          ) : (
            field(error)
          )}
          <Button kind="primary" type="submit" busy={busy === 'password' || busy === 'code'} disabled={busy !== null} class="btn-block">
            {challenge === null ? t('auth.signIn') : t('auth.verify')}
          </Button>
          {challenge !== null && toggle}
        </form>
        {challenge === null && ((s.passkeys && passkeysSupported()) || s.sso) ? <div class="divider">{t('auth.or')}</div> : null}
        {challenge === null && (
          <div class="alt-signin">
            {s.passkeys && passkeysSupported() && (
              <Button icon="key" busy={busy === 'passkey'} disabled={busy !== null} onClick={withPasskey} class="btn-block">
                {t('auth.withPasskey')}
              </Button>
            )}
            {s.sso && (
              <>
                <Button icon="signin" class="btn-block" onClick={withSSO} aria-describedby="session-sso-note">
                  {t('auth.withSSO', { name: s.sso.name || 'SSO' })}
                </Button>
                <p class="hint" id="session-sso-note" role="status">
                  {sso === 'blocked' ? t('session.ssoBlocked') : sso === 'open' ? t('session.ssoWaiting') : t('session.ssoWindow')}
                </p>
                {sso === 'blocked' && (
                  <Button small onClick={ssoHere}>
                    {t('session.ssoHere')}
                  </Button>
                )}
              </>
            )}
          </div>
        )}
      </>
    );
  }
}
