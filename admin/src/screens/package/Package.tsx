// The package page: title, state and workspace, the person's next step, then two columns on wide
// screens: the objects with their changes, the preview and the activity (comments and protocol)
// on the left; details, the chain, private files and preview links on the right; the sections are
// listed in sections.tsx. The view reloads on the live stream's word of a step of this package (or
// a notification about it), on focus and every 30 s while visible.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { href } from '../../router';
import { Icon } from '../../ui/icons';
import { Alert, Button, Loading, PageHeader, useLoad } from '../../ui/ui';
import { useLiveReload } from '../work/live';
import { isAdmin, StateBadge } from '../work/common';
import { PackageForm } from '../work/Workspace';
import { packageApi, type PackageView } from './api';
import { editReason } from './common';
import { Picker } from './Picker';
import { packageSections, type PackageSection, type PageContext } from './sections';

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
  const page: PageContext = { pick: () => setPicking(true), focusItem, focusComment };
  // Preview links are listed for the team only, the only ones who may see them.
  const sections = packageSections.filter((s) => s.id !== 'links' || team);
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
