// Remote mode in the frame: the connection switch of the top bar and the banner that names the
// installation being steered, its address and the account acting there, with the way back.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import type { Status } from '../../types';
import { Icon } from '../../ui/icons';
import { Button } from '../../ui/ui';
import { type Connection, connectionsApi, connectionsChanged, statusError } from './api';

// Administrators signed in with their own browser session may steer other installations (not
// while viewing as another user, whose calls always stay here).
export function maySteer(s: Status): boolean {
  return s.user?.role === 'admin' && !s.impersonating;
}

export function ConnectionSwitch({ s }: { s: Status }) {
  const [list, setList] = useState<Connection[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const changed = connectionsChanged.value;
  useEffect(() => {
    connectionsApi.list().then(
      (l) => setList(l.connections),
      () => setList([]),
    );
  }, [changed]);
  const current = s.remote?.id ?? 0;
  if (!list || (list.length === 0 && !current)) return null;
  const pick = async (id: number) => {
    setBusy(true);
    setError(null);
    try {
      await connectionsApi.select(id);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <span class={`connection-switch${current ? ' connection-switch-remote' : ''}`} title={error ?? t('connections.switchTitle')}>
      <Icon name="server" size={16} />
      <select
        value={String(current)}
        disabled={busy}
        aria-label={t('connections.switchLabel')}
        onChange={(e) => void pick(Number((e.currentTarget as HTMLSelectElement).value))}
        aria-invalid={error ? 'true' : undefined}
      >
        <option value="0">{t('connections.thisInstallation')}</option>
        {list.map((c) => (
          <option value={String(c.id)} key={c.id}>
            {c.name}
          </option>
        ))}
      </select>
      {error && (
        <span class="sr-only" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}

export function RemoteBanner({ remote }: { remote: NonNullable<Status['remote']> }) {
  const [who, setWho] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    connectionsApi.status(remote.id).then(
      (st) => (st.remote ? setWho(st.remote.user) : setError(statusError(st))),
      (e) => setError(errorText(e)),
    );
  }, [remote.id]);
  const back = async () => {
    setBusy(true);
    try {
      await connectionsApi.select(0);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <div class="remote-banner" role="region" aria-label={t('connections.bannerLabel')}>
      <Icon name="server" />
      <div class="view-banner-text">
        <strong>{t('connections.banner', { name: remote.name })}</strong>
        <span>
          <code>{remote.url}</code>
        </span>
        <span data-acting>{who ? t('connections.bannerActing', { user: who }) : t('connections.bannerToken', { prefix: remote.token_prefix })}</span>
        {error && <span class="view-banner-error">{error}</span>}
      </div>
      <Button kind="primary" small busy={busy} onClick={() => void back()}>
        {t('connections.backHere')}
      </Button>
    </div>
  );
}
