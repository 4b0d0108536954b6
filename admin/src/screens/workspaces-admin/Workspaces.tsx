// #/admin/workspaces: every workspace (archived ones too); #/admin/workspaces/new and
// #/admin/workspaces/{id}: the editor with name, description, mounts, team and approval chain,
// archiving, freezing and deletion (a workspace with packages is offered archiving instead).
import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { href, navigate } from '../../router';
import {
  Alert,
  Badge,
  Button,
  CheckField,
  Dialog,
  Field,
  ListPage,
  LoadAlert,
  Loading,
  PageHeader,
  Saved,
  Section,
  TextField,
  useErrorFocus,
  useFormGuard,
  useLoad,
} from '../../ui/ui';
import { type Directory, type Options, type WorkspaceIn, type WorkspaceView, refOf, wsApi } from './api';
import { chainBody, chainDraft, type ChainDraft, ChainEditor, type ChainErrors, stageFieldOf, stageMistakes } from './Chain';
import { type MountDraft, MountsEditor } from './Mounts';
import { type Entry, Principals } from './Principals';
import { type TeamCheck, teamCheck } from './readiness';

interface Draft {
  name: string;
  description: string;
  owners_publish_only: boolean;
  mounts: MountDraft[];
  owners: Entry[];
  members: Entry[];
  chain: ChainDraft;
}

function draftOf(w: WorkspaceView | null): Draft {
  return {
    name: w?.name ?? '',
    description: w?.description ?? '',
    owners_publish_only: w?.owners_publish_only ?? false,
    mounts: (w?.mounts ?? []).map((m) => ({ ...m })),
    owners: (w?.owners ?? []).map((p) => ({ ...p })),
    members: (w?.members ?? []).map((p) => ({ ...p })),
    chain: chainDraft(w?.chain),
  };
}

function bodyOf(d: Draft): WorkspaceIn {
  return {
    name: d.name,
    description: d.description,
    owners_publish_only: d.owners_publish_only,
    mounts: d.mounts.map((m) => ({ kind: m.kind, ref: m.ref })),
    owners: d.owners.map(refOf),
    members: d.members.map(refOf),
    chain: chainBody(d.chain),
  };
}

// Where a refusal of the server belongs: the name, a mount, a stage, the chain, the team or the
// top of the form.
interface Placed {
  name?: string;
  mounts: Record<number, string>;
  chain: ChainErrors;
  team?: string;
  top?: string;
}

function place(e: unknown, d: Draft): Placed {
  const text = errorText(e);
  const out: Placed = { mounts: {}, chain: { stages: {} } };
  const code = e instanceof ApiError ? (e.code ?? '') : '';
  const params = (e instanceof ApiError && e.params) || {};
  if (code.startsWith('workspace.name')) out.name = text;
  else if (code === 'workspace.mountUnknown' || code === 'workspace.mountInvalid') {
    const i = d.mounts.findIndex((m) => m.kind === params.kind && (params.ref === undefined || Number(params.ref) === m.ref));
    if (i >= 0) out.mounts[i] = text;
    else out.top = text;
  } else if (code.startsWith('review.')) {
    let i = -1;
    if (typeof params.index === 'number') i = params.index - 1;
    else if (typeof params.stage === 'string') i = d.chain.stages.findIndex((s) => s.name.trim() === params.stage);
    const field = stageFieldOf(code);
    if (i >= 0 && i < d.chain.stages.length) {
      out.chain.stages[i] = text;
      if (field) out.chain.fields = { [i]: field };
    } else out.chain.chain = text;
  } else if (code === 'workspace.principalUnknown') out.team = text;
  else out.top = text;
  return out;
}

const none: Placed = { mounts: {}, chain: { stages: {} } };

