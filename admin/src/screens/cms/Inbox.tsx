// The schema inbox: new, changed and removed areas and fields of the CMS, grouped by where they come
// from. Administrators select entries and release, hide or dismiss them; releasing can grant
// groups rights in the same step.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { href } from '../../router';
import type { Group } from '../../types';
import { Alert, Badge, Button, Dialog, Empty, Loading, PageHeader, SelectField, useFormGuard, useLoad } from '../../ui/ui';
import { cmsApi, type InboxAction, type InboxEntry, type InboxFilter, type InboxGrant, inboxOpen } from './api';
import { fieldName } from '../editor/names';
import { CMSTabs } from './common';

export const permActions = ['read', 'edit', 'create', 'delete', 'publish'] as const;
export const accessWords = ['hidden', 'readonly', 'editable'] as const;

// The heading of a group of entries.
export function originTitle(origin: string, label: string): string {
  if (origin === 'areas') return t('inbox.originAreas');
  if (origin === 'page') return t('inbox.originPage');
  if (origin.startsWith('block:')) return t('inbox.originBlock', { name: label || origin.slice(6) });
  return t('inbox.originCollection', { name: label || origin });
}

// The entry's name as editors see it: the CMS's label, else the editor's name of a fixed field
// (the page's "meta_title"), else the key's last part.
export function entryName(e: InboxEntry): string {
  if (e.target === 'area' && e.key === 'globals') return t('schema.globals');
  const name = e.key.slice(e.key.lastIndexOf('#') + 1);
  // A fixed field's label is its name: the editor's name for it says more.
  if (e.label && e.label !== name) return e.label;
  return fieldName(name);
}

// Where a field's access applies.
export function appliesTo(e: InboxEntry): string {
  if (e.origin === 'page') return t('inbox.appliesSites');
  if (e.origin.startsWith('block:')) return t('inbox.appliesBlocks');
  return t('inbox.appliesCollection', { name: e.origin_label || e.origin });
}

// The entry's details as short texts.
export function detailTexts(e: InboxEntry): string[] {
  const d = e.details ?? {};
  const out: string[] = [];
  if (d.warning === 'requiredNoDefault') out.push(t('inbox.detail.requiredNoDefault'));
  if (d.design) out.push(t('inbox.detail.design'));
  if (d.type) out.push(t('inbox.detail.type', { from: d.type.from, to: d.type.to }));
  if (d.rules_removed !== undefined) out.push(t('inbox.detail.rulesRemoved', { count: d.rules_removed }));
  return out;
}

const changeKinds = { new: 'accent', changed: 'warning', removed: 'danger' } as const;

interface GrantRow {
  group: string;
  actions: string[];
  access: string;
}
const blankGrant: GrantRow = { group: '', actions: [], access: '' };

