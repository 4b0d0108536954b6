// User administration: the list with search, creation, and one account's dialog with profile,
// role, disable and enable, password and two-factor reset, viewing as that user and deletion.
import { useMemo, useState } from 'preact/hooks';
import { api, takeStatus } from '../../api';
import { dateTime, languageNames, languages, relative, t } from '../../i18n';
import { href, navigate } from '../../router';
import { status } from '../../state';
import type { UserRow } from '../../types';
import { Icon } from '../../ui/icons';
import { AccountSource, SourceBadge, sourceKey } from '../identity/Source';
import {
  Alert,
  Badge,
  Button,
  Confirm,
  Dialog,
  FormAlert,
  type FormError,
  formError,
  ListPage,
  Loading,
  SelectField,
  TextField,
  useLoad,
  useFormGuard,
  useSubmit,
} from '../../ui/ui';

const PAGE = 200;
const profileFields = ['username', 'email', 'display_name', 'locale', 'role', 'password'];

function langOptions(): [string, string][] {
  return [['', t('users.languageNone')], ...languages.map((l) => [l, languageNames[l]] as [string, string])];
}
function roleOptions(): [string, string][] {
  return [
    ['user', t('users.role_user')],
    ['admin', t('users.role_admin')],
  ];
}

const blankUser = { username: '', display_name: '', email: '', role: 'user', locale: '', password: '' };
const profileOf = (u: UserRow) => ({ username: u.username, display_name: u.display_name, email: u.email, role: u.role, locale: u.locale });