// What the browser finds wrong before asking the server, everything at once; null when nothing.
function mistakes(d: Draft): Placed | null {
  const out: Placed = { mounts: {}, chain: { stages: {} } };
  if (!d.name.trim()) out.name = t('errors.workspace.nameRequired');
  const chain = stageMistakes(d.chain.stages);
  if (Object.keys(chain.stages).length) out.chain = { stages: chain.stages, fields: chain.fields };
  return out.name || Object.keys(out.chain.stages).length ? out : null;
}

// What stands between the saved workspace and a published package, before anyone submits: stages
// nobody can approve and mounted areas nobody of the team may publish.
function TeamWarnings({ w }: { w: WorkspaceView }) {
  const [c, setC] = useState<TeamCheck | null>(null);
  useEffect(() => {
    let live = true;
    setC(null);
    teamCheck(w).then(
      (r) => live && setC(r),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [w]);
  if (!c || w.archived) return null;
  const lines = [
    ...c.noReviewer.map((stage) => t('wsAdmin.warnNoReviewer', { stage })),
    ...c.authorOnly.map((x) => t('wsAdmin.warnAuthorOnly', { stage: x.stage, name: x.author })),
    ...(c.noPublisher.length ? [t('wsAdmin.warnNoPublisher', { areas: c.noPublisher.join(', ') })] : []),
  ];
  if (!lines.length) return null;
  return (
    <Alert kind="warning" title={t('wsAdmin.warnTitle')}>
      <ul class="plain-list team-warnings">
        {lines.map((l) => (
          <li key={l}>{l}</li>
        ))}
      </ul>
    </Alert>
  );
}

// The workspace just created, to confirm on its own screen after the move there.
let created: number | null = null;

function DeleteDialog({ w, onClose, onArchived }: { w: WorkspaceView; onClose: () => void; onArchived: (w: WorkspaceView) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [packages, setPackages] = useState<number | null>(null);
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await wsApi.remove(w.id);
      navigate('/admin/workspaces');
    } catch (e) {
      if (e instanceof ApiError && e.code === 'workspace.hasPackages') setPackages(Number(e.params?.count ?? 0));
      else setError(errorText(e));
      setBusy(false);
    }
  };
  const archive = async () => {
    setBusy(true);
    setError(null);
    try {
      onArchived(await wsApi.update(w.id, { archived: true }));
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t('wsAdmin.deleteTitle', { name: w.name })}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          {packages === null ? (
            <Button kind="danger" busy={busy} onClick={remove}>
              {t('wsAdmin.deleteConfirm')}
            </Button>
          ) : (
            <Button kind="primary" busy={busy} onClick={archive} disabledReason={w.archived ? t('wsAdmin.alreadyArchived') : null}>
              {t('wsAdmin.archiveInstead')}
            </Button>
          )}
        </>
      }
    >
      {packages === null ? <p>{t('wsAdmin.deleteText')}</p> : <Alert kind="warning">{t('errors.workspace.hasPackages', { count: packages })}</Alert>}
      {error && <Alert kind="error">{error}</Alert>}
    </Dialog>
  );
}