function ReleaseDialog({
  entries,
  onClose,
  onDone,
  onStale,
}: {
  entries: InboxEntry[];
  onClose: () => void;
  onDone: (resolved: number) => void;
  onStale: (e: unknown) => void;
}) {
  const groups = useLoad(() => api.groups());
  // One row to start with: choosing its group is the whole grant; a row without a group is left out.
  const [rows, setRows] = useState<GrantRow[]>([blankGrant]);
  const title = t('inbox.releaseTitle', { count: entries.length });
  useFormGuard(title, rows, [blankGrant]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const areas = entries.some((e) => e.target === 'area' && e.change === 'new');
  const fields = entries.filter((e) => e.target === 'field' && e.change === 'new');
  const set = (i: number, patch: Partial<GrantRow>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  const list: Group[] = groups.data ?? [];

  const release = async () => {
    setBusy(true);
    setError(null);
    const grants: InboxGrant[] = rows
      .filter((r) => r.group)
      .map((r) => ({
        group_id: Number(r.group),
        // Read comes with every other action; the form shows it as always included.
        ...(areas ? { actions: ['read', ...r.actions] } : {}),
        ...(fields.length && r.access ? { access: r.access } : {}),
      }));
    try {
      const res = await cmsApi.resolve(
        entries.map((e) => e.id),
        'release',
        grants,
      );
      inboxOpen.value = res.open;
      onDone(res.resolved);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'inbox.alreadyResolved') return onStale(e);
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <Dialog
      wide
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" busy={busy} onClick={() => void release()}>
            {t('inbox.release')}
          </Button>
        </>
      }
    >
      <div class="stack">
        <p>{t('inbox.releaseIntro')}</p>
        <ul class="plain-list">
          {entries.map((e) => (
            <li key={e.id}>
              <strong>{entryName(e)}</strong> <code>{e.key}</code>
              {e.target === 'field' && e.change === 'new' && <span class="muted"> — {appliesTo(e)}</span>}
            </li>
          ))}
        </ul>
        {groups.error && <Alert kind="error">{groups.error}</Alert>}
        {(areas || fields.length > 0) && (
          <fieldset class="grants">
            <legend>{t('inbox.grantsTitle')}</legend>
            {rows.length === 0 ? <p class="muted">{t('inbox.noGrants')}</p> : <p class="hint">{t('inbox.emptyRowsLeftOut')}</p>}
            {!groups.loading && list.length === 0 && (
              <p class="hint">
                {t('inbox.noGroupsYet')} <a href={href('/admin/groups')}>{t('inbox.createGroup')}</a>
              </p>
            )}
            {rows.map((r, i) => (
              <div class="grant-row" key={i}>
                <SelectField
                  label={t('inbox.group')}
                  name={`group-${i}`}
                  value={r.group}
                  onValue={(v) => set(i, { group: v })}
                  options={[['', t('inbox.chooseGroupOption')], ...list.map((g) => [String(g.id), g.name] as [string, string])]}
                />
                {areas && (
                  <fieldset class="actions-choice">
                    <legend>{t('inbox.areaActions')}</legend>
                    {permActions.map((a) => {
                      const implied = a === 'read';
                      const checked = implied || r.actions.includes(a);
                      return (
                        <label key={a} class="inline-check">
                          <input
                            type="checkbox"
                            checked={checked}
                            disabled={implied}
                            onChange={(ev) => {
                              const on = (ev.currentTarget as HTMLInputElement).checked;
                              set(i, { actions: on ? [...r.actions, a] : r.actions.filter((x) => x !== a) });
                            }}
                          />
                          {t('inbox.action.' + a)}
                          {implied && <span class="muted"> ({t('inbox.readImplied')})</span>}
                        </label>
                      );
                    })}
                  </fieldset>
                )}
                {fields.length > 0 && (
                  <SelectField
                    label={t('inbox.fieldAccess')}
                    name={`access-${i}`}
                    value={r.access}
                    onValue={(v) => set(i, { access: v })}
                    options={[['', t('inbox.accessDefault')], ...accessWords.map((w) => [w, t('inbox.access.' + w)] as [string, string])]}
                  />
                )}
                <Button small kind="ghost" icon="x" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
                  {t('inbox.removeGrant')}
                </Button>
              </div>
            ))}
            <Button
              small
              icon="plus"
              disabledReason={groups.loading ? t('common.loading') : list.length === 0 ? t('inbox.noGroups') : null}
              onClick={() => setRows([...rows, { group: '', actions: [], access: '' }])}
            >
              {t('inbox.addGrant')}
            </Button>
          </fieldset>
        )}
        {error && <Alert kind="error">{error}</Alert>}
      </div>
    </Dialog>
  );
}

// Why an action cannot be taken for the selection; null when it can.
export function actionBlocked(action: InboxAction, selected: InboxEntry[]): string | null {
  if (selected.length === 0) return t('inbox.selectFirst');
  if (action !== 'dismiss' && selected.some((e) => e.change === 'removed')) return t('inbox.removedOnly');
  if (action === 'dismiss' && selected.some((e) => e.change === 'new')) return t('inbox.newNeedsDecision');
  return null;
}

// A checkbox that selects a whole list of entries: checked when all are, mixed when some are.
function SelectAll({ label, ids, picked, onPick }: { label: string; ids: number[]; picked: Set<number>; onPick: (ids: number[], on: boolean) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const count = ids.filter((id) => picked.has(id)).length;
  const all = ids.length > 0 && count === ids.length;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = count > 0 && !all;
  });
  return (
    <input
      ref={ref}
      type="checkbox"
      aria-label={label}
      checked={all}
      disabled={ids.length === 0}
      onChange={(ev) => onPick(ids, (ev.currentTarget as HTMLInputElement).checked)}
    />
  );
}