function CreateUser({ onClose, onCreated }: { onClose: () => void; onCreated: (u: UserRow) => void }) {
  const [v, setV] = useState(blankUser);
  useFormGuard(t('users.create'), v, blankUser);
  const { busy, error, run } = useSubmit(profileFields);
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  const min = status.value?.min_password_length ?? 10;
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => onCreated(await api.createUser(v)));
  };
  return (
    <Dialog title={t('users.create')} onClose={onClose} wide>
      <form class="form" onSubmit={submit} noValidate>
        <FormAlert error={error} />
        <div class="form-row">
          <TextField
            label={t('user.username')}
            name="username"
            value={v.username}
            onValue={set('username')}
            error={error}
            autoComplete="off"
            required
            autoFocus
            hint={t('user.usernameHint')}
          />
          <TextField label={t('user.displayName')} name="display_name" value={v.display_name} onValue={set('display_name')} error={error} autoComplete="off" />
        </div>
        <TextField label={t('user.email')} name="email" type="email" value={v.email} onValue={set('email')} error={error} autoComplete="off" />
        <div class="form-row">
          <SelectField label={t('users.role')} name="role" value={v.role} onValue={set('role')} options={roleOptions()} error={error} />
          <SelectField label={t('account.language')} name="locale" value={v.locale} onValue={set('locale')} options={langOptions()} error={error} />
        </div>
        <TextField
          label={t('users.initialPassword')}
          name="password"
          type="password"
          value={v.password}
          onValue={set('password')}
          error={error}
          autoComplete="new-password"
          required
          hint={t('user.passwordHint', { min })}
        />
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {t('users.createSubmit')}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function ResetPassword({ u, onClose }: { u: UserRow; onClose: () => void }) {
  const [password, setPassword] = useState('');
  const { busy, error, run } = useSubmit(['password']);
  const [done, setDone] = useState(false);
  useFormGuard(t('users.resetPassword'), done ? '' : password, '');
  const min = status.value?.min_password_length ?? 10;
  return (
    <Dialog title={t('users.resetPassword')} onClose={onClose}>
      {done ? (
        <>
          <Alert kind="success">{t('users.passwordResetDone', { name: u.username })}</Alert>
          <div class="row row-end">
            <Button kind="primary" onClick={onClose}>
              {t('common.close')}
            </Button>
          </div>
        </>
      ) : (
        <form
          class="form"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void run(async () => {
              await api.resetPassword(u.id, password);
              setDone(true);
            });
          }}
        >
          <p class="muted">{t('users.resetPasswordText')}</p>
          <FormAlert error={error} />
          <TextField
            label={t('account.newPassword')}
            name="password"
            type="password"
            value={password}
            onValue={setPassword}
            error={error}
            autoComplete="new-password"
            required
            autoFocus
            hint={t('user.passwordHint', { min })}
          />
          <div class="row row-end">
            <Button onClick={onClose}>{t('common.cancel')}</Button>
            <Button kind="primary" type="submit" busy={busy}>
              {t('users.setPassword')}
            </Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

function UserDialog({ id, onClose, onChanged }: { id: number; onClose: () => void; onChanged: () => void }) {
  const { data: u, error: loadError, setData } = useLoad(() => api.user(id), [id]);
  const [v, setV] = useState<ReturnType<typeof profileOf> | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<FormError | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [ask, setAsk] = useState<'delete' | 'reset2fa' | 'password' | null>(null);
  const me = status.value?.user?.id;

  if (u && !v) setV(profileOf(u));
  const title = u ? u.display_name || u.username : t('users.user');
  useFormGuard(title, v, u && v && profileOf(u));
  const set = (k: string) => (x: string) => setV({ ...v!, [k]: x });

  const act = async (name: string, f: () => Promise<UserRow | void>, done?: string) => {
    setBusy(name);
    setError(null);
    setNotice(null);
    try {
      const r = await f();
      if (r) setData(r);
      if (done) setNotice(done);
      onChanged();
    } catch (err) {
      setError(formError(err, profileFields));
    } finally {
      setBusy(null);
    }
  };

  const viewAs = async () => {
    setBusy('view');
    setError(null);
    try {
      takeStatus(await api.viewAs(id));
      navigate('/account');
    } catch (err) {
      setError(formError(err));
      setBusy(null);
    }
  };

  return (
    <Dialog title={title} onClose={onClose} wide>
      {loadError && <Alert kind="error">{loadError}</Alert>}
      {!u || !v ? (
        !loadError && <Loading />
      ) : (
        <div class="stack">
          <div class="facts">
            <Badge kind={u.role === 'admin' ? 'accent' : 'neutral'}>{t('users.role_' + u.role)}</Badge>
            {u.disabled_at ? <Badge kind="danger">{t('users.disabled')}</Badge> : <Badge kind="success">{t('users.active')}</Badge>}
            <Badge kind={u.totp_enabled ? 'success' : 'warning'}>{u.totp_enabled ? t('users.twoFactorOn') : t('users.twoFactorOff')}</Badge>
          </div>
          <AccountSource user={u} />
          <dl class="meta">
            <dt>{t('users.created')}</dt>
            <dd>{dateTime(u.created_at)}</dd>
            <dt>{t('users.lastLogin')}</dt>
            <dd>{u.last_login_at ? dateTime(u.last_login_at) : t('users.never')}</dd>
            <dt>{t('users.groups')}</dt>
            <dd>{u.groups && u.groups.length ? u.groups.map((g) => g.name).join(', ') : '—'}</dd>
          </dl>
          {notice && <Alert kind="success">{notice}</Alert>}
          <form
            class="form"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              void act('save', () => api.updateUser(id, v), t('common.saved'));
            }}
          >
            <FormAlert error={error} />
            <div class="form-row">
              <TextField label={t('user.username')} name="username" value={v.username} onValue={set('username')} error={error} autoComplete="off" />
              <TextField
                label={t('user.displayName')}
                name="display_name"
                value={v.display_name}
                onValue={set('display_name')}
                error={error}
                autoComplete="off"
              />
            </div>
            <TextField label={t('user.email')} name="email" type="email" value={v.email} onValue={set('email')} error={error} autoComplete="off" />
            <div class="form-row">
              <SelectField label={t('users.role')} name="role" value={v.role} onValue={set('role')} options={roleOptions()} error={error} />
              <SelectField label={t('account.language')} name="locale" value={v.locale} onValue={set('locale')} options={langOptions()} error={error} />
            </div>
            <div class="row">
              <Button kind="primary" type="submit" busy={busy === 'save'}>
                {t('common.save')}
              </Button>
            </div>
          </form>
          <div class="danger-zone">
            <h3>{t('users.actions')}</h3>
            <div class="action-grid">
              <a class="btn btn-secondary" href={href(`/admin/users/${id}/rights`)}>
                <Icon name="lock" size={18} />
                {t('users.effectiveRights')}
              </a>
              <Button
                icon="eye"
                busy={busy === 'view'}
                onClick={viewAs}
                disabledReason={u.id === me ? t('errors.auth.impersonationSelf') : u.role === 'admin' ? t('errors.auth.impersonationAdmin') : null}
              >
                {t('users.viewAs')}
              </Button>
              {u.disabled_at ? (
                <Button icon="check" busy={busy === 'enable'} onClick={() => void act('enable', () => api.enableUser(id), t('users.enabledDone'))}>
                  {t('users.enable')}
                </Button>
              ) : (
                <Button
                  icon="lock"
                  busy={busy === 'disable'}
                  onClick={() => void act('disable', () => api.disableUser(id), t('users.disabledDone'))}
                  disabledReason={u.id === me ? t('errors.user.disableSelf') : null}
                >
                  {t('users.disable')}
                </Button>
              )}
              {u.auth_source === 'local' && (
                <Button icon="key" onClick={() => setAsk('password')}>
                  {t('users.resetPassword')}
                </Button>
              )}
              <Button icon="shield" onClick={() => setAsk('reset2fa')}>
                {t('users.reset2fa')}
              </Button>
              <Button kind="danger" icon="x" onClick={() => setAsk('delete')} disabledReason={u.id === me ? t('errors.user.deleteSelf') : null}>
                {t('users.delete')}
              </Button>
            </div>
          </div>
        </div>
      )}
      {u && ask === 'password' && <ResetPassword u={u} onClose={() => setAsk(null)} />}
      {u && ask === 'reset2fa' && (
        <Confirm
          title={t('users.reset2fa')}
          text={t('users.reset2faText', { name: u.username })}
          confirm={t('users.reset2faConfirm')}
          danger
          onConfirm={async () => {
            await api.resetTOTP(id);
            setData(await api.user(id));
            setNotice(t('users.reset2faDone'));
            onChanged();
          }}
          onClose={() => setAsk(null)}
        />
      )}
      {u && ask === 'delete' && (
        <Confirm
          title={t('users.delete')}
          text={t('users.deleteText', { name: u.username })}
          confirm={t('users.deleteConfirm')}
          danger
          onConfirm={async () => {
            await api.deleteUser(id);
            onChanged();
            onClose();
          }}
          onClose={() => setAsk(null)}
        />
      )}
    </Dialog>
  );
}

export function Users({ selected }: { selected?: number }) {
  const { data, error, loading, reload } = useLoad(() => api.users());
  const [filter, setFilter] = useState('');
  const [shown, setShown] = useState(PAGE);
  const [creating, setCreating] = useState(false);
  const rows = useMemo(() => {
    const f = filter.trim().toLowerCase();
    if (!data || !f) return data ?? [];
    return data.filter((u) => u.username.toLowerCase().includes(f) || u.display_name.toLowerCase().includes(f) || u.email.toLowerCase().includes(f));
  }, [data, filter]);

  return (
    <ListPage
      title={t('users.title')}
      subtitle={data ? t('users.count', { count: data.length }) : undefined}
      createLabel={t('users.create')}
      onCreate={() => setCreating(true)}
      error={error}
      loading={loading && !data}
      empty={rows.length > 0 ? null : error ? '' : filter ? t('users.noMatch') : t('users.none')}
      toolbar={
        <div class="toolbar">
          <label class="search">
            <Icon name="search" size={16} />
            <input
              type="search"
              value={filter}
              placeholder={t('users.search')}
              aria-label={t('users.search')}
              onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
        </div>
      }
    >
      {rows.length > 0 && (
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th>{t('users.user')}</th>
                <th class="hide-sm">{t('user.email')}</th>
                <th>{t('users.role')}</th>
                <th class="hide-sm">{t('users.twoFactor')}</th>
                <th>{t('users.state')}</th>
                <th class="hide-md">{t('users.lastLogin')}</th>
                <th class="hide-md">{t('users.groups')}</th>
              </tr>
            </thead>
            <tbody>
              {rows.slice(0, shown).map((u) => (
                <tr key={u.id} class={u.disabled_at ? 'row-muted' : undefined}>
                  <td>
                    <a class="row-link" href={href('/admin/users/' + u.id)}>
                      <strong>{u.display_name || u.username}</strong>
                      {u.display_name && <span class="muted"> {u.username}</span>}
                    </a>
                    {sourceKey(u) !== 'local' && (
                      <>
                        {' '}
                        <SourceBadge user={u} />
                      </>
                    )}
                  </td>
                  <td class="hide-sm">{u.email || <span class="muted">—</span>}</td>
                  <td>
                    <Badge kind={u.role === 'admin' ? 'accent' : 'neutral'}>{t('users.role_' + u.role)}</Badge>
                  </td>
                  <td class="hide-sm">{u.totp_enabled ? t('users.on') : <span class="muted">{t('users.off')}</span>}</td>
                  <td>{u.disabled_at ? <Badge kind="danger">{t('users.disabled')}</Badge> : <Badge kind="success">{t('users.active')}</Badge>}</td>
                  <td class="hide-md">
                    {u.last_login_at ? (
                      <span title={dateTime(u.last_login_at)}>{relative(u.last_login_at)}</span>
                    ) : (
                      <span class="muted">{t('users.never')}</span>
                    )}
                  </td>
                  <td class="hide-md">{u.groups && u.groups.length ? u.groups.map((g) => g.name).join(', ') : <span class="muted">—</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {rows.length > shown && (
            <div class="more">
              <Button onClick={() => setShown(shown + PAGE)}>{t('common.showMore', { count: rows.length - shown })}</Button>
            </div>
          )}
        </div>
      )}
      {creating && (
        <CreateUser
          onClose={() => setCreating(false)}
          onCreated={(u) => {
            setCreating(false);
            void reload();
            navigate('/admin/users/' + u.id);
          }}
        />
      )}
      {selected !== undefined && !Number.isNaN(selected) && (
        <UserDialog key={selected} id={selected} onClose={() => navigate('/admin/users')} onChanged={() => void reload()} />
      )}
    </ListPage>
  );
}
