// #/workspaces/{id}/team: owners of a workspace (administrators too) change its team of owners and
// members and freeze or unfreeze it.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { href } from '../../router';
import { Alert, Badge, Button, Loading, PageHeader, Saved, Section, useFormGuard, useLoad } from '../../ui/ui';
import { refOf, type WorkspaceView, wsApi } from './api';
import { type Entry, Principals } from './Principals';

function TeamForm({ initial }: { initial: WorkspaceView }) {
  const [w, setW] = useState(initial);
  const [owners, setOwners] = useState<Entry[]>(initial.owners);
  const [members, setMembers] = useState<Entry[]>(initial.members);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const dir = w.directory ?? { users: [], groups: [] };
  useFormGuard(
    t('wsAdmin.team'),
    [owners, members].map((l) => l.map(refOf)),
    [w.owners, w.members].map((l) => l.map(refOf)),
  );
  const run = async (what: string, call: () => Promise<WorkspaceView>) => {
    setBusy(what);
    setError(null);
    setSaved(false);
    try {
      const nw = await call();
      setW(nw);
      setOwners(nw.owners);
      setMembers(nw.members);
      if (what === 'team') setSaved(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  return (
    <>
      {error && <Alert kind="error">{error}</Alert>}
      <Section
        id="team-freeze"
        title={t('wsTeam.freezeTitle')}
        description={w.frozen ? t('wsAdmin.frozenBy', { name: w.frozen_by || '—', at: dateTime(w.frozen_at) }) : t('wsTeam.freezeIntro')}
        actions={
          <Button
            icon="lock"
            busy={busy === 'freeze'}
            onClick={() => void run('freeze', () => wsApi.freeze(w.id, !w.frozen))}
            disabledReason={w.can.freeze ? null : t('errors.workspace.ownerRequired')}
          >
            {w.frozen ? t('wsAdmin.unfreeze') : t('wsAdmin.freeze')}
          </Button>
        }
      />
      <Section id="team-edit" title={t('wsAdmin.team')} description={t('wsAdmin.teamIntro')}>
        <div class="form">
          <Principals label={t('wsAdmin.owners')} name="owners" entries={owners} dir={dir} onChange={setOwners} />
          <Principals label={t('wsAdmin.members')} name="members" entries={members} dir={dir} onChange={setMembers} />
          <div class="row">
            <Button
              kind="primary"
              busy={busy === 'team'}
              onClick={() => void run('team', () => wsApi.team(w.id, owners.map(refOf), members.map(refOf)))}
              disabledReason={w.can.team ? null : t('errors.workspace.ownerRequired')}
            >
              {t('common.save')}
            </Button>
            <Saved show={saved} />
          </div>
        </div>
      </Section>
    </>
  );
}

export function WorkspaceTeam({ id }: { id: number }) {
  const { data, error } = useLoad(() => wsApi.get(id), [id]);
  return (
    <div class="page">
      <PageHeader
        title={data ? t('wsTeam.title', { name: data.name }) : t('wsAdmin.team')}
        subtitle={
          <>
            <a href={href('/workspaces/' + id)}>{t('wsTeam.back')}</a>
            {data?.frozen && (
              <>
                {' '}
                <Badge kind="accent">{t('wsAdmin.frozen')}</Badge>
              </>
            )}
          </>
        }
      />
      {error && <Alert kind="error">{error}</Alert>}
      {!data && !error && <Loading />}
      {data && data.id === id && <TeamForm key={data.id} initial={data} />}
    </div>
  );
}