function Editor({ initial, options }: { initial: WorkspaceView | null; options: Options }) {
  const [w, setW] = useState(initial);
  const [d, setD] = useState<Draft>(() => draftOf(initial));
  const [placed, setPlaced] = useState<Placed>(none);
  const [busy, setBusy] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [fresh] = useState(() => {
    const mine = initial !== null && created === initial.id;
    created = null;
    return mine;
  });
  const [deleting, setDeleting] = useState(false);
  const stored = useMemo(() => bodyOf(draftOf(w)), [w]);
  useFormGuard(w ? w.name : t('wsAdmin.newTitle'), bodyOf(d), stored);
  const formRef = useErrorFocus<HTMLFormElement>(placed === none ? null : placed);
  const dir: Directory = options.directory;
  const set = <K extends keyof Draft>(k: K, v: Draft[K]) => {
    setD({ ...d, [k]: v });
    setSaved(false);
  };
  const take = (nw: WorkspaceView) => {
    setW(nw);
    setD(draftOf(nw));
  };

  const save = async (e: Event) => {
    e.preventDefault();
    setSaved(false);
    const found = mistakes(d);
    if (found) {
      setPlaced(found);
      return;
    }
    setBusy('save');
    setPlaced(none);
    try {
      if (w) {
        take(await wsApi.update(w.id, bodyOf(d)));
        setSaved(true);
      } else {
        const nw = await wsApi.create(bodyOf(d));
        created = nw.id;
        navigate('/admin/workspaces/' + nw.id);
      }
    } catch (err) {
      setPlaced(place(err, d));
    } finally {
      setBusy(null);
    }
  };
  const act = async (what: string, run: () => Promise<WorkspaceView>) => {
    setBusy(what);
    setPlaced(none);
    try {
      const nw = await run();
      setW(nw);
    } catch (err) {
      setPlaced({ ...none, top: errorText(err) });
    } finally {
      setBusy(null);
    }
  };
  const stageErrors = Object.keys(placed.chain.stages).length > 0 || !!placed.chain.chain;
  const mountErrors = Object.keys(placed.mounts).length > 0;

  return (
    <div class="page ws-editor">
      <PageHeader
        title={w ? w.name : t('wsAdmin.newTitle')}
        subtitle={
          <>
            <a href={href('/admin/workspaces')}>{t('wsAdmin.backToList')}</a>
            {w?.archived && (
              <>
                {' '}
                <Badge kind="warning">{t('wsAdmin.archived')}</Badge>
              </>
            )}
            {w?.frozen && (
              <>
                {' '}
                <Badge kind="accent">{t('wsAdmin.frozenBy', { name: w.frozen_by || '—', at: dateTime(w.frozen_at) })}</Badge>
              </>
            )}
          </>
        }
        actions={
          w && (
            <>
              <Button busy={busy === 'freeze'} icon="lock" onClick={() => void act('freeze', () => wsApi.freeze(w.id, !w.frozen))}>
                {w.frozen ? t('wsAdmin.unfreeze') : t('wsAdmin.freeze')}
              </Button>
              <Button busy={busy === 'archive'} onClick={() => void act('archive', () => wsApi.update(w.id, { archived: !w.archived }))}>
                {w.archived ? t('wsAdmin.unarchive') : t('wsAdmin.archive')}
              </Button>
              <Button kind="danger" icon="x" onClick={() => setDeleting(true)}>
                {t('wsAdmin.delete')}
              </Button>
            </>
          )
        }
      />
      {w && <TeamWarnings w={w} />}
      <form class="stack" noValidate onSubmit={save} ref={formRef}>
        {fresh && !saved && placed === none && <Alert kind="success">{t('wsAdmin.created', { name: w?.name ?? '' })}</Alert>}
        {(placed.top || stageErrors || mountErrors || placed.team || placed.name) && (
          <div class="form-summary" tabIndex={-1}>
            <Alert kind="error">{placed.top ?? t('wsAdmin.fixBelow')}</Alert>
          </div>
        )}
        <Section id="ws-general" title={t('wsAdmin.general')}>
          <div class="form">
            <TextField
              label={t('wsAdmin.name')}
              name="name"
              value={d.name}
              onValue={(v) => set('name', v)}
              error={placed.name ? { field: 'name', text: placed.name } : null}
              maxLength={120}
              required
            />
            <Field label={t('wsAdmin.description')} name="description">
              {(id) => (
                <textarea
                  id={id}
                  name="description"
                  rows={2}
                  value={d.description}
                  onInput={(e) => set('description', (e.currentTarget as HTMLTextAreaElement).value)}
                />
              )}
            </Field>
            <CheckField
              label={t('wsAdmin.ownersPublishOnly')}
              name="owners_publish_only"
              checked={d.owners_publish_only}
              onValue={(v) => set('owners_publish_only', v)}
              hint={t('wsAdmin.ownersPublishOnlyHint')}
            />
          </div>
        </Section>
        <Section id="ws-mounts" title={t('wsAdmin.mounts')} description={t('wsAdmin.mountsIntro')}>
          <MountsEditor mounts={d.mounts} options={options} errors={placed.mounts} onChange={(m) => set('mounts', m)} />
        </Section>
        <Section id="ws-team" title={t('wsAdmin.team')} description={t('wsAdmin.teamIntro')}>
          {placed.team && <Alert kind="error">{placed.team}</Alert>}
          <div class="form">
            <Principals label={t('wsAdmin.owners')} name="owners" entries={d.owners} dir={dir} onChange={(v) => set('owners', v)} />
            <Principals label={t('wsAdmin.members')} name="members" entries={d.members} dir={dir} onChange={(v) => set('members', v)} />
          </div>
        </Section>
        <Section id="ws-chain" title={t('chainEditor.title')} description={t('chainEditor.intro')}>
          <ChainEditor chain={d.chain} dir={dir} errors={placed.chain} onChange={(c) => set('chain', c)} />
        </Section>
        <div class="row save-bar">
          <Button kind="primary" type="submit" busy={busy === 'save'}>
            {w ? t('common.save') : t('wsAdmin.create')}
          </Button>
          <Saved show={saved} />
        </div>
      </form>
      {w && deleting && <DeleteDialog w={w} onClose={() => setDeleting(false)} onArchived={take} />}
    </div>
  );
}

