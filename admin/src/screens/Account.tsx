// Own account: profile, language and theme, password, two-factor sign-in with recovery codes,
// passkeys and groups.
import { useState } from 'preact/hooks';
import { api, reloadStatus } from '../api';
import { isLang, languageNames, languages, setLang, t } from '../i18n';
import { status } from '../state';
import type { Account as AccountData } from '../types';
import {
  Alert,
  Badge,
  Button,
  Empty,
  FormAlert,
  type FormError,
  formError,
  Loading,
  PageHeader,
  Saved,
  Section,
  SelectField,
  TextField,
  useFormGuard,
  useLoad,
  useSubmit,
  useSwitchGuard,
} from '../ui/ui';
import { ThemeChoice } from './auth/common';
import { AccountSource } from './identity/Source';
import { NotificationPrefs } from './notifications/Prefs';
import { PasskeysSection } from './Passkeys';
import { MyRights } from './rights/Effective';
import { RecoveryCodes, TotpSetupFlow } from './TotpSetup';

function Profile({ a, readOnly, onSaved }: { a: AccountData; readOnly: string | null; onSaved: (a: AccountData) => void }) {
  const [displayName, setDisplayName] = useState(a.user.display_name);
  const [email, setEmail] = useState(a.user.email);
  const [done, setDone] = useState(false);
  const { busy, error, run } = useSubmit(['display_name', 'email']);
  useSwitchGuard(displayName !== a.user.display_name || email !== a.user.email ? t('account.unsavedProfile') : null);
  const save = async (e: Event) => {
    e.preventDefault();
    setDone(false);
    await run(async () => {
      const r = await api.updateAccount({ display_name: displayName, email });
      // The fields show what was stored: the server drops characters that cannot be seen.
      setDisplayName(r.user.display_name);
      setEmail(r.user.email);
      onSaved({ ...a, user: r.user });
      setDone(true);
      void reloadStatus();
    });
  };
  return (
    <Section id="profile" title={t('account.profile')}>
      <form class="form" onSubmit={save} noValidate>
        <FormAlert error={error} />
        <div class="form-row">
          <TextField label={t('user.username')} name="username" value={a.user.username} onValue={() => {}} readOnly hint={t('account.usernameHint')} />
          <TextField
            label={t('user.displayName')}
            name="display_name"
            value={displayName}
            onValue={setDisplayName}
            error={error}
            autoComplete="name"
            disabled={!!readOnly}
          />
        </div>
        <TextField
          label={t('user.email')}
          name="email"
          type="email"
          value={email}
          onValue={setEmail}
          error={error}
          autoComplete="email"
          disabled={!!readOnly}
          hint={a.user.auth_source !== 'local' ? t('accountSource.emailHint') : undefined}
        />
        <AccountSource user={a.user} own />
        <div class="row">
          <Button kind="primary" type="submit" busy={busy} disabledReason={readOnly}>
            {t('common.save')}
          </Button>
          <Saved show={done} />
        </div>
      </form>
    </Section>
  );
}

function Preferences({ a, readOnly }: { a: AccountData; readOnly: string | null }) {
  const [locale, setLocale] = useState(a.user.locale);
  const [error, setError] = useState<FormError | null>(null);
  const [done, setDone] = useState(false);
  const change = async (v: string) => {
    const before = locale;
    setLocale(v);
    setError(null);
    setDone(false);
    try {
      await api.updateAccount({ locale: v });
      if (isLang(v)) await setLang(v);
      setDone(true);
      void reloadStatus();
    } catch (err) {
      setLocale(before);
      setError(formError(err, ['locale']));
    }
  };
  return (
    <Section id="preferences" title={t('account.preferences')}>
      <div class="form">
        <SelectField
          label={t('account.language')}
          name="locale"
          value={locale}
          onValue={(v) => void change(v)}
          error={error}
          disabled={!!readOnly}
          hint={t('account.languageHint')}
          options={[['', t('account.languageBrowser')], ...languages.map((l) => [l, languageNames[l]] as [string, string])]}
        />
        <FormAlert error={error} />
        <Saved show={done} />
        <div class="field">
          <span class="label">{t('account.theme')}</span>
          <ThemeChoice />
          <div class="hint">{t('account.themeHint')}</div>
        </div>
      </div>
    </Section>
  );
}

function Password({ a, readOnly }: { a: AccountData; readOnly: string | null }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [done, setDone] = useState(false);
  const { busy, error, setError, run } = useSubmit(['current', 'password']);
  useSwitchGuard(current || next || confirm ? t('account.unsavedPassword') : null);
  const reason = readOnly;
  const min = status.value?.min_password_length ?? 10;
  const save = async (e: Event) => {
    e.preventDefault();
    setDone(false);
    if (next !== confirm) {
      setError({ field: 'confirm', text: t('auth.passwordsDiffer') });
      return;
    }
    await run(async () => {
      await api.changePassword(current, next);
      setCurrent('');
      setNext('');
      setConfirm('');
      setDone(true);
    });
  };
  if (a.user.auth_source !== 'local')
    return (
      <Section id="password" title={t('account.password')}>
        <p class="muted">{t('errors.user.passwordNotLocal')}</p>
      </Section>
    );
  return (
    <Section id="password" title={t('account.password')} description={t('account.passwordIntro')}>
      <form class="form" onSubmit={save} noValidate>
        <FormAlert error={error} />
        <TextField
          label={t('account.currentPassword')}
          name="current"
          type="password"
          value={current}
          onValue={setCurrent}
          error={error}
          autoComplete="current-password"
          disabled={!!reason}
        />
        <div class="form-row">
          <TextField
            label={t('account.newPassword')}
            name="password"
            type="password"
            value={next}
            onValue={setNext}
            error={error}
            autoComplete="new-password"
            disabled={!!reason}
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
            disabled={!!reason}
          />
        </div>
        <div class="row">
          <Button kind="primary" type="submit" busy={busy} disabledReason={reason}>
            {t('account.changePassword')}
          </Button>
          <Saved show={done} />
        </div>
      </form>
    </Section>
  );
}

