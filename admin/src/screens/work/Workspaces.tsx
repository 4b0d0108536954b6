// The workspaces I hold a role in: name, my role, the package counters, and the frozen and
// archived marks.
import { useState } from 'preact/hooks';
import { dateTime, t } from '../../i18n';
import { href } from '../../router';
import { Icon } from '../../ui/icons';
import { Alert, Badge, CheckField, Empty, Loading, PageHeader, useLoad } from '../../ui/ui';
import { workApi, type Workspace } from './api';
import { useLiveReload } from './live';

export function roleText(role: string) {
  return role ? t('myWorkspaces.roles.' + role) : t('myWorkspaces.roles.admin');
}

function Counts({ ws }: { ws: Workspace }) {
  const c = ws.counts;
  if (!c) return null;
  const entries: [string, number][] = [
    ['open', c.open],
    ['editing', c.editing],
    ['in_review', c.in_review],
    ['ready', c.ready],
    ['waiting', c.waiting],
  ];
  return (
    <dl class="counts">
      {entries.map(([k, n]) => (
        <div key={k} class={k === 'waiting' && n > 0 ? 'count-hot' : undefined}>
          <dt>{t('myWorkspaces.counts.' + k)}</dt>
          <dd>{n}</dd>
        </div>
      ))}
    </dl>
  );
}

export function WorkspaceMarks({ ws }: { ws: Pick<Workspace, 'frozen' | 'frozen_by' | 'frozen_at' | 'archived'> }) {
  return (
    <>
      {ws.frozen && (
        <Badge kind="warning">
          <Icon name="lock" size={14} />{' '}
          {ws.frozen_by ? t('myWorkspaces.frozenBy', { name: ws.frozen_by, since: dateTime(ws.frozen_at) }) : t('myWorkspaces.frozen')}
        </Badge>
      )}
      {ws.archived && <Badge kind="neutral">{t('myWorkspaces.archived')}</Badge>}
    </>
  );
}

export function Workspaces() {
  const [archived, setArchived] = useState(false);
  const { data, error, loading, reload } = useLoad(() => workApi.workspaces(archived), [archived]);
  useLiveReload(reload);
  return (
    <div class="page">
      <PageHeader title={t('myWorkspaces.title')} subtitle={t('myWorkspaces.intro')} />
      <div class="toolbar">
        <CheckField label={t('myWorkspaces.showArchived')} name="archived" checked={archived} onValue={setArchived} />
      </div>
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data && data.length === 0 && <Empty>{t('myWorkspaces.none')}</Empty>}
      {data && data.length > 0 && (
        <ul class="ws-list">
          {data.map((ws) => (
            <li key={ws.id} class="card ws-card">
              <div class="ws-head">
                <h2>
                  <a href={href(`/workspaces/${ws.id}`)}>{ws.name}</a>
                </h2>
                <div class="chips">
                  <Badge kind="accent">{roleText(ws.my_role)}</Badge>
                  <WorkspaceMarks ws={ws} />
                </div>
              </div>
              {ws.description && <p class="card-desc">{ws.description}</p>}
              <Counts ws={ws} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
