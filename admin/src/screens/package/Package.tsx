// The package page: title and description, state, workspace and authors, then its sections:
// the items (with the object picker), private files, comments and the protocol. Later parts add
// their sections through addPackageSection (sections.ts). The view reloads on a notification for
// this package, on focus and every 30 s while visible.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { href } from '../../router';
import { Icon } from '../../ui/icons';
import { Alert, Button, Loading, PageHeader, useLoad } from '../../ui/ui';
import { useLiveReload } from '../work/live';
import { StateBadge } from '../work/common';
import { PackageForm } from '../work/Workspace';
import { packageApi, type PackageView } from './api';
import { Comments } from './Comments';
import { editReason } from './common';
import { Files } from './Files';
import { Items } from './Items';
import { Log } from './Log';
import { Picker } from './Picker';
import { packageSections, type PackageSection } from './sections';

function Notices({ view }: { view: PackageView }) {
  const p = view.package;
  return (
    <>
      {view.workspace.archived && <Alert kind="warning">{t('package.notices.archived')}</Alert>}
      {view.workspace.frozen && !view.workspace.archived && <Alert kind="warning">{t('package.notices.frozen')}</Alert>}
      {(p.state === 'publishing' || view.publish.pending) && <Alert kind="warning">{t('package.notices.publishing')}</Alert>}
      {p.scheduled_at ? <Alert kind="info">{t('tasks.scheduled', { when: dateTime(p.scheduled_at), by: p.scheduled_by ?? '' })}</Alert> : null}
      {p.publish_error && (
        <Alert kind="error" title={t('package.notices.publishFailed', { when: dateTime(p.publish_error.at) })}>
          {errorText(Object.assign(new Error(p.publish_error.message), { code: p.publish_error.code }))}
        </Alert>
      )}
    </>
  );
}

export function Package({ id, focusItem, focusComment }: { id: number; focusItem?: number; focusComment?: number }) {
  const { data: view, error, loading, reload, setData } = useLoad(() => packageApi.get(id), [id]);
  useLiveReload(reload, { packageId: id, every30s: true });
  const [editing, setEditing] = useState(false);
  const [picking, setPicking] = useState(false);
  if (!view) return <div class="page">{error ? <Alert kind="error">{error}</Alert> : loading ? <Loading /> : null}</div>;

  const p = view.package;
  const reasonEdit = editReason(view);
  // The picker needs the fresh view to find an item that is already in the package.
  const fresh = async () => {
    try {
      const v = await packageApi.get(id);
      setData(v);
      return v;
    } catch {
      return null;
    }
  };
  const builtIn: PackageSection[] = [
    { id: 'items', order: 100, render: (v, r) => <Items view={v} reload={r} focusItem={focusItem} onPick={() => setPicking(true)} /> },
    { id: 'files', order: 200, render: (v, r) => <Files view={v} reload={r} /> },
    { id: 'comments', order: 300, render: (v, r) => <Comments view={v} reload={r} focusComment={focusComment} /> },
    { id: 'log', order: 400, render: (v) => <Log view={v} /> },
  ];
  const sections = [...builtIn, ...packageSections].sort((a, b) => a.order - b.order);
  return (
    <div class="page package-page">
      <PageHeader
        title={p.title}
        subtitle={
          <span class="pkg-sub">
            <StateBadge state={p.state} />
            {p.state === 'in_review' && p.stage_name && <span>{t('tasks.stage', { stage: p.stage + 1, count: p.stage_count, name: p.stage_name })}</span>}
            <a href={href(`/workspaces/${view.workspace.id}`)}>
              <Icon name="layers" size={14} /> {view.workspace.name}
            </a>
          </span>
        }
        actions={
          <Button icon="edit" disabledReason={reasonEdit} onClick={() => setEditing(true)}>
            {t('package.editDetails')}
          </Button>
        }
      />
      {error && <Alert kind="error">{error}</Alert>}
      <Notices view={view} />
      <section class="card" id="package-details" aria-label={t('package.details')}>
        {p.description ? <p class="pkg-desc">{p.description}</p> : <p class="muted">{t('package.noDescription')}</p>}
        <dl class="meta">
          <dt>{t('package.createdBy')}</dt>
          <dd>{t('package.createdLine', { name: p.created_by_name, when: dateTime(p.created_at) })}</dd>
          <dt>{t('package.authors')}</dt>
          <dd>{view.authors.length ? view.authors.map((a) => a.name || '#' + a.id).join(', ') : t('package.noAuthors')}</dd>
          <dt>{t('package.changed')}</dt>
          <dd>{dateTime(p.updated_at)}</dd>
        </dl>
      </section>
      {sections.map((s) => (
        <div key={s.id} class="pkg-section" data-section={s.id}>
          {s.render(view, reload)}
        </div>
      ))}
      {editing && (
        <PackageForm
          heading={t('package.editDetails')}
          submitLabel={t('common.save')}
          initial={{ title: p.title, description: p.description }}
          creating={false}
          onSubmit={async (title, description) => {
            setData(await packageApi.update(id, { title, description }));
            setEditing(false);
          }}
          onClose={() => setEditing(false)}
        />
      )}
      {picking && <Picker view={view} reload={fresh} onClose={() => setPicking(false)} />}
    </div>
  );
}