// The one state of a row: its change while open (with the target's state where that says more,
// a changed field that is released now), or who dealt with it.
function RowState({ e }: { e: InboxEntry }) {
  if (e.state !== 'open')
    return (
      <>
        <Badge kind="neutral">{t('inbox.stateWord.' + e.state)}</Badge>
        <div class="muted">{t('inbox.resolved.' + e.state, { by: e.resolved_by, at: e.resolved_at ? dateTime(e.resolved_at) : '' })}</div>
      </>
    );
  return (
    <>
      <Badge kind={changeKinds[e.change]}>{t('inbox.changeWord.' + e.change)}</Badge>
      {e.change !== 'new' && e.target_state && e.target_state !== 'new' && <div class="muted">{t('inbox.nowState.' + e.target_state)}</div>}
    </>
  );
}

export function Inbox() {
  const [filter, setFilter] = useState<InboxFilter>('open');
  const { data, error, loading, reload } = useLoad(() => cmsApi.inbox(filter), [filter]);
  const [picked, setPicked] = useState<Set<number>>(new Set());
  const [releasing, setReleasing] = useState(false);
  const [busy, setBusy] = useState<InboxAction | null>(null);
  const [notice, setNotice] = useState<{ kind: 'success' | 'error'; text: string } | null>(null);

  const entries = data?.entries ?? [];
  useEffect(() => {
    if (data) inboxOpen.value = data.open;
  }, [data]);
  const open = entries.filter((e) => e.state === 'open');
  const selected = open.filter((e) => picked.has(e.id));
  const fresh = open.filter((e) => e.change === 'new');
  const groups = useMemo(() => {
    const m = new Map<string, InboxEntry[]>();
    for (const e of entries) {
      const list = m.get(e.origin) ?? [];
      list.push(e);
      m.set(e.origin, list);
    }
    const rank = (o: string) => (o === 'areas' ? 0 : o === 'page' ? 1 : o.startsWith('block:') ? 3 : 2);
    return [...m].sort((a, b) => rank(a[0]) - rank(b[0]));
  }, [entries]);

  const pick = (ids: number[], on: boolean) => {
    const next = new Set(picked);
    for (const id of ids) {
      if (on) next.add(id);
      else next.delete(id);
    }
    setPicked(next);
  };

  // A refusal because an entry was dealt with meanwhile reloads the list and names the entry.
  const refused = async (e: unknown) => {
    if (e instanceof ApiError && e.code === 'inbox.alreadyResolved') {
      const id = Number(e.params?.id);
      const entry = entries.find((x) => x.id === id);
      setNotice({ kind: 'error', text: t('inbox.alreadyResolvedNamed', { label: entry ? entryName(entry) : String(id) }) });
      setPicked(new Set());
      await reload();
      return;
    }
    setNotice({ kind: 'error', text: errorText(e) });
  };

  const resolve = async (action: InboxAction) => {
    setBusy(action);
    setNotice(null);
    try {
      const res = await cmsApi.resolve(
        selected.map((e) => e.id),
        action,
        [],
      );
      inboxOpen.value = res.open;
      setNotice({ kind: 'success', text: t('inbox.done.' + action, { count: res.resolved }) });
      setPicked(new Set());
      await reload();
    } catch (e) {
      await refused(e);
    } finally {
      setBusy(null);
    }
  };

  // "Release all new": every open new entry, whatever is ticked, in the release dialog.
  const releaseAllNew = () => {
    setPicked(new Set(fresh.map((e) => e.id)));
    setReleasing(true);
  };

  return (
    <div class="page">
      <PageHeader title={t('inbox.title')} subtitle={t('inbox.intro')} />
      <CMSTabs />
      <div class="toolbar inbox-toolbar">
        <SelectField
          label={t('inbox.filter')}
          name="filter"
          value={filter}
          onValue={(v) => {
            setFilter(v as InboxFilter);
            setPicked(new Set());
            setNotice(null);
          }}
          options={[
            ['open', t('inbox.filterOpen')],
            ['done', t('inbox.filterDone')],
            ['all', t('inbox.filterAll')],
          ]}
        />
      </div>
      {notice && <Alert kind={notice.kind}>{notice.text}</Alert>}
      {error && <Alert kind="error">{error}</Alert>}
      {filter !== 'done' && open.length > 0 && (
        <div class="selection-bar" role="region" aria-label={t('inbox.selectionLabel')}>
          <label class="inline-check">
            <SelectAll label={t('inbox.selectAll')} ids={open.map((e) => e.id)} picked={picked} onPick={pick} />
            <span aria-hidden="true">{t('inbox.selectAll')}</span>
          </label>
          <span>{t('inbox.selected', { count: selected.length })}</span>
          <Button kind="primary" icon="check" disabledReason={fresh.length === 0 ? t('inbox.noneNew') : null} onClick={releaseAllNew}>
            {t('inbox.releaseAllNew', { count: fresh.length })}
          </Button>
          <Button icon="check" disabledReason={actionBlocked('release', selected)} onClick={() => setReleasing(true)}>
            {t('inbox.releaseDots')}
          </Button>
          <Button icon="eye" busy={busy === 'hide'} disabledReason={actionBlocked('hide', selected)} onClick={() => void resolve('hide')}>
            {t('inbox.hide')}
          </Button>
          <Button icon="x" busy={busy === 'dismiss'} disabledReason={actionBlocked('dismiss', selected)} onClick={() => void resolve('dismiss')}>
            {t('inbox.dismiss')}
          </Button>
        </div>
      )}
      {loading && !data ? <Loading /> : entries.length === 0 && !error ? <Empty>{filter === 'open' ? t('inbox.emptyOpen') : t('inbox.empty')}</Empty> : null}
      {groups.map(([origin, list]) => {
        const title = originTitle(origin, list[0]!.origin_label);
        const openIds = list.filter((e) => e.state === 'open').map((e) => e.id);
        return (
          <section class="card inbox-group" key={origin} aria-label={title}>
            <div class="inbox-group-head">
              <h2>{title}</h2>
              {openIds.length > 0 && (
                <label class="inline-check">
                  <SelectAll label={t('inbox.selectGroup', { name: title })} ids={openIds} picked={picked} onPick={pick} />
                  <span aria-hidden="true">{t('inbox.selectAllHere')}</span>
                </label>
              )}
            </div>
            <div class="table-wrap">
              <table class="table inbox-table">
                <thead>
                  <tr>
                    <th>
                      <span class="sr-only">{t('inbox.select')}</span>
                    </th>
                    <th>{t('inbox.name')}</th>
                    <th>{t('inbox.state')}</th>
                    <th>{t('inbox.type')}</th>
                    <th>{t('inbox.details')}</th>
                  </tr>
                </thead>
                <tbody>
                  {list.map((e) => {
                    const name = entryName(e);
                    return (
                      <tr key={e.id} data-entry={e.key}>
                        <td class="inbox-pick">
                          {e.state === 'open' ? (
                            <input
                              type="checkbox"
                              aria-label={t('inbox.selectEntry', { name })}
                              checked={picked.has(e.id)}
                              onChange={(ev) => pick([e.id], (ev.currentTarget as HTMLInputElement).checked)}
                            />
                          ) : null}
                        </td>
                        <td data-label={t('inbox.name')}>
                          <strong>{name}</strong>
                          <div class="muted">
                            <code>{e.key}</code>
                          </div>
                        </td>
                        <td data-label={t('inbox.state')}>
                          <RowState e={e} />
                        </td>
                        <td data-label={t('inbox.type')}>
                          <code>{e.type}</code>
                          <div class="muted">{t('inbox.targetWord.' + e.target)}</div>
                        </td>
                        <td data-label={t('inbox.details')}>
                          <ul class="plain-list">
                            {detailTexts(e).map((d) => (
                              <li key={d}>{d}</li>
                            ))}
                          </ul>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          </section>
        );
      })}
      {releasing && (
        <ReleaseDialog
          entries={selected}
          onClose={() => setReleasing(false)}
          onDone={(n) => {
            setReleasing(false);
            setPicked(new Set());
            setNotice({ kind: 'success', text: t('inbox.done.release', { count: n }) });
            void reload();
          }}
          onStale={(e) => {
            setReleasing(false);
            void refused(e);
          }}
        />
      )}
    </div>
  );
}
