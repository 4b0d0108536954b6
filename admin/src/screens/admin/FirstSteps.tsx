// The administrator's way from a fresh installation to a team at work, shown on the home screen
// until every step is done: the CMS connected, its schema released, a group with rights, people,
// a workspace with mounts, team and chain, and someone in it who may publish. Each step says
// whether it is done and links to the screen that does it.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../../api';
import { t } from '../../i18n';
import { href } from '../../router';
import { Icon } from '../../ui/icons';
import { Section, useLoad } from '../../ui/ui';
import { cmsApi } from '../cms/api';
import { rightsApi } from '../rights/api';
import { wsApi, type WorkspaceView } from '../workspaces-admin/api';
import { mountArea, teamCheck } from '../workspaces-admin/readiness';

export interface Step {
  id: 'cms' | 'schema' | 'group' | 'users' | 'workspace' | 'publisher';
  done: boolean;
  path: string;
}

// Groups whose rights are read to find one with rights: the first ones are enough.
const maxGroups = 25;

const complete = (w: WorkspaceView) =>
  !w.archived && w.mounts.some((m) => mountArea(m) !== null) && w.owners.length + w.members.length > 0 && w.chain.stages.length > 0;

export async function loadSteps(): Promise<Step[]> {
  const [cms, schema, groups, users, workspaces] = await Promise.all([
    cmsApi.get(),
    cmsApi.schema().catch(() => null),
    api.groups(),
    api.users(),
    wsApi.list(),
  ]);
  let withRights = false;
  for (const g of groups.slice(0, maxGroups)) {
    const p = await rightsApi.group(g.id).catch(() => null);
    if (p && Object.values(p.areas).some((a) => a.length > 0)) {
      withRights = true;
      break;
    }
  }
  const ready = workspaces.filter(complete);
  let publisher: WorkspaceView | null = null;
  for (const w of ready.slice(0, 3)) {
    if ((await teamCheck(w, users)).noPublisher.length === 0) {
      publisher = w;
      break;
    }
  }
  const first = ready[0] ?? workspaces.find((w) => !w.archived);
  return [
    { id: 'cms', done: cms.connected, path: '/admin/cms' },
    { id: 'schema', done: !!schema?.areas.some((a) => a.state === 'released'), path: '/admin/cms/inbox' },
    { id: 'group', done: withRights, path: groups.length ? '/admin/permissions' : '/admin/groups' },
    { id: 'users', done: users.filter((u) => !u.disabled_at).length > 1, path: '/admin/users' },
    { id: 'workspace', done: ready.length > 0, path: first ? `/admin/workspaces/${first.id}` : '/admin/workspaces/new' },
    { id: 'publisher', done: publisher !== null, path: first ? `/admin/workspaces/${first.id}` : '/admin/workspaces' },
  ];
}

// Once every step was done the list stays away in this browser, and its reads with it.
const doneKey = 'tp-first-steps-done';
const wasDone = () => {
  try {
    return localStorage.getItem(doneKey) === '1';
  } catch {
    return false;
  }
};

export function FirstSteps() {
  const [skip] = useState(wasDone);
  return skip ? null : <Steps />;
}

function Steps() {
  const { data } = useLoad(loadSteps);
  const allDone = !!data && data.every((s) => s.done);
  useEffect(() => {
    if (!allDone) return;
    try {
      localStorage.setItem(doneKey, '1');
    } catch {
      /* storage blocked: the list is read again next time */
    }
  }, [allDone]);
  if (!data || allDone) return null;
  const left = data.filter((s) => !s.done).length;
  return (
    <Section id="first-steps" title={t('firstSteps.title')} description={t('firstSteps.intro', { count: left })}>
      <ol class="first-steps">
        {data.map((s) => (
          <li key={s.id} class={s.done ? 'step-done' : 'step-open'} data-step={s.id}>
            <span class="step-mark" aria-hidden="true">
              <Icon name={s.done ? 'check' : 'clock'} size={16} />
            </span>
            <div>
              <a href={href(s.path)}>{t('firstSteps.' + s.id)}</a>
              <span class="step-state">{s.done ? t('firstSteps.done') : t('firstSteps.open')}</span>
              {!s.done && <div class="hint">{t('firstSteps.hint.' + s.id)}</div>}
            </div>
          </li>
        ))}
      </ol>
    </Section>
  );
}
