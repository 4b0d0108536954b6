// A group's rules on media folders: read, edit, create and delete per folder, a rule holding for
// every folder below it (shown there as inherited). Only changed folders are sent.
import { useMemo, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { Alert, Button, Loading, Saved, useFormGuard, useLoad } from '../../ui/ui';
import { FILE_ACTIONS, normalise, rightsApi, sameList, type TreeFolder } from './api';

interface Row extends TreeFolder {
  depth: number;
  chain: number[]; // the ancestors, nearest first, ending with the root 0
}

function rowsOf(folders: TreeFolder[]): Row[] {
  const parent = new Map(folders.map((f) => [f.id, f.parent_id]));
  const chain = (id: number) => {
    const out: number[] = [];
    const seen = new Set<number>([id]);
    let p = parent.get(id) ?? 0;
    while (p !== 0 && !seen.has(p)) {
      out.push(p);
      seen.add(p);
      p = parent.get(p) ?? 0;
    }
    out.push(0);
    return out;
  };
  const root: Row = { id: 0, parent_id: 0, name: '/', path: '/', depth: 0, chain: [] };
  return [root, ...folders.map((f) => ({ ...f, chain: chain(f.id), depth: chain(f.id).length }))];
}

export function FolderRules({ groupId }: { groupId: number }) {
  const load = useLoad(() => Promise.all([rightsApi.folderTree(), rightsApi.groupFiles(groupId)]), [groupId]);
  const [draft, setDraft] = useState<Record<string, string[]>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const rows = useMemo(() => (load.data ? rowsOf(load.data[0].folders) : []), [load.data]);
  const pathOf = useMemo(() => new Map(rows.map((r) => [r.id, r.path])), [rows]);

  const server = load.data?.[1].folders ?? {};
  const own = (id: number) => draft[id] ?? normalise(server[id] ?? [], FILE_ACTIONS);
  const changed = Object.entries(draft).filter(([id, acts]) => !sameList(normalise(acts, FILE_ACTIONS), normalise(server[id] ?? [], FILE_ACTIONS)));
  useFormGuard(t('rights.foldersTitle'), changed.length, 0);

  const save = async () => {
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      const answer = await rightsApi.saveGroupFiles(groupId, Object.fromEntries(changed));
      load.setData([load.data![0], answer]);
      setDraft({});
      setSaved(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card rights-folders" aria-labelledby="rights-folders-title">
      <div class="card-head">
        <div>
          <h2 id="rights-folders-title">{t('rights.foldersTitle')}</h2>
          <p class="card-desc">{t('rights.foldersIntro')}</p>
        </div>
      </div>
      <Alert kind="info">{t('rights.foldersNeedMount')}</Alert>
      {load.error && <Alert kind="error">{t('rights.foldersUnavailable', { reason: load.error })}</Alert>}
      {!load.data && !load.error && <Loading />}
      {load.data && (
        <>
          {error && <Alert kind="error">{error}</Alert>}
          <div class="table-wrap">
            <table class="table folder-table">
              <thead>
                <tr>
                  <th>{t('rights.folder')}</th>
                  {FILE_ACTIONS.map((a) => (
                    <th key={a}>{t('rights.action.' + a)}</th>
                  ))}
                  <th>{t('rights.inherited')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => {
                  const acts = own(r.id);
                  const set = new Set(acts);
                  const implied = acts.some((a) => a !== 'read');
                  const from = r.chain.filter((p) => own(p).length > 0);
                  const inherited = normalise(
                    from.flatMap((p) => own(p)),
                    FILE_ACTIONS,
                  );
                  return (
                    <tr key={r.id} data-folder={r.id}>
                      <th scope="row" class="folder-name" style={{ paddingLeft: `${14 + r.depth * 16}px` }}>
                        {r.id === 0 ? t('rights.rootFolder') : r.name}
                        {r.id !== 0 && <span class="muted small"> {r.path}</span>}
                      </th>
                      {FILE_ACTIONS.map((a) => {
                        const isImplied = a === 'read' && implied;
                        const viaParent = inherited.includes(a) && !set.has(a);
                        return (
                          <td key={a} class="folder-check">
                            <input
                              type="checkbox"
                              aria-label={t('rights.folderAction', { action: t('rights.action.' + a), folder: r.path })}
                              checked={set.has(a)}
                              disabled={isImplied}
                              title={isImplied ? t('rights.readImplied') : viaParent ? t('rights.inheritedAction') : undefined}
                              onChange={(e) => {
                                const next = new Set(set);
                                if ((e.currentTarget as HTMLInputElement).checked) next.add(a);
                                else next.delete(a);
                                setDraft({ ...draft, [r.id]: normalise(next, FILE_ACTIONS) });
                              }}
                            />
                            {viaParent && (
                              <span class="inherit-mark" aria-hidden="true">
                                ↳
                              </span>
                            )}
                          </td>
                        );
                      })}
                      <td class="inherited-cell">
                        {inherited.length === 0 ? (
                          <span class="muted">—</span>
                        ) : (
                          t('rights.inheritedFrom', {
                            actions: inherited.map((a) => t('rights.action.' + a)).join(', '),
                            folders: from.map((p) => pathOf.get(p) ?? '#' + p).join(', '),
                          })
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        </>
      )}
      <div class="row save-bar">
        <Button kind="primary" busy={busy} onClick={save} disabledReason={changed.length === 0 ? t('rights.nothingChanged') : null}>
          {changed.length > 0 ? t('rights.saveChanges', { count: changed.length }) : t('common.save')}
        </Button>
        {changed.length > 0 && (
          <Button kind="ghost" onClick={() => setDraft({})}>
            {t('rights.discard')}
          </Button>
        )}
        <Saved show={saved && changed.length === 0} />
      </div>
    </section>
  );
}
