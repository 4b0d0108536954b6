// First setup: the first administrator of a fresh installation (with the setup token when the
// server asks for one).
import { useState } from 'preact/hooks';
import { ApiError, api, reloadStatus, takeStatus } from '../../api';
import { lang, t } from '../../i18n';
import type { Status } from '../../types';
import { Button, CheckField, FormAlert, type FormError, formError, TextField } from '../../ui/ui';
import { AuthPage } from './common';

const fields = ['username', 'email', 'display_name', 'password', 'setup_token'];

// The checks the browser can make before asking the server, all at once: field → refusal.
export function setupMistakes(
  v: { username: string; email: string; displayName: string; password: string; confirm: string; token: string | null },
  min: number,
) {
  const out: Record<string, string> = {};
  if (v.token !== null && !v.token.trim()) out.setup_token = t('errors.auth.setupTokenInvalid');
  const name = v.username.trim();
  const chars = [...name].length;
  if (chars < 2 || chars > 64 || !/^[\p{L}\p{N}._@-]+$/u.test(name)) out.username = t('errors.user.usernameInvalid', { min: 2, max: 64 });
  if ([...v.displayName.trim()].length > 100) out.display_name = t('errors.user.displayNameTooLong', { max: 100 });
  const email = v.email.trim();
  if (email && (/[\s<>]/.test(email) || !email.includes('@') || email.startsWith('@') || email.endsWith('@'))) out.email = t('errors.user.emailInvalid');
  if ([...v.password].length < min) out.password = t('errors.auth.passwordTooShort', { min });
  if (v.password !== v.confirm) out.confirm = t('auth.passwordsDiffer');
  return out;
}

export function Setup({ s }: { s: Status }) {
  const [username, setUsername] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [require2fa, setRequire2fa] = useState(true);
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FormError | null>(null);
  const min = s.min_password_length ?? 10;

  const submit = async (e: Event) => {
    e.preventDefault();
    const mistakes = setupMistakes({ username, email, displayName, password, confirm, token: s.setup_token ? token : null }, min);
    const first = Object.keys(mistakes)[0];
    if (first) {
      setError({ text: mistakes[first]!, fields: mistakes });
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const st = await api.setup({
        username,
        display_name: displayName,
        email,
        locale: lang.value,
        password,
        require_2fa: require2fa,
        setup_token: s.setup_token ? token : undefined,
      });
      takeStatus(st);
    } catch (err) {
      setError(formError(err, fields));
      setBusy(false);
      // Someone else finished the setup meanwhile: the sign-in page takes over.
      if (err instanceof ApiError && err.code === 'auth.setupDone') void reloadStatus();
    }
  };

  return (
    <AuthPage title={t('setup.title')} subtitle={t('setup.intro')} wide>
      <form onSubmit={submit} class="form" noValidate>
        <FormAlert error={error} />
        {s.setup_token && (
          <TextField
            label={t('setup.token')}
            name="setup_token"
            value={token}
            onValue={setToken}
            error={error}
            hint={t('setup.tokenHint')}
            autoComplete="off"
            required
          />
        )}
        <div class="form-row">
          <TextField
            label={t('user.username')}
            name="username"
            value={username}
            onValue={setUsername}
            error={error}
            autoComplete="username"
            required
            hint={t('user.usernameHint')}
          />
          <TextField label={t('user.displayName')} name="display_name" value={displayName} onValue={setDisplayName} error={error} autoComplete="name" />
        </div>
        <TextField
          label={t('user.email')}
          name="email"
          type="email"
          value={email}
          onValue={setEmail}
          error={error}
          autoComplete="email"
          hint={t('user.emailHint')}
        />
        <div class="form-row">
          <TextField
            label={t('user.password')}
            name="password"
            type="password"
            value={password}
            onValue={setPassword}
            error={error}
            autoComplete="new-password"
            required
            hint={t('user.passwordHint', { min })}
          />
          <TextField
            label={t('user.passwordConfirm')}
            name="confirm"
            type="password"
            value={confirm}
            onValue={setConfirm}
            error={error}
            autoComplete="new-password"
            required
          />
        </div>
        <CheckField label={t('setup.require2fa')} name="require_2fa" checked={require2fa} onValue={setRequire2fa} hint={t('setup.require2faHint')} />
        <Button kind="primary" type="submit" busy={busy} class="btn-block">
          {t('setup.submit')}
        </Button>
      </form>
    </AuthPage>
  );
}
