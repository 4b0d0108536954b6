// The file gallery (#/files, #/files/{folder}): the CMS's media library within the caller's folder
// rights. The folder tree on the side; the open folder's files as a grid or a list with search and
// type filter (or the whole library when searching everywhere); uploads by button or drop; every
// action follows the rights the server gives the folder or file and names the missing one.
import { useEffect, useId, useMemo, useState } from 'preact/hooks';
import { date, num, t } from '../../i18n';
import { navigate } from '../../router';
import { Alert, Button, Empty, LoadAlert, Loading, PageHeader, useLoad } from '../../ui/ui';
import { bytes } from '../package/common';
import { filesApi, type GalleryFile } from './api';
import { actionReason, FolderTree, ROOT } from './common';
import { FileDialog, Preview } from './FileDialog';
import { DeleteFolder, FolderDialog, FolderNav } from './Folders';
import { Upload } from './Upload';

const TYPES = ['', 'image', 'video', 'audio', 'application'];

type View = 'grid' | 'list';

function viewPref(): View {
  try {
    return localStorage.getItem('tp-files-view') === 'list' ? 'list' : 'grid';
  } catch {
    return 'grid';
  }
}

function dims(f: GalleryFile): string {
  return f.width > 0 && f.height > 0 ? t('gallery.pixels', { width: num(f.width), height: num(f.height) }) : '';
}

