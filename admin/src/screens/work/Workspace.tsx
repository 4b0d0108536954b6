// One workspace: its packages in every state (filtered by state and title in the browser, only
// the rows in view rendered), its mounts, team and approval chain, and the creation of a package.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, relative, t } from '../../i18n';
import { guardLeave, href, navigate } from '../../router';
import {
  Alert,
  askToDrop,
  Badge,
  Button,
  Dialog,
  Empty,
  FormAlert,
  Loading,
  PageHeader,
  Section,
  SelectField,
  TextField,
  useLoad,
  type FormError,
} from '../../ui/ui';
import { VirtualList } from '../../ui/virtual';
import { Icon } from '../../ui/icons';
import { packageStates, workApi, type PackageSummary, type Principal, type Stage } from './api';
import { createReason, RejectedBy, StateBadge, stateText } from './common';
import { useLiveReload } from './live';
import { roleText, WorkspaceMarks } from './Workspaces';

export const maxTitle = 200;

// A package's title and description; the title is checked here as the server checks it.
export function checkTitle(title: string): FormError | null {
  const trimmed = title.trim();
  if (!trimmed) return { field: 'title', text: t('errors.package.titleRequired') };
  if ([...trimmed].length > maxTitle) return { field: 'title', text: t('errors.package.titleTooLong', { max: maxTitle }) };
  return null;
}

export function titleError(e: unknown): FormError {
  if (e instanceof ApiError && e.code?.startsWith('package.title')) return { field: 'title', text: errorText(e) };
  return { text: errorText(e) };
}

