// API tokens: the list with their state and use, creation (after re-entering the password and,
// with two-factor sign-in, a code) with the token shown once, revocation and removal.
import { useState } from 'preact/hooks';
import { api } from '../../api';
import { dateTime, relative, t } from '../../i18n';
import { status } from '../../state';
import type { APIToken } from '../../types';
import { Alert, Badge, Button, CodeField, Confirm, CopyButton, Dialog, FormAlert, ListPage, TextField, useFormGuard, useLoad, useSubmit } from '../../ui/ui';

function CreateToken({ onClose, onCreated }: { onClose: () => void; onCreated: () => void }) {
  const [name, setName] = useState('');
  const [days, setDays] = useState('90');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const { busy, error, run } = useSubmit(['name', 'expires_days', 'current', 'code']);
  const [created, setCreated] = useState<APIToken | null>(null);
  useFormGuard(t('tokens.create'), created ? null : [name, days, password, code], created ? null : ['', '90', '', '']);
  const me = status.value?.impersonating?.by ?? status.value?.user;
  const local = me?.auth_source === 'local';
  const totp = !!me?.totp_enabled;

  if (created)
    return (
      <Dialog title={t('tokens.created')} onClose={onClose}>
        <div class="stack">
          <Alert kind="warning">{t('tokens.shownOnce')}</Alert>
          <code class="token-value" data-token>
            {created.token}
          </code>
          <div class="row row-end">
            <CopyButton text={created.token ?? ''} />
            <Button kind="primary" onClick={onClose}>
              {t('common.done')}
            </Button>
          </div>
        </div>
      </Dialog>
    );

  return (
    <Dialog title={t('tokens.create')} onClose={onClose}>
      <form
        class="form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            setCreated(await api.createToken({ name, expires_days: Number(days) || 0, password, code: code.replace(/\s/g, '') }));
            onCreated();
          });
        }}
      >
        <FormAlert error={error} />
        <TextField
          label={t('tokens.name')}
          name="name"
          value={name}
          onValue={setName}
          error={error}
          maxLength={80}
          required
          autoFocus
          hint={t('tokens.nameHint')}
        />
        <TextField
          label={t('tokens.days')}
          name="expires_days"
          type="number"
          min={0}
          max={3650}
          value={days}
          onValue={setDays}
          error={error}
          hint={t('tokens.daysHint')}
        />
        {local && (
          <>
            <p class="muted">{totp ? t('tokens.stepUpTotp') : t('tokens.stepUp')}</p>
            <TextField
              label={t('account.currentPassword')}
              name="current"
              type="password"
              value={password}
              onValue={setPassword}
              error={error}
              autoComplete="current-password"
              required
            />
            {totp && <CodeField value={code} onValue={setCode} error={error} />}
          </>
        )}
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {t('tokens.createSubmit')}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function state(tok: APIToken) {
  if (tok.revoked_at) return <Badge kind="neutral">{t('tokens.revoked')}</Badge>;
  if (tok.expired) return <Badge kind="warning">{t('tokens.expired')}</Badge>;
  return <Badge kind="success">{t('tokens.active')}</Badge>;
}

export function Tokens() {
  const { data, error, loading, reload } = useLoad(() => api.tokens());
  const [creating, setCreating] = useState(false);
  const [ask, setAsk] = useState<{ tok: APIToken; remove: boolean } | null>(null);
  const tokens = data?.tokens ?? [];
  return (
    <ListPage
      title={t('tokens.title')}
      subtitle={t('tokens.intro')}
      createLabel={t('tokens.create')}
      onCreate={() => setCreating(true)}
      error={error}
      loading={loading && !data}
      empty={tokens.length > 0 ? null : error ? '' : t('tokens.none')}
    >
      {tokens.length > 0 && (
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th>{t('tokens.name')}</th>
                <th class="hide-sm">{t('tokens.owner')}</th>
                <th>{t('tokens.state')}</th>
                <th class="hide-md">{t('tokens.lastUsed')}</th>
                <th class="hide-sm">{t('tokens.expires')}</th>
                <th>
                  <span class="sr-only">{t('common.actions')}</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {tokens.map((tok) => (
                <tr key={tok.id} class={tok.active ? undefined : 'row-muted'}>
                  <td>
                    <strong>{tok.name}</strong>
                    <div>
                      <code class="muted">{tok.prefix}…</code>
                    </div>
                  </td>
                  <td class="hide-sm">{tok.username}</td>
                  <td>{state(tok)}</td>
                  <td class="hide-md">
                    {tok.last_used_at ? (
                      <span title={dateTime(tok.last_used_at)}>
                        {relative(tok.last_used_at)}
                        {tok.last_ip && <span class="muted"> · {tok.last_ip}</span>}
                      </span>
                    ) : (
                      <span class="muted">{t('users.never')}</span>
                    )}
                  </td>
                  <td class="hide-sm">{tok.expires_at ? dateTime(tok.expires_at) : <span class="muted">{t('tokens.noExpiry')}</span>}</td>
                  <td class="cell-actions">
                    {tok.revoked_at ? (
                      <Button small kind="ghost" onClick={() => setAsk({ tok, remove: true })}>
                        {t('common.remove')}
                      </Button>
                    ) : (
                      <Button small kind="danger" onClick={() => setAsk({ tok, remove: false })}>
                        {t('tokens.revoke')}
                      </Button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {creating && <CreateToken onClose={() => setCreating(false)} onCreated={() => void reload()} />}
      {ask && (
        <Confirm
          title={ask.remove ? t('tokens.removeTitle') : t('tokens.revokeTitle')}
          text={ask.remove ? t('tokens.removeText', { name: ask.tok.name }) : t('tokens.revokeText', { name: ask.tok.name })}
          confirm={ask.remove ? t('common.remove') : t('tokens.revoke')}
          danger
          onConfirm={async () => {
            await (ask.remove ? api.removeToken(ask.tok.id) : api.revokeToken(ask.tok.id));
            await reload();
          }}
          onClose={() => setAsk(null)}
        />
      )}
    </ListPage>
  );
}
