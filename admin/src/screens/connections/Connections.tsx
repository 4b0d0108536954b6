// Other installations: the links to installations that an administrator steers from here, with
// their state (reachable, versions and schemas on both sides, the token's owner there), creation
// and change (the API token comes from the other installation and is never shown again), removal,
// and switching to one of them.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { dateTime, relative, t } from '../../i18n';
import { href } from '../../router';
import { status as signIn } from '../../state';
import { Alert, Badge, Button, Confirm, Dialog, FormAlert, ListPage, Loading, TextField, useFormGuard, useLoad, useSubmit } from '../../ui/ui';
import { type Connection, connectionsApi, connectionsChanged, statusError } from './api';

const fields = ['name', 'url', 'token'];
const places: [RegExp, string][] = [
  [/^remote\.(nameInvalid|nameTaken)$/, 'name'],
  [/^remote\.(urlInvalid|unreachable|notTavrinPublish)$/, 'url'],
  [/^remote\.(tokenMissing|authFailed|tokenUnreadable)$/, 'token'],
];

function Edit({ c, onClose, onSaved }: { c: Connection | null; onClose: () => void; onSaved: () => void }) {
  const [name, setName] = useState(c?.name ?? '');
  const [url, setUrl] = useState(c?.url ?? '');
  const [token, setToken] = useState('');
  const { busy, error, run } = useSubmit(fields, places);
  const title = c ? t('connections.edit', { name: c.name }) : t('connections.create');
  useFormGuard(title, [name, url, token], [c?.name ?? '', c?.url ?? '', '']);
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const body = { name, url, token };
      await (c ? connectionsApi.update(c.id, body) : connectionsApi.create(body));
      connectionsChanged.value++;
      onSaved();
      onClose();
    });
  };
  return (
    <Dialog title={title} onClose={onClose} wide>
      <form class="form connection-form" onSubmit={submit} noValidate>
        <FormAlert error={error} />
        <TextField
          label={t('connections.name')}
          name="name"
          value={name}
          onValue={setName}
          error={error}
          maxLength={80}
          required
          autoFocus
          autoComplete="off"
          hint={t('connections.nameHint')}
        />
        <TextField
          label={t('connections.url')}
          name="url"
          type="url"
          value={url}
          onValue={setUrl}
          error={error}
          required
          autoComplete="off"
          spellcheck={false}
          hint={t('connections.urlHint')}
        />
        <TextField
          label={t('connections.token')}
          name="token"
          type="password"
          value={token}
          onValue={setToken}
          error={error}
          autoComplete="off"
          spellcheck={false}
          required={!c}
          hint={
            <>
              {c ? t('connections.tokenKeep', { prefix: c.token_prefix }) + ' ' : ''}
              {t('connections.tokenHint')} <a href={href('/admin/tokens')}>{t('connections.tokenScreen')}</a>
            </>
          }
        />
        <p class="muted">{t('connections.probeNote')}</p>
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {c ? t('common.save') : t('connections.createSubmit')}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function StatusView({ c, onClose, onChecked }: { c: Connection; onClose: () => void; onChecked: () => void }) {
  const {
    data: st,
    error,
    loading,
    reload,
  } = useLoad(async () => {
    const r = await connectionsApi.status(c.id);
    onChecked();
    return r;
  }, [c.id]);
  return (
    <Dialog title={t('connections.statusTitle', { name: c.name })} onClose={onClose} wide>
      <div class="stack">
        {error && <Alert kind="error">{error}</Alert>}
        {loading ? (
          <Loading />
        ) : (
          st && (
            <>
              {st.reachable ? (
                <Alert kind="success">{t('connections.reachable')}</Alert>
              ) : (
                <Alert kind="error" title={t('connections.unreachableTitle')}>
                  <span data-error-code={st.error_code}>{statusError(st)}</span>
                </Alert>
              )}
              {st.version_mismatch && (
                <Alert kind="warning" title={t('connections.mismatchTitle')}>
                  {t('connections.mismatch')}
                </Alert>
              )}
              <div class="table-wrap">
                <table class="table versions">
                  <thead>
                    <tr>
                      <th>
                        <span class="sr-only">{t('connections.what')}</span>
                      </th>
                      <th>{t('connections.here')}</th>
                      <th>{t('connections.there')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    <tr>
                      <th scope="row">{t('connections.version')}</th>
                      <td data-local-version>{st.local_version}</td>
                      <td data-remote-version>{st.remote?.version ?? '—'}</td>
                    </tr>
                    <tr>
                      <th scope="row">{t('connections.schema')}</th>
                      <td>{st.local_schema}</td>
                      <td>{st.remote?.schema ?? '—'}</td>
                    </tr>
                    <tr>
                      <th scope="row">{t('connections.commit')}</th>
                      <td>
                        <code>{st.local_commit || '—'}</code>
                      </td>
                      <td>
                        <code>{st.remote?.commit || '—'}</code>
                      </td>
                    </tr>
                  </tbody>
                </table>
              </div>
              {st.remote && (
                <dl class="meta">
                  <dt>{t('connections.actingAs')}</dt>
                  <dd data-remote-user>{st.remote.user}</dd>
                  {st.remote.build_date && (
                    <>
                      <dt>{t('connections.buildDate')}</dt>
                      <dd>{st.remote.build_date}</dd>
                    </>
                  )}
                </dl>
              )}
            </>
          )
        )}
        <div class="row row-end">
          <Button icon="refresh" busy={loading} onClick={() => void reload()}>
            {t('connections.checkAgain')}
          </Button>
          <Button kind="primary" onClick={onClose}>
            {t('common.close')}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

function lastCheck(c: Connection) {
  if (!c.last_check_at) return <span class="muted">{t('connections.neverChecked')}</span>;
  return (
    <span title={dateTime(c.last_check_at)}>
      {c.last_check_ok ? <Badge kind="success">{t('connections.checkOk')}</Badge> : <Badge kind="danger">{t('connections.checkFailed')}</Badge>}{' '}
      {relative(c.last_check_at)}
    </span>
  );
}

export function Connections() {
  const { data, error, loading, reload } = useLoad(() => connectionsApi.list());
  const [editing, setEditing] = useState<Connection | 'new' | null>(null);
  const [viewing, setViewing] = useState<Connection | null>(null);
  const [removing, setRemoving] = useState<Connection | null>(null);
  const [switching, setSwitching] = useState<number | null>(null);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const rows = data?.connections ?? [];
  const viewingAs = !!signIn.value?.impersonating;

  const steer = async (id: number) => {
    setSwitching(id);
    setSwitchError(null);
    try {
      await connectionsApi.select(id);
    } catch (e) {
      setSwitchError(errorText(e));
      setSwitching(null);
    }
  };

  return (
    <ListPage
      title={t('connections.title')}
      subtitle={t('connections.intro')}
      createLabel={t('connections.create')}
      onCreate={() => setEditing('new')}
      error={error ?? switchError}
      loading={loading && !data}
      empty={rows.length > 0 ? null : error ? '' : t('connections.none')}
    >
      {rows.length > 0 && (
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th>{t('connections.name')}</th>
                <th class="hide-sm">{t('connections.url')}</th>
                <th class="hide-md">{t('connections.lastCheck')}</th>
                <th class="hide-md">{t('connections.createdBy')}</th>
                <th>
                  <span class="sr-only">{t('common.actions')}</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.map((c) => (
                <tr key={c.id}>
                  <td>
                    <strong>{c.name}</strong> {c.active && <Badge kind="accent">{t('connections.selected')}</Badge>}
                    <div>
                      <code class="muted">{c.token_prefix}…</code>
                    </div>
                  </td>
                  <td class="hide-sm">
                    <code>{c.url}</code>
                  </td>
                  <td class="hide-md">{lastCheck(c)}</td>
                  <td class="hide-md">
                    {c.created_by}
                    <div class="muted">{dateTime(c.created_at)}</div>
                  </td>
                  <td class="cell-actions">
                    <div class="row">
                      <Button small onClick={() => setViewing(c)}>
                        {t('connections.status')}
                      </Button>
                      <Button small onClick={() => setEditing(c)}>
                        {t('connections.change')}
                      </Button>
                      {c.active ? (
                        <Button small kind="primary" busy={switching === 0} onClick={() => void steer(0)}>
                          {t('connections.leave')}
                        </Button>
                      ) : (
                        <Button
                          small
                          kind="primary"
                          busy={switching === c.id}
                          onClick={() => void steer(c.id)}
                          disabledReason={viewingAs ? t('connections.notWhileViewing') : null}
                        >
                          {t('connections.steer')}
                        </Button>
                      )}
                      <Button small kind="danger" onClick={() => setRemoving(c)}>
                        {t('common.remove')}
                      </Button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {editing && <Edit c={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onSaved={() => void reload()} />}
      {viewing && <StatusView c={viewing} onClose={() => setViewing(null)} onChecked={() => void reload()} />}
      {removing && (
        <Confirm
          title={t('connections.removeTitle')}
          text={t('connections.removeText', { name: removing.name })}
          confirm={t('common.remove')}
          danger
          onConfirm={async () => {
            await connectionsApi.remove(removing.id);
            connectionsChanged.value++;
            // Removing the connection steered now also ends the selection.
            if (removing.active) location.reload();
            else await reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </ListPage>
  );
}