function PasswordPrompt({
  label,
  submit,
  onCancel,
  danger,
}: {
  label: string;
  submit: (password: string) => Promise<void>;
  onCancel: () => void;
  danger?: boolean;
}) {
  const [password, setPassword] = useState('');
  useFormGuard(label, password, '');
  const { busy, error, run } = useSubmit(['current']);
  return (
    <form
      class="form inset"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void run(() => submit(password));
      }}
    >
      <FormAlert error={error} />
      <TextField
        label={t('account.currentPassword')}
        name="current"
        type="password"
        value={password}
        onValue={setPassword}
        error={error}
        autoComplete="current-password"
        autoFocus
        required
      />
      <div class="row">
        <Button kind={danger ? 'danger' : 'primary'} type="submit" busy={busy}>
          {label}
        </Button>
        <Button onClick={onCancel}>{t('common.cancel')}</Button>
      </div>
    </form>
  );
}

function TwoFactor({ a, readOnly, reload }: { a: AccountData; readOnly: string | null; reload: () => void }) {
  const [mode, setMode] = useState<'idle' | 'setup' | 'disable' | 'codes'>('idle');
  const [codes, setCodes] = useState<string[] | null>(null);
  const on = a.user.totp_enabled;
  const required = !!status.value?.require_2fa;
  const oidc = a.user.auth_source !== 'local';
  const done = () => {
    setMode('idle');
    setCodes(null);
    reload();
    void reloadStatus();
  };
  return (
    <Section
      id="two-factor"
      title={t('account.twoFactor')}
      description={t('account.twoFactorIntro')}
      actions={on ? <Badge kind="success">{t('account.twoFactorOn')}</Badge> : <Badge kind="warning">{t('account.twoFactorOff')}</Badge>}
    >
      {mode === 'setup' ? (
        <TotpSetupFlow onDone={done} onCancel={() => setMode('idle')} />
      ) : codes ? (
        <RecoveryCodes codes={codes} onDone={done} doneLabel={t('common.done')} />
      ) : mode === 'disable' ? (
        <PasswordPrompt
          label={t('account.twoFactorDisable')}
          danger
          onCancel={() => setMode('idle')}
          submit={async (p) => {
            await api.totpDisable(p);
            done();
          }}
        />
      ) : mode === 'codes' ? (
        <PasswordPrompt
          label={t('account.newCodes')}
          onCancel={() => setMode('idle')}
          submit={async (p) => {
            setCodes((await api.recoveryCodes(p)).recovery_codes);
          }}
        />
      ) : on ? (
        <>
          <p>{t('account.codesLeft', { count: a.recovery_codes_left })}</p>
          {a.recovery_codes_left <= 3 && <Alert kind="warning">{t('account.codesLow')}</Alert>}
          {oidc ? (
            <p class="muted">{t('accountSource.twoFactorSSO')}</p>
          ) : (
            <div class="row">
              <Button icon="refresh" onClick={() => setMode('codes')} disabledReason={readOnly}>
                {t('account.newCodes')}
              </Button>
              <Button kind="danger" onClick={() => setMode('disable')} disabledReason={readOnly ?? (required ? t('errors.auth.totpRequired') : null)}>
                {t('account.twoFactorDisable')}
              </Button>
            </div>
          )}
        </>
      ) : (
        <div class="row">
          <Button kind="primary" icon="shield" onClick={() => setMode('setup')} disabledReason={readOnly}>
            {t('account.twoFactorSetup')}
          </Button>
        </div>
      )}
    </Section>
  );
}

export function Account() {
  const { data, error, loading, reload, setData } = useLoad(() => api.account());
  const s = status.value;
  const readOnly = s?.impersonating ? t('errors.auth.impersonationReadOnly') : null;
  return (
    <div class="page">
      <PageHeader title={t('account.title')} subtitle={data ? t('account.subtitle', { username: data.user.username }) : undefined} />
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data && (
        <div class="stack" key={data.user.id}>
          {readOnly && <Alert kind="info">{t('account.viewing')}</Alert>}
          <Profile a={data} readOnly={readOnly} onSaved={setData} />
          <Preferences a={data} readOnly={readOnly} />
          <NotificationPrefs readOnly={readOnly} />
          <Password a={data} readOnly={readOnly} />
          <TwoFactor a={data} readOnly={readOnly} reload={() => void reload()} />
          <PasskeysSection readOnly={readOnly} />
          <Section id="groups" title={t('account.groups')} description={t('account.groupsIntro')}>
            {data.groups && data.groups.length > 0 ? (
              <div class="chips">
                {data.groups.map((g) => (
                  <Badge key={g.id}>{g.name}</Badge>
                ))}
              </div>
            ) : (
              <Empty>{t('account.noGroups')}</Empty>
            )}
          </Section>
          <MyRights />
        </div>
      )}
    </div>
  );
}
