// The package page: title, state and workspace, the person's next step, then two columns on wide
// screens: the objects with their changes, the preview and the activity (comments and protocol)
// on the left; details, the chain, private files and preview links on the right. Later parts add
// their sections through addPackageSection (sections.ts). The view reloads on a notification for
// this package, on focus and every 30 s while visible.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { dateTime, t } from '../../i18n';
import { href } from '../../router';
import { Icon } from '../../ui/icons';
import { Alert, Button, Loading, PageHeader, useLoad } from '../../ui/ui';
import { useLiveReload } from '../work/live';
import { isAdmin, StateBadge } from '../work/common';
import { PackageForm } from '../work/Workspace';
import { packageApi, type PackageView } from './api';
import { Activity } from './Activity';
import { editReason } from './common';
import { Files } from './Files';
import { Items } from './Items';
import { Picker } from './Picker';
import { packageSections, type PackageSection, type PageActions } from './sections';

// The workspace's state; the package's own state, schedule and publish outcome stand in the next
// step at the top.
function Notices({ view }: { view: PackageView }) {
  return (
    <>
      {view.workspace.archived && <Alert kind="warning">{t('package.notices.archived')}</Alert>}
      {view.workspace.frozen && !view.workspace.archived && <Alert kind="warning">{t('package.notices.frozen')}</Alert>}
    </>
  );
}

// Where each section stands: the main column holds the objects with their changes, the preview
// and the activity; the side column the details, the chain, the files and the links.
const side = new Set(['details', 'review', 'files', 'links']);
// Sections opened on demand (the preview renders the package's pages only when asked); the
// browser remembers whether each was left open.
const folded = new Set(['preview']);

function Folded({ id, title, children }: { id: string; title: string; children: () => ComponentChildren }) {
  const key = 'tp-open-' + id;
  const [open, setOpen] = useState(() => localStorage.getItem(key) === '1');
  const toggle = (now: boolean) => {
    setOpen(now);
    if (now) localStorage.setItem(key, '1');
    else localStorage.removeItem(key);
  };
  return (
    <details class="card pkg-fold" data-section={id} open={open} onToggle={(e) => toggle((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>{title}</summary>
      {open && children()}
    </details>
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
  const team = isAdmin() || view.workspace.my_role === 'owner' || view.workspace.my_role === 'member';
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
  const page: PageActions = { pick: () => setPicking(true) };
  const builtIn: PackageSection[] = [
    { id: 'details', order: 10, render: (v) => <Details view={v} /> },
    { id: 'items', order: 100, render: (v, r) => <Items view={v} reload={r} focusItem={focusItem} onPick={page.pick} /> },
    { id: 'files', order: 200, render: (v, r) => <Files view={v} reload={r} /> },
    { id: 'activity', order: 300, render: (v, r) => <Activity view={v} reload={r} focusComment={focusComment} /> },
  ];
  // Preview links are listed for the team only, the only ones who may see them.
  const sections = [...builtIn, ...packageSections].filter((s) => s.id !== 'links' || team).sort((a, b) => a.order - b.order);
  const render = (s: PackageSection) =>
    folded.has(s.id) ? (
      <Folded key={s.id} id={s.id} title={t('package.foldedTitle.' + s.id)}>
        {() => s.render(view, reload, page)}
      </Folded>
    ) : (
      <div key={s.id} class="pkg-section" data-section={s.id}>
        {s.render(view, reload, page)}
      </div>
    );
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
          team && !reasonEdit ? (
            <Button kind="ghost" small icon="edit" onClick={() => setEditing(true)}>
              {t('package.editDetails')}
            </Button>
          ) : undefined
        }
      />
      {error && <Alert kind="error">{error}</Alert>}
      <Notices view={view} />
      {sections.filter((s) => s.id === 'next').map(render)}
      <div class="pkg-grid">
        <div class="pkg-main">{sections.filter((s) => s.id !== 'next' && !side.has(s.id)).map(render)}</div>
        <div class="pkg-side">{sections.filter((s) => side.has(s.id)).map(render)}</div>
      </div>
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

function Details({ view }: { view: PackageView }) {
  const p = view.package;
  return (
    <section class="card pkg-details" id="package-details" aria-label={t('package.details')}>
      {p.description ? <p class="pkg-desc">{p.description}</p> : null}
      <dl class="meta">
        <dt>{t('package.createdBy')}</dt>
        <dd>{t('package.createdLine', { name: p.created_by_name, when: dateTime(p.created_at) })}</dd>
        <dt>{t('package.authors')}</dt>
        <dd>{view.authors.length ? view.authors.map((a) => a.name || '#' + a.id).join(', ') : t('package.noAuthors')}</dd>
        <dt>{t('package.changed')}</dt>
        <dd>{dateTime(p.updated_at)}</dd>
      </dl>
    </section>
  );
}