// The form of a package's title and description, for creating (the title's length is checked
// as the server checks it) and for renaming (only an empty title is refused).
export function PackageForm({
  heading,
  submitLabel,
  initial,
  creating,
  onSubmit,
  onClose,
}: {
  heading: string;
  submitLabel: string;
  initial: { title: string; description: string };
  creating: boolean;
  onSubmit: (title: string, description: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const [title, setTitle] = useState(initial.title);
  const [description, setDescription] = useState(initial.description);
  const [error, setError] = useState<FormError | null>(null);
  const [busy, setBusy] = useState(false);
  // Leaving with changes not yet sent asks first (Back, signing out, another account signing in
  // over the screen after the session ended); a saved form goes on to where its save leads.
  const changed = useRef(false);
  const sent = useRef(false);
  changed.current = title !== initial.title || description !== initial.description;
  useEffect(() => {
    const stop = guardLeave((_to, why) => !changed.current || sent.current || askToDrop(why, t('package.unsavedDetails')));
    return () => void stop();
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    const bad = creating || !title.trim() ? checkTitle(title) : null;
    setError(bad);
    if (bad) return;
    setBusy(true);
    sent.current = true;
    try {
      await onSubmit(title.trim(), description.trim());
    } catch (err) {
      sent.current = false;
      setError(titleError(err));
      setBusy(false);
    }
  };
  return (
    <Dialog title={heading} onClose={onClose}>
      <form class="form" noValidate onSubmit={submit}>
        <FormAlert error={error} />
        <TextField
          label={t('package.fields.title')}
          name="title"
          value={title}
          onValue={setTitle}
          error={error}
          required
          autoFocus
          hint={creating ? t('package.fields.titleHint', { count: [...title.trim()].length, max: maxTitle }) : undefined}
        />
        <DescriptionField value={description} onValue={setDescription} />
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {submitLabel}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function DescriptionField({ value, onValue }: { value: string; onValue: (v: string) => void }) {
  return (
    <div class="field">
      <label for="package-description">{t('package.fields.description')}</label>
      <textarea id="package-description" name="description" rows={3} value={value} onInput={(e) => onValue((e.currentTarget as HTMLTextAreaElement).value)} />
    </div>
  );
}

function PackageRow({ p }: { p: PackageSummary }) {
  return (
    <div class="pkg-row">
      <div class="item-main">
        <a href={href(`/packages/${p.id}`)} class="row-link">
          {p.title}
        </a>
        <div class="line-meta">
          <span>{t('tasks.items', { count: p.item_count })}</span>
          <span>{p.created_by_name}</span>
          <span title={dateTime(p.updated_at)}>{t('tasks.changed', { when: relative(p.updated_at) })}</span>
          <RejectedBy p={p} />
          {p.state === 'in_review' && p.stage_name && <span>{t('tasks.stage', { stage: p.stage + 1, count: p.stage_count, name: p.stage_name })}</span>}
          {p.scheduled_at ? (
            <span class="pkg-scheduled">
              <Icon name="clock" size={14} /> {t('tasks.scheduled', { when: dateTime(p.scheduled_at), by: p.scheduled_by ?? '' })}
            </span>
          ) : null}
        </div>
      </div>
      <div class="chips">
        {p.waiting_for_me && <Badge kind="accent">{t('workspacePage.waitingForMe')}</Badge>}
        {p.overdue && <Badge kind="danger">{t('tasks.overdue')}</Badge>}
        <StateBadge state={p.state} rejection={p.rejection} />
      </div>
    </div>
  );
}

const principals = (list: Principal[]) =>
  list.length ? list.map((p) => (p.missing ? t('workspacePage.missing', { label: p.label }) : p.label)).join(', ') : t('workspacePage.nobody');

// The stage's rule and the people its reviewers name now (a group's members, each person once).
export function stageSummary(s: Stage) {
  const rule = s.rule === 'n' ? t('workspacePage.rule.n', { n: s.n }) : t('workspacePage.rule.' + s.rule);
  const count = s.reviewer_count ?? s.reviewers.length;
  return t(count ? 'workspacePage.stageLine' : 'workspacePage.stageLineNobody', { name: s.name, rule, count });
}

function Packages({ packages }: { packages: PackageSummary[] }) {
  const [state, setState] = useState('open');
  const [query, setQuery] = useState('');
  const shown = useMemo(() => {
    const q = query.trim().toLocaleLowerCase();
    return packages.filter(
      (p) =>
        (state === 'all' || (state === 'open' ? !['published', 'discarded'].includes(p.state) : p.state === state)) &&
        (!q || p.title.toLocaleLowerCase().includes(q)),
    );
  }, [packages, state, query]);
  const options: [string, string][] = [
    ['open', t('workspacePage.filter.open')],
    ['all', t('workspacePage.filter.all')],
    ...packageStates.map((s): [string, string] => [s, stateText(s)]),
  ];
  return (
    <>
      <div class="list-filters">
        <SelectField label={t('workspacePage.filter.state')} name="state" value={state} onValue={setState} options={options} />
        <TextField label={t('workspacePage.filter.title')} name="q" type="search" value={query} onValue={setQuery} />
      </div>
      <p class="muted" role="status">
        {t('workspacePage.shown', { count: shown.length, total: packages.length })}
      </p>
      {shown.length ? (
        <VirtualList rows={shown} rowHeight={64} label={t('workspacePage.packages')} rowKey={(p) => p.id} row={(p) => <PackageRow p={p} />} />
      ) : (
        <Empty>{packages.length ? t('workspacePage.noMatch') : t('workspacePage.noPackages')}</Empty>
      )}
    </>
  );
}

export function Workspace({ id }: { id: number }) {
  const { data: ws, error, loading, reload } = useLoad(() => workApi.workspace(id), [id]);
  useLiveReload(reload);
  const [creating, setCreating] = useState(false);
  if (!ws) return <div class="page">{error ? <Alert kind="error">{error}</Alert> : loading ? <Loading /> : null}</div>;
  const reason = createReason(ws);
  return (
    <div class="page">
      <PageHeader
        title={ws.name}
        subtitle={
          <span class="chips">
            <Badge kind="accent">{roleText(ws.my_role)}</Badge>
            <WorkspaceMarks ws={ws} />
          </span>
        }
        actions={
          <Button kind="primary" icon="plus" disabledReason={reason} onClick={() => setCreating(true)}>
            {t('workspacePage.newPackage')}
          </Button>
        }
      />
      {error && <Alert kind="error">{error}</Alert>}
      {ws.description && <p>{ws.description}</p>}
      <Section id="ws-packages" title={t('workspacePage.packages')}>
        <Packages packages={ws.packages ?? []} />
      </Section>
      <Section id="ws-mounts" title={t('workspacePage.mounts')} description={t('workspacePage.mountsHint')}>
        {ws.tree_error && <Alert kind="warning">{t('workspacePage.treeError', { reason: ws.tree_error.error })}</Alert>}
        {ws.mounts.length ? (
          <ul class="item-list">
            {ws.mounts.map((m) => (
              <li key={m.kind + ':' + m.ref}>
                <div class="item-main">
                  <strong>{m.title || m.label || t('workspacePage.mountKinds.' + m.kind)}</strong>
                  <div class="line-meta">
                    <span>{t('workspacePage.mountKinds.' + m.kind)}</span>
                    {m.site && <span>{m.site}</span>}
                    {m.path && <code>{m.path}</code>}
                  </div>
                </div>
                {m.state && m.state !== 'released' && (
                  <Badge kind={m.state === 'missing' ? 'danger' : 'neutral'}>{t('workspacePage.mountStates.' + m.state)}</Badge>
                )}
              </li>
            ))}
          </ul>
        ) : (
          <Empty>{t('workspacePage.noMounts')}</Empty>
        )}
      </Section>
      <Section id="ws-team" title={t('workspacePage.team')}>
        <dl class="meta">
          <dt>{t('workspacePage.owners')}</dt>
          <dd>{principals(ws.owners)}</dd>
          <dt>{t('workspacePage.members')}</dt>
          <dd>{principals(ws.members)}</dd>
        </dl>
        {(ws.can.team || ws.can.freeze) && <a href={href(`/workspaces/${ws.id}/team`)}>{t('workspacePage.manageTeam')}</a>}
      </Section>
      <Section id="ws-chain" title={t('workspacePage.chain')} description={ws.owners_publish_only ? t('workspacePage.ownersPublishOnly') : undefined}>
        {ws.chain.stages.length ? (
          <ol class="chain-list">
            {ws.chain.stages.map((s) => (
              <li key={s.id}>
                <strong>{stageSummary(s)}</strong>
                <div class="line-meta">
                  <span>{t('workspacePage.reviewers', { names: principals(s.reviewers) })}</span>
                  {s.deadline_days > 0 && <span>{t('workspacePage.deadline', { count: s.deadline_days })}</span>}
                </div>
              </li>
            ))}
          </ol>
        ) : (
          <Empty>{t('workspacePage.noChain')}</Empty>
        )}
        {ws.chain.stages.length > 0 && <p class="muted">{t('workspacePage.afterReject.' + (ws.chain.after_reject || 'restart'))}</p>}
      </Section>
      {creating && (
        <PackageForm
          heading={t('workspacePage.newPackage')}
          submitLabel={t('workspacePage.createPackage')}
          initial={{ title: '', description: '' }}
          creating
          onSubmit={async (title, description) => {
            const view = await workApi.createPackage(ws.id, title, description);
            navigate(`/packages/${view.package.id}`);
          }}
          onClose={() => setCreating(false)}
        />
      )}
    </div>
  );
}