export function Files({ folder }: { folder?: number }) {
  const folders = useLoad(() => filesApi.folders(), []);
  const tree = useMemo(() => (folders.data ? new FolderTree(folders.data) : null), [folders.data]);
  const current = folder ?? tree?.firstReadable();
  const [q, setQ] = useState('');
  const [typ, setTyp] = useState('');
  const [everywhere, setEverywhere] = useState(false);
  const [view, setView] = useState<View>(viewPref);
  const [open, setOpen] = useState<GalleryFile | null>(null);
  const [dialog, setDialog] = useState<'new' | 'edit' | 'delete' | null>(null);
  const [search, setSearch] = useState({ q: '', type: '' });
  const searchId = useId();
  const typeId = useId();

  // The search is sent a moment after typing stops.
  useEffect(() => {
    const timer = setTimeout(() => setSearch({ q: q.trim(), type: typ }), 250);
    return () => clearTimeout(timer);
  }, [q, typ]);

  const wide = everywhere && search.q !== '';
  const readable = tree && current !== undefined && tree.navigable(current);
  const files = useLoad(
    () => (wide || readable ? filesApi.list(wide ? undefined : current, search.q, search.type) : Promise.resolve(null)),
    [wide, readable, current, search.q, search.type],
  );
  useEffect(() => setOpen(null), [current]);

  const setViewKept = (v: View) => {
    setView(v);
    try {
      localStorage.setItem('tp-files-view', v);
    } catch {
      /* storage blocked */
    }
  };

  const reloadAll = () => {
    void folders.reload();
    void files.reload();
  };

  const header = <PageHeader title={t('gallery.title')} subtitle={t('gallery.subtitle')} />;
  if (folders.error)
    return (
      <div class="page">
        {header}
        <LoadAlert error={folders.error} code={folders.code} />
      </div>
    );
  if (!tree)
    return (
      <div class="page">
        {header}
        <Loading />
      </div>
    );
  if (current === undefined || (current !== ROOT && !tree.byId.has(current)))
    return (
      <div class="page">
        {header}
        <FolderNav tree={tree} current={undefined} />
        <Alert kind="info">{folder === undefined ? t('gallery.noFolders') : t('gallery.folderUnknown')}</Alert>
      </div>
    );

  const acts = tree.actions(current);
  const createReason = actionReason(acts, 'create');
  const editReason = current === ROOT ? t('gallery.reasons.root') : actionReason(acts, 'edit');
  const deleteReason = current === ROOT ? t('gallery.reasons.root') : actionReason(acts, 'delete');
  const readReason = actionReason(acts, 'read');
  const folderName = current === ROOT ? t('gallery.rootName') : tree.path(current);
  const list = files.data?.files ?? [];
  const changed = (f: GalleryFile) => {
    setOpen(f);
    void files.reload();
  };

  return (
    <div class="page">
      {header}
      <div class="gallery">
        <FolderNav tree={tree} current={current} />
        <section class="gallery-main" aria-labelledby="gallery-folder">
          <div class="gallery-head">
            <h2 id="gallery-folder">{wide ? t('gallery.everywhereTitle', { q: search.q }) : folderName}</h2>
            <div class="gallery-actions">
              <Button small icon="plus" disabledReason={createReason} onClick={() => setDialog('new')}>
                {t('gallery.folders.new')}
              </Button>
              <Button small icon="edit" disabledReason={editReason} onClick={() => setDialog('edit')}>
                {t('gallery.folders.edit')}
              </Button>
              <Button small kind="danger" icon="x" disabledReason={deleteReason} onClick={() => setDialog('delete')}>
                {t('gallery.folders.delete')}
              </Button>
            </div>
          </div>
          {readReason ? (
            <Alert kind="info">{readReason}</Alert>
          ) : (
            <>
              {!wide && <Upload key={current} folder={current} reason={createReason} onUploaded={() => void files.reload()} />}
              <div class="gallery-toolbar" role="search">
                <div class="field">
                  <label for={searchId}>{t('gallery.search')}</label>
                  <input id={searchId} type="search" value={q} onInput={(e) => setQ((e.currentTarget as HTMLInputElement).value)} />
                </div>
                <div class="field">
                  <label for={typeId}>{t('gallery.typeFilter')}</label>
                  <select id={typeId} value={typ} onChange={(e) => setTyp((e.currentTarget as HTMLSelectElement).value)}>
                    {TYPES.map((v) => (
                      <option key={v} value={v}>
                        {t('gallery.types.' + (v || 'all'))}
                      </option>
                    ))}
                  </select>
                </div>
                <label class="inline-check">
                  <input type="checkbox" checked={everywhere} onChange={(e) => setEverywhere((e.currentTarget as HTMLInputElement).checked)} />
                  {t('gallery.everywhere')}
                </label>
                <div class="segmented" role="group" aria-label={t('gallery.viewLabel')}>
                  <button type="button" class={view === 'grid' ? 'on' : undefined} aria-pressed={view === 'grid'} onClick={() => setViewKept('grid')}>
                    {t('gallery.grid')}
                  </button>
                  <button type="button" class={view === 'list' ? 'on' : undefined} aria-pressed={view === 'list'} onClick={() => setViewKept('list')}>
                    {t('gallery.list')}
                  </button>
                </div>
              </div>
              {everywhere && !search.q && <p class="muted">{t('gallery.everywhereHint')}</p>}
              <LoadAlert error={files.error} code={files.code} />
              {files.data?.truncated && <Alert kind="warning">{t('gallery.truncated', { count: list.length })}</Alert>}
              {files.loading && !files.data ? (
                <Loading />
              ) : !list.length ? (
                <Empty>{search.q || search.type ? t('gallery.noMatch') : t('gallery.empty')}</Empty>
              ) : view === 'grid' ? (
                <ul class="file-grid" aria-label={t('gallery.filesLabel', { count: list.length })}>
                  {list.map((f) => (
                    // The card opens from anywhere on it (files.css); the button holds the name
                    // alone, so that its name says what it shows.
                    <li key={f.id} class="file-card">
                      <span class="file-thumb-box">
                        <Preview file={f} />
                      </span>
                      <button type="button" class="file-open" onClick={() => setOpen(f)} aria-label={t('gallery.openLabel', { name: f.name })}>
                        <span class="file-name">{f.name}</span>
                      </button>
                      <span class="file-facts">{[f.mime, bytes(f.size), dims(f), wide ? tree.path(f.folder_id) : ''].filter(Boolean).join(' · ')}</span>
                      <span class="file-facts">{date(f.created_at)}</span>
                    </li>
                  ))}
                </ul>
              ) : (
                <div class="table-wrap">
                  <table class="table file-table">
                    <caption class="sr-only">{t('gallery.filesLabel', { count: list.length })}</caption>
                    <thead>
                      <tr>
                        <th>
                          <span class="sr-only">{t('gallery.preview')}</span>
                        </th>
                        <th>{t('gallery.name')}</th>
                        <th class="hide-sm">{t('gallery.type')}</th>
                        <th>{t('gallery.size')}</th>
                        <th class="hide-sm">{t('gallery.dimensions')}</th>
                        <th class="hide-sm">{wide ? t('gallery.folder') : t('gallery.created')}</th>
                      </tr>
                    </thead>
                    <tbody>
                      {list.map((f) => (
                        <tr key={f.id}>
                          <td class="file-cell-thumb">
                            <Preview file={f} />
                          </td>
                          <td>
                            <button type="button" class="link" onClick={() => setOpen(f)}>
                              {f.name}
                            </button>
                          </td>
                          <td class="hide-sm">{f.mime}</td>
                          <td class="nowrap">{bytes(f.size)}</td>
                          <td class="hide-sm nowrap">{dims(f)}</td>
                          <td class="hide-sm">{wide ? tree.path(f.folder_id) : date(f.created_at)}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
              )}
            </>
          )}
        </section>
      </div>
      {open && (
        <FileDialog
          key={open.id}
          file={open}
          tree={tree}
          onChanged={changed}
          onDeleted={() => {
            setOpen(null);
            void files.reload();
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {dialog === 'new' && <FolderDialog tree={tree} parent={current} onDone={() => reloadAll()} onClose={() => setDialog(null)} />}
      {dialog === 'edit' && <FolderDialog tree={tree} parent={current} folder={current} onDone={() => reloadAll()} onClose={() => setDialog(null)} />}
      {dialog === 'delete' && (
        <DeleteFolder
          tree={tree}
          folder={current}
          onDone={() => {
            const parent = tree.byId.get(current)?.parent_id ?? ROOT;
            void folders.reload();
            navigate(`/files/${tree.navigable(parent) ? parent : ''}`.replace(/\/$/, ''));
          }}
          onClose={() => setDialog(null)}
        />
      )}
    </div>
  );
}