export function WorkspaceAdmin({ id }: { id: number | 'new' }) {
  const load = useLoad(() => Promise.all([id === 'new' ? Promise.resolve(null) : wsApi.get(id), wsApi.options()]), [id]);
  if (load.error)
    return (
      <div class="page">
        <PageHeader title={t('wsAdmin.title')} subtitle={<a href={href('/admin/workspaces')}>{t('wsAdmin.backToList')}</a>} />
        <LoadAlert error={load.error} code={load.code} />
      </div>
    );
  if (!load.data) return <Loading />;
  const [w, options] = load.data;
  // Keyed by what was loaded: while another workspace loads, the last one's data is still here.
  if (w && w.id !== id) return <Loading />;
  return <Editor key={w ? String(w.id) : 'new'} initial={w} options={options} />;
}

export function WorkspacesAdmin() {
  const { data, error, loading } = useLoad(() => wsApi.list());
  return (
    <ListPage
      title={t('wsAdmin.title')}
      subtitle={t('wsAdmin.intro')}
      createLabel={t('wsAdmin.new')}
      onCreate={() => navigate('/admin/workspaces/new')}
      error={error}
      loading={loading && !data}
      empty={data && data.length > 0 ? null : error ? '' : t('wsAdmin.none')}
    >
      {data && data.length > 0 && (
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th>{t('wsAdmin.name')}</th>
                <th class="hide-sm">{t('wsAdmin.mounts')}</th>
                <th class="hide-sm">{t('wsAdmin.team')}</th>
                <th>{t('chainEditor.title')}</th>
                <th>{t('wsAdmin.stateCol')}</th>
              </tr>
            </thead>
            <tbody>
              {data.map((w) => (
                <tr key={w.id} class={w.archived ? 'row-muted' : undefined}>
                  <td>
                    <a class="row-link" href={href('/admin/workspaces/' + w.id)}>
                      <strong>{w.name}</strong>
                    </a>
                    {w.description && <div class="muted small">{w.description}</div>}
                  </td>
                  <td class="hide-sm">{w.mounts.length}</td>
                  <td class="hide-sm">{w.owners.length + w.members.length}</td>
                  <td>{t('wsAdmin.stageCount', { count: w.chain.stages.length })}</td>
                  <td>
                    {w.archived && <Badge kind="warning">{t('wsAdmin.archived')}</Badge>} {w.frozen && <Badge kind="accent">{t('wsAdmin.frozen')}</Badge>}
                    {!w.archived && !w.frozen && <span class="muted">{t('wsAdmin.active')}</span>}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </ListPage>
  );
}
