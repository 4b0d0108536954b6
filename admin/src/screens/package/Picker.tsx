// The object picker of the package page: which CMS objects of the workspace can go into the
// package, and as which operation. Pages come as site trees (change, delete, new page below with
// a layout), a mounted collection's items as a searchable list, global blocks by folder; new items
// and new global blocks. A right the caller lacks on a whole list is said once above it; an
// operation refused for one object only is shown disabled with the reason. Objects already in the
// package are marked with a link to them; several objects can be chosen, on any of the tabs, and
// added together as changes: the choices stay across the tabs until they are added or the picker
// is closed.
import { useId, useMemo, useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { href, navigate } from '../../router';
import { Alert, Button, Dialog, Empty, Loading, SelectField, TextField, useLoad } from '../../ui/ui';
import { VirtualList } from '../../ui/virtual';
import { packageApi, type Action, type AddItemBody, type PackageItem, type PackageView, type PickerObject, type PickerPage } from './api';

type Adder = (body: AddItemBody, label: string) => Promise<void>;
type AddMany = (list: { body: AddItemBody; label: string }[]) => Promise<void>;
type Find = (kind: string, id: number, collection?: number) => PackageItem | undefined;

// The objects chosen to be changed, by kind, collection and id.
type Choice = { body: AddItemBody; label: string };
interface Selection {
  chosen: Map<string, Choice>;
  toggle: (c: Choice, on: boolean) => void;
}
const choiceKey = (b: AddItemBody) => `${b.kind}:${b.collection ?? ''}:${b.id ?? ''}`;

type Tab = { key: string; label: string; kind: 'page' | 'item' | 'global'; collection?: number; actions?: Action[] };

interface RowAction {
  label: string;
  reason: string | null;
  run: () => void;
  hidden?: boolean;
}

// The rights missing on every object of a list, said once above it.
function Missing({ actions }: { actions: Action[] }) {
  const missing = (['edit', 'delete', 'create'] as Action[]).filter((a) => !actions.includes(a));
  if (!missing.length) return null;
  return <p class="muted picker-missing">{t('picker.missingRights', { actions: missing.map((a) => t('package.actions.' + a)).join(', ') })}</p>;
}

function SelectBox({ choice, sel }: { choice: Choice; sel: Selection }) {
  return (
    <input
      type="checkbox"
      class="picker-check"
      checked={sel.chosen.has(choiceKey(choice.body))}
      aria-label={t('picker.select', { name: choice.label })}
      onChange={(e) => sel.toggle(choice, (e.currentTarget as HTMLInputElement).checked)}
    />
  );
}

function AddChosen({ count, onAdd }: { count: number; onAdd: () => void }) {
  if (!count) return null;
  return (
    <div class="row picker-chosen">
      <Button kind="primary" icon="plus" onClick={onAdd}>
        {t('picker.addChosen', { count })}
      </Button>
    </div>
  );
}

const noRight = (action: Action) => t('picker.reasons.noRight', { action: t('package.actions.' + action) });
const need = (actions: Action[], action: Action) => (actions.includes(action) ? null : noRight(action));

// A row's buttons; the disabled ones are explained in one line below them. Actions the caller
// lacks the right for everywhere are left out (the list says so once, above it); an object
// already in the package offers to open it instead.
function RowActions({ actions, name, existing, pkg }: { actions: RowAction[]; name: string; existing?: PackageItem; pkg: number }) {
  const id = useId();
  if (existing)
    return (
      <div class="picker-actions">
        <a
          class="picker-open"
          href={href(`/packages/${pkg}/items/${existing.id}`)}
          aria-label={t('picker.inPackageLabel', { name, op: t('package.ops.' + existing.op) })}
        >
          {t('picker.inPackage', { op: t('package.ops.' + existing.op) })}
        </a>
      </div>
    );
  const shown = actions.filter((a) => !a.hidden);
  const reasons = shown.filter((a) => a.reason).map((a) => t('picker.reasonLine', { action: a.label, reason: a.reason }));
  return (
    <div class="picker-actions">
      <div class="row">
        {shown.map((a) => (
          <button
            key={a.label}
            type="button"
            class="btn btn-secondary btn-small"
            disabled={!!a.reason}
            aria-describedby={a.reason ? id : undefined}
            aria-label={`${a.label}: ${name}`}
            onClick={a.run}
          >
            {a.label}
          </button>
        ))}
      </div>
      {reasons.length > 0 && (
        <div class="reason picker-reason" id={id} title={reasons.join(' · ')}>
          {reasons.join(' · ')}
        </div>
      )}
    </div>
  );
}

function useFilter<T extends { title: string }>(rows: T[], extra?: (r: T) => string) {
  const [query, setQuery] = useState('');
  const shown = useMemo(() => {
    const q = query.trim().toLocaleLowerCase();
    if (!q) return rows;
    return rows.filter((r) => r.title.toLocaleLowerCase().includes(q) || (extra?.(r) ?? '').toLocaleLowerCase().includes(q));
  }, [rows, query]);
  return { query, setQuery, shown };
}

function Search({ query, setQuery, count, total }: { query: string; setQuery: (v: string) => void; count: number; total: number }) {
  return (
    <>
      <TextField label={t('picker.search')} name="picker-search" type="search" value={query} onValue={setQuery} />
      <p class="muted" role="status">
        {t('picker.shown', { count, total })}
      </p>
    </>
  );
}

function Pages({ ws, pkg, add, sel, find }: { ws: number; pkg: number; add: Adder; sel: Selection; find: Find }) {
  const { data, error, loading } = useLoad(() => packageApi.pages(ws), [ws]);
  const pages = data?.objects ?? [];
  const { query, setQuery, shown } = useFilter(pages, (p) => p.path);
  const [below, setBelow] = useState<PickerPage | null>(null);
  const layouts = data?.layouts ?? [];
  const [layout, setLayout] = useState('');
  if (error) return <Alert kind="error">{error}</Alert>;
  if (loading && !data) return <Loading />;
  // Rights missing on every page are said once; a right missing on some pages only, per row.
  const everywhere = (['edit', 'delete', 'create'] as Action[]).filter((a) => pages.some((p) => p.actions.includes(a)));
  const openBelow = (p: PickerPage) => {
    setBelow(p);
    setLayout(String(layouts.find((l) => l.default)?.id ?? layouts[0]?.id ?? 0));
  };
  return (
    <>
      {below && (
        <form
          class="inset form"
          onSubmit={(e) => {
            e.preventDefault();
            add({ kind: 'page', op: 'create', parent_id: below.id, layout_id: Number(layout) || 0 }, t('picker.newPageBelow', { title: below.title }));
            setBelow(null);
          }}
        >
          <strong>{t('picker.newPageBelow', { title: below.title })}</strong>
          {layouts.length > 0 ? (
            <SelectField
              label={t('picker.layout')}
              name="layout"
              value={layout}
              onValue={setLayout}
              options={layouts.map((l): [string, string] => [String(l.id), l.label || l.name])}
            />
          ) : (
            <p class="muted">{t('picker.noLayouts')}</p>
          )}
          <div class="row row-end">
            <Button onClick={() => setBelow(null)}>{t('common.cancel')}</Button>
            <Button kind="primary" type="submit">
              {t('picker.addNewPage')}
            </Button>
          </div>
        </form>
      )}
      {pages.length > 0 && <Missing actions={everywhere} />}
      <Search query={query} setQuery={setQuery} count={shown.length} total={pages.length} />
      {shown.length ? (
        <VirtualList
          rows={shown}
          rowHeight={92}
          maxHeight={420}
          label={t('picker.pages')}
          rowKey={(p) => p.id}
          row={(p) => (
            <div class="picker-row picker-page" style={{ '--depth': Math.min(p.depth, 12) }}>
              {p.actions.includes('edit') && !find('page', p.id) && (
                <SelectBox choice={{ body: { kind: 'page', op: 'update', id: p.id }, label: p.title }} sel={sel} />
              )}
              <div class="item-main">
                <strong>{p.title || t('package.items.untitled')}</strong>
                <div class="line-meta">
                  <span>{p.site}</span>
                  <code>{p.path}</code>
                  {!p.published && <span>{t('picker.unpublished')}</span>}
                </div>
              </div>
              <RowActions
                name={p.title}
                pkg={pkg}
                existing={find('page', p.id)}
                actions={[
                  {
                    label: t('picker.change'),
                    reason: need(p.actions, 'edit'),
                    hidden: !everywhere.includes('edit'),
                    run: () => void add({ kind: 'page', op: 'update', id: p.id }, p.title),
                  },
                  {
                    label: t('picker.delete'),
                    reason: p.parent_id === 0 ? t('picker.reasons.siteRoot') : need(p.actions, 'delete'),
                    hidden: !everywhere.includes('delete'),
                    run: () => void add({ kind: 'page', op: 'delete', id: p.id }, p.title),
                  },
                  { label: t('picker.newBelow'), reason: need(p.actions, 'create'), hidden: !everywhere.includes('create'), run: () => openBelow(p) },
                ]}
              />
            </div>
          )}
        />
      ) : (
        <Empty>{pages.length ? t('picker.noMatch') : t('picker.noPages')}</Empty>
      )}
    </>
  );
}

function Objects({ tab, ws, pkg, add, sel, find }: { tab: Tab; ws: number; pkg: number; add: Adder; sel: Selection; find: Find }) {
  const isItem = tab.kind === 'item';
  const { data, error, loading } = useLoad(() => (isItem ? packageApi.items(ws, tab.collection!) : packageApi.globals(ws)), [ws, tab.key]);
  const [folder, setFolder] = useState('');
  const all = useMemo(() => {
    const list = data?.objects ?? [];
    if (isItem) return list;
    return [...list].sort((a, b) => (a.folder ?? '').localeCompare(b.folder ?? '') || a.title.localeCompare(b.title));
  }, [data, isItem]);
  const folders = useMemo(() => [...new Set(all.map((o) => o.folder ?? ''))], [all]);
  const inFolder = useMemo(() => (folder ? all.filter((o) => (o.folder ?? '') === folder) : all), [all, folder]);
  const { query, setQuery, shown } = useFilter(inFolder);
  if (error) return <Alert kind="error">{error}</Alert>;
  if (loading && !data) return <Loading />;
  const actions = data?.actions ?? [];
  const base = isItem ? { kind: 'item' as const, collection: tab.collection } : { kind: 'global' as const };
  const label = (o: PickerObject) => o.title || t('package.items.untitled');
  return (
    <>
      {actions.includes('create') && (
        <div class="row">
          <Button icon="plus" onClick={() => void add({ ...base, op: 'create' }, isItem ? t('picker.newItem') : t('picker.newGlobal'))}>
            {isItem ? t('picker.newItem') : t('picker.newGlobal')}
          </Button>
        </div>
      )}
      <Missing actions={actions} />
      {!isItem && folders.length > 1 && (
        <SelectField
          label={t('picker.folder')}
          name="folder"
          value={folder}
          onValue={setFolder}
          options={[['', t('picker.allFolders')], ...folders.map((f): [string, string] => [f, f || t('picker.noFolder')])]}
        />
      )}
      <Search query={query} setQuery={setQuery} count={shown.length} total={all.length} />
      {shown.length ? (
        <VirtualList
          rows={shown}
          rowHeight={92}
          maxHeight={420}
          label={tab.label}
          rowKey={(o) => o.id}
          row={(o) => (
            <div class="picker-row">
              {actions.includes('edit') && !find(tab.kind, o.id, tab.collection) && (
                <SelectBox choice={{ body: { ...base, op: 'update', id: o.id }, label: label(o) }} sel={sel} />
              )}
              <div class="item-main">
                <strong>{label(o)}</strong>
                <div class="line-meta">
                  {!isItem && <span>{o.folder ? t('picker.inFolder', { folder: o.folder }) : t('picker.noFolder')}</span>}
                  {isItem && o.published === false && <span>{t('picker.unpublished')}</span>}
                  {o.updated_at > 0 && <span>{t('picker.updated', { when: dateTime(o.updated_at) })}</span>}
                </div>
              </div>
              <RowActions
                name={label(o)}
                pkg={pkg}
                existing={find(tab.kind, o.id, tab.collection)}
                actions={[
                  {
                    label: t('picker.change'),
                    reason: null,
                    hidden: !actions.includes('edit'),
                    run: () => void add({ ...base, op: 'update', id: o.id }, label(o)),
                  },
                  {
                    label: t('picker.delete'),
                    reason: null,
                    hidden: !actions.includes('delete'),
                    run: () => void add({ ...base, op: 'delete', id: o.id }, label(o)),
                  },
                ]}
              />
            </div>
          )}
        />
      ) : (
        <Empty>{all.length ? t('picker.noMatch') : t('picker.noObjects')}</Empty>
      )}
    </>
  );
}

export function Picker({ view, reload, onClose }: { view: PackageView; reload: () => Promise<PackageView | null>; onClose: () => void }) {
  const ws = view.workspace.id;
  const pkg = view.package.id;
  const { data: overview, error, loading } = useLoad(() => packageApi.overview(ws), [ws]);
  const tabs: Tab[] = [];
  if (overview?.pages) tabs.push({ key: 'pages', label: t('picker.pages'), kind: 'page' });
  for (const c of overview?.collections ?? []) tabs.push({ key: 'c' + c.id, label: c.label, kind: 'item', collection: c.id, actions: c.actions });
  if (overview?.globals) tabs.push({ key: 'globals', label: t('picker.globals'), kind: 'global', actions: overview.globals });
  const [chosen, setChosen] = useState('');
  const tab = tabs.find((x) => x.key === chosen) ?? tabs[0];
  const [note, setNote] = useState<{ kind: 'success' | 'error'; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [items, setItems] = useState(view.items);
  const find: Find = (kind, id, collection) =>
    items.find((it) => it.kind === kind && it.cms_id === id && it.op !== 'create' && (kind !== 'item' || it.collection_id === collection));
  const [picked, setPicked] = useState<Map<string, Choice>>(new Map());
  const sel: Selection = {
    chosen: picked,
    toggle: (c, on) =>
      setPicked((m) => {
        const n = new Map(m);
        if (on) n.set(choiceKey(c.body), c);
        else n.delete(choiceKey(c.body));
        return n;
      }),
  };
  // What "Change the chosen objects" adds: the choices not in the package meanwhile.
  const pending = [...picked.values()].filter((c) => !find(c.body.kind, c.body.id ?? 0, c.body.collection));
  const refresh = async () => {
    const fresh = await reload();
    if (fresh) setItems(fresh.items);
    return fresh;
  };

  const addMany: AddMany = async (list) => {
    setBusy(true);
    setNote(null);
    const added: string[] = [];
    try {
      for (const { body, label } of list) {
        await packageApi.addItem(pkg, body);
        added.push(label);
      }
      setNote({ kind: 'success', text: t('picker.addedMany', { count: added.length, labels: added.join(', ') }) });
    } catch (e) {
      setNote({ kind: 'error', text: (added.length ? t('picker.addedMany', { count: added.length, labels: added.join(', ') }) + ' ' : '') + errorText(e) });
    } finally {
      await refresh();
      setBusy(false);
    }
  };

  const add = async (body: AddItemBody, label: string) => {
    setBusy(true);
    setNote(null);
    try {
      await packageApi.addItem(pkg, body);
      setNote({ kind: 'success', text: t('picker.added', { label, op: t('package.ops.' + body.op) }) });
      await refresh();
    } catch (e) {
      if (e instanceof ApiError && e.code === 'package.itemExists') {
        const fresh = await refresh();
        const existing = fresh?.items.find(
          (it) => it.kind === body.kind && it.cms_id === body.id && (body.kind !== 'item' || it.collection_id === body.collection),
        );
        if (existing) {
          onClose();
          navigate(`/packages/${pkg}/items/${existing.id}`);
          return;
        }
      }
      setNote({ kind: 'error', text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title={t('picker.title')} onClose={onClose} wide>
      <div class="stack picker" aria-busy={busy ? 'true' : undefined}>
        {error && <Alert kind="error">{error}</Alert>}
        {loading && !overview && <Loading />}
        {overview && tabs.length === 0 && <Empty>{t('picker.nothing')}</Empty>}
        {tabs.length > 0 && (
          <div class="segmented" role="group" aria-label={t('picker.sources')}>
            {tabs.map((x) => (
              <button key={x.key} type="button" class={x === tab ? 'on' : undefined} aria-pressed={x === tab} onClick={() => setChosen(x.key)}>
                {x.label}
              </button>
            ))}
          </div>
        )}
        <div class="picker-note">{note && <Alert kind={note.kind}>{note.text}</Alert>}</div>
        <AddChosen
          count={pending.length}
          onAdd={() => {
            setPicked(new Map());
            void addMany(pending);
          }}
        />
        {tab?.kind === 'page' && <Pages ws={ws} pkg={pkg} add={add} sel={sel} find={find} />}
        {tab && tab.kind !== 'page' && <Objects key={tab.key} tab={tab} ws={ws} pkg={pkg} add={add} sel={sel} find={find} />}
      </div>
    </Dialog>
  );
}
