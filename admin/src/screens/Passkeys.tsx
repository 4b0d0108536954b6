// Passkeys of one's own account: the list with rename and removal, and registration of a new
// one after re-entering the password.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { dateTime, relative, t } from '../i18n';
import { cancelled, createCredential, passkeysSupported } from '../passkey';
import type { Passkey } from '../types';
import { Alert, Button, Confirm, Dialog, Empty, FormAlert, type FormError, formError, Loading, Section, TextField, useFormGuard, useLoad } from '../ui/ui';

export function AddPasskey({ onDone, onCancel }: { onDone: () => void; onCancel?: () => void }) {
  const [password, setPassword] = useState('');
  const [name, setName] = useState('');
  useFormGuard(t('passkeys.add'), [name, password], ['', '']);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FormError | null>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const o = await api.passkeyOptions(password);
      const credential = await createCredential(o.options);
      await api.addPasskey(o.id, name.trim(), credential);
      onDone();
    } catch (err) {
      if (cancelled(err)) setError({ text: t('passkeys.cancelled') });
      else setError(formError(err, ['current', 'name']));
      setBusy(false);
    }
  };

  return (
    <form class="form" onSubmit={submit} noValidate>
      <p class="muted">{t('passkeys.addIntro')}</p>
      <FormAlert error={error} />
      <TextField
        label={t('passkeys.name')}
        name="name"
        value={name}
        onValue={setName}
        error={error}
        placeholder={t('passkeys.namePlaceholder')}
        maxLength={60}
      />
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
      <div class="row">
        <Button kind="primary" type="submit" icon="key" busy={busy}>
          {t('passkeys.add')}
        </Button>
        {onCancel && <Button onClick={onCancel}>{t('common.cancel')}</Button>}
      </div>
    </form>
  );
}

function Rename({ pk, onClose, onDone }: { pk: Passkey; onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState(pk.name);
  useFormGuard(t('passkeys.rename'), name, pk.name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FormError | null>(null);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      await api.renamePasskey(pk.id, name);
      onDone();
      onClose();
    } catch (err) {
      setError(formError(err, ['name']));
      setBusy(false);
    }
  };
  return (
    <Dialog title={t('passkeys.rename')} onClose={onClose}>
      <form class="form" onSubmit={save} noValidate>
        <FormAlert error={error} />
        <TextField label={t('passkeys.name')} name="name" value={name} onValue={setName} error={error} maxLength={60} required autoFocus />
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {t('common.save')}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function PasskeysSection({ readOnly }: { readOnly: string | null }) {
  const { data, error, loading, reload } = useLoad(() => api.passkeys());
  const [adding, setAdding] = useState(false);
  const [renaming, setRenaming] = useState<Passkey | null>(null);
  const [removing, setRemoving] = useState<Passkey | null>(null);

  let addReason: string | null = readOnly;
  if (!addReason && data) {
    if (!data.allowed) addReason = t('errors.passkey.notLocal');
    else if (data.unavailable) addReason = t('errors.' + data.unavailable);
    else if (!passkeysSupported()) addReason = t('passkeys.unsupported');
    else if (data.passkeys.length >= data.max) addReason = t('errors.passkey.limit', { max: data.max });
  }

  return (
    <Section
      id="passkeys"
      title={t('passkeys.title')}
      description={t('passkeys.intro')}
      actions={
        !adding && (
          <Button icon="plus" small onClick={() => setAdding(true)} disabledReason={loading ? null : addReason}>
            {t('passkeys.add')}
          </Button>
        )
      }
    >
      {error && <Alert kind="error">{error}</Alert>}
      {adding && (
        <div class="inset">
          <AddPasskey
            onDone={() => {
              setAdding(false);
              void reload();
            }}
            onCancel={() => setAdding(false)}
          />
        </div>
      )}
      {loading && !data ? (
        <Loading />
      ) : data && data.passkeys.length === 0 ? (
        <Empty>{t('passkeys.none')}</Empty>
      ) : (
        <ul class="item-list">
          {data?.passkeys.map((pk) => (
            <li key={pk.id}>
              <div class="item-main">
                <strong>{pk.name}</strong>
                <span class="muted">
                  {t('passkeys.added', { date: dateTime(pk.created_at) })} ·{' '}
                  {pk.last_used_at ? t('passkeys.lastUsed', { when: relative(pk.last_used_at) }) : t('passkeys.neverUsed')}
                </span>
              </div>
              <div class="row">
                <Button small icon="edit" disabled={!!readOnly} title={readOnly ?? undefined} onClick={() => setRenaming(pk)}>
                  {t('passkeys.rename')}
                </Button>
                <Button small kind="danger" icon="x" disabled={!!readOnly} title={readOnly ?? undefined} onClick={() => setRemoving(pk)}>
                  {t('common.remove')}
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {renaming && <Rename pk={renaming} onClose={() => setRenaming(null)} onDone={() => void reload()} />}
      {removing && (
        <Confirm
          title={t('passkeys.removeTitle')}
          text={t('passkeys.removeText', { name: removing.name })}
          confirm={t('common.remove')}
          danger
          onConfirm={async () => {
            await api.removePasskey(removing.id);
            await reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </Section>
  );
}
