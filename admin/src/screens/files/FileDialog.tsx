// One file of the gallery: its picture or a link to it, name and alternative text, the move to
// another folder (only folders where the caller may create are offered), new content of the same
// type, where it is used, and its deletion after the usage was shown.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { ApiError } from '../../api';
import { dateTime, num, t } from '../../i18n';
import { href } from '../../router';
import { Alert, Button, Dialog, Loading, SelectField, TextField, type FormError, useFormGuard } from '../../ui/ui';
import { bytes } from '../package/common';
import { filesApi, type FileUsage, type GalleryFile } from './api';
import { mediaPath } from '../editor/media';
import { actionReason, extOf, fileErrorText, FolderTree } from './common';

type Tab = 'details' | 'move' | 'replace' | 'usage';

// The places a file is used: pages and items of the CMS, then drafts of open packages.
export function UsageView({ usage }: { usage: FileUsage }) {
  if (!usage.used && !usage.refs.length && !usage.drafts.length) return <p class="usage-none">{t('gallery.usage.none')}</p>;
  return (
    <div class="usage" data-testid="usage">
      {usage.refs.length > 0 && (
        <>
          <h4>{t('gallery.usage.cms')}</h4>
          <ul class="plain-list">
            {usage.refs.map((r) => (
              <li key={r.kind + r.id}>
                <strong>{r.title || `#${r.id}`}</strong>{' '}
                <span class="muted">{[t(r.kind === 'page' ? 'files.usage.page' : 'files.usage.item'), r.collection, r.path].filter(Boolean).join(' · ')}</span>
              </li>
            ))}
          </ul>
          {usage.more > 0 && <p class="muted">{t('gallery.usage.more', { count: usage.more })}</p>}
        </>
      )}
      {usage.refs.length === 0 && usage.more > 0 && <p>{t('gallery.usage.more', { count: usage.more })}</p>}
      {usage.drafts.length > 0 && (
        <>
          <h4>{t('gallery.usage.drafts')}</h4>
          <ul class="plain-list">
            {usage.drafts.map((d) => (
              <li key={d.package_id}>
                {d.package ? (
                  <>
                    <a class="link" href={href(`/packages/${d.package_id}`)}>
                      {d.package}
                    </a>{' '}
                    <span class="muted">{d.label}</span>
                  </>
                ) : (
                  <span>{t('gallery.usage.hiddenPackage', { id: d.package_id })}</span>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function usageOf(e: unknown): FileUsage | null {
  if (!(e instanceof ApiError) || e.code !== 'file.inUse' || !e.body) return null;
  const b = e.body as Partial<FileUsage>;
  return { used: true, refs: b.refs ?? [], more: b.more ?? 0, drafts: b.drafts ?? [] };
}

export function Preview({ file, large }: { file: GalleryFile; large?: boolean }) {
  const src = file.mime.startsWith('image/') ? mediaPath(large ? file.url : file.thumb) : null;
  if (src) return <img class={large ? 'file-preview' : 'file-thumb'} src={src} alt={file.alt} loading="lazy" decoding="async" />;
  return (
    <span class={`file-icon${large ? ' file-icon-large' : ''}`} aria-hidden="true">
      {extOf(file.name).slice(1, 5).toUpperCase() || '?'}
    </span>
  );
}

export function FileDialog({
  file,
  tree,
  onChanged,
  onDeleted,
  onClose,
}: {
  file: GalleryFile;
  tree: FolderTree;
  onChanged: (f: GalleryFile) => void;
  onDeleted: () => void;
  onClose: () => void;
}) {
  const [tab, setTab] = useState<Tab>('details');
  const [name, setName] = useState(file.name);
  const [alt, setAlt] = useState(file.alt);
  const [error, setError] = useState<FormError | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [target, setTarget] = useState('');
  const [replaceShare, setReplaceShare] = useState<number | null>(null);
  const [usage, setUsage] = useState<FileUsage | null>(null);
  const [usageError, setUsageError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const replaceInput = useRef<HTMLInputElement>(null);
  const replaceId = useId();
  const tabId = useId();
  useFormGuard(file.name, [name, alt], [file.name, file.alt]);

  useEffect(() => {
    setName(file.name);
    setAlt(file.alt);
  }, [file.id, file.name, file.alt]);

  const editReason = actionReason(file.actions, 'edit');
  const deleteReason = actionReason(file.actions, 'delete');
  const targets = tree.creatable((id) => id === file.folder_id);
  const moveReason = editReason ?? (targets.length ? null : t('gallery.reasons.noTarget'));
  const ext = extOf(file.url) || extOf(file.name);

  const act = async (run: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await run();
    } catch (e) {
      const text = fileErrorText(e);
      const code = e instanceof ApiError ? e.code : undefined;
      setError(code === 'file.nameInvalid' ? { field: 'name', text } : { text });
    } finally {
      setBusy(false);
    }
  };

  const save = () =>
    act(async () => {
      const change: { name?: string; alt?: string } = {};
      if (name !== file.name) change.name = name;
      if (alt !== file.alt) change.alt = alt;
      const next = await filesApi.update(file.id, change);
      onChanged(next);
      setNotice(t('gallery.file.saved'));
    });

  const move = () =>
    act(async () => {
      const to = Number(target || targets[0]?.[0]);
      const next = await filesApi.update(file.id, { move: true, folder_id: to });
      onChanged(next);
      setNotice(t('gallery.file.moved', { folder: tree.path(to) === '/' ? t('gallery.rootName') : tree.path(to) }));
    });

  const replace = (f: File) =>
    act(async () => {
      try {
        if (extOf(f.name) !== ext) throw new ApiError(0, 'file.replaceTypeMismatch', { ext: ext || '–' }, '');
        setReplaceShare(0);
        const next = await filesApi.replace(file.id, f, setReplaceShare);
        onChanged(next);
        setNotice(t('gallery.file.replaced', { name: f.name }));
      } finally {
        setReplaceShare(null);
        if (replaceInput.current) replaceInput.current.value = '';
      }
    });

  const loadUsage = async () => {
    setUsageError(null);
    try {
      setUsage(await filesApi.usage(file.id));
    } catch (e) {
      setUsageError(fileErrorText(e));
    }
  };
  useEffect(() => {
    if (tab === 'usage' || asking) void loadUsage();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab, asking, file.id]);

  const remove = () =>
    act(async () => {
      try {
        await filesApi.remove(file.id);
        onDeleted();
      } catch (e) {
        const places = usageOf(e);
        if (places) setUsage(places);
        throw e;
      }
    });

  const tabs: [Tab, string][] = [
    ['details', t('gallery.file.details')],
    ['move', t('gallery.file.move')],
    ['replace', t('gallery.file.replace')],
    ['usage', t('gallery.file.usage')],
  ];

  return (
    <Dialog title={file.name} onClose={onClose} wide>
      <div class="file-dialog">
        <div class="file-side">
          <Preview file={file} large />
          <dl class="meta">
            <dt>{t('gallery.type')}</dt>
            <dd>{file.mime || '–'}</dd>
            <dt>{t('gallery.size')}</dt>
            <dd>{bytes(file.size)}</dd>
            {file.width > 0 && file.height > 0 && (
              <>
                <dt>{t('gallery.dimensions')}</dt>
                <dd>{t('gallery.pixels', { width: num(file.width), height: num(file.height) })}</dd>
              </>
            )}
            <dt>{t('gallery.created')}</dt>
            <dd>{dateTime(file.created_at)}</dd>
            <dt>{t('gallery.folder')}</dt>
            <dd>{file.folder_id === 0 ? t('gallery.rootName') : tree.path(file.folder_id)}</dd>
          </dl>
          {file.url && (
            <a class="link" href={file.url} target="_blank" rel="noopener noreferrer">
              {t('gallery.file.open')}
            </a>
          )}
        </div>
        <div class="file-main">
          <div class="tabs" role="tablist" aria-label={t('gallery.file.sections')}>
            {tabs.map(([k, label]) => (
              <button
                key={k}
                id={`${tabId}-${k}`}
                role="tab"
                aria-controls={`${tabId}-panel`}
                type="button"
                class={`tab${tab === k ? ' active' : ''}`}
                aria-selected={tab === k}
                onClick={() => {
                  setTab(k);
                  setError(null);
                  setNotice(null);
                  setAsking(false);
                }}
              >
                {label}
              </button>
            ))}
          </div>
          <div role="tabpanel" id={`${tabId}-panel`} aria-labelledby={`${tabId}-${tab}`} class="file-panel">
            {error && !error.field && <Alert kind="error">{error.text}</Alert>}
            {notice && <Alert kind="success">{notice}</Alert>}
            {tab === 'details' && (
              <form
                class="form"
                onSubmit={(e) => {
                  e.preventDefault();
                  void save();
                }}
              >
                <TextField label={t('gallery.file.name')} name="name" value={name} onValue={setName} error={error} maxLength={200} disabled={!!editReason} />
                <TextField
                  label={t('gallery.file.alt')}
                  name="alt"
                  value={alt}
                  onValue={setAlt}
                  error={error}
                  hint={t('gallery.file.altHint')}
                  disabled={!!editReason}
                />
                <div class="row">
                  <Button type="submit" kind="primary" busy={busy} disabledReason={editReason} disabled={name === file.name && alt === file.alt}>
                    {t('common.save')}
                  </Button>
                </div>
              </form>
            )}
            {tab === 'move' && (
              <div class="form">
                {targets.length > 0 && !editReason && (
                  <SelectField
                    label={t('gallery.file.target')}
                    name="folder"
                    value={target || String(targets[0]![0])}
                    onValue={setTarget}
                    options={targets.map(([id, p]) => [String(id), p])}
                    hint={t('gallery.file.targetHint')}
                  />
                )}
                <div class="row">
                  <Button kind="primary" busy={busy} disabledReason={moveReason} onClick={() => void move()}>
                    {t('gallery.file.moveButton')}
                  </Button>
                </div>
              </div>
            )}
            {tab === 'replace' && (
              <div class="form">
                <p>{t('gallery.file.replaceText', { ext: ext || '–' })}</p>
                <div class="upload-row">
                  <label for={replaceId}>{t('gallery.file.replaceChoose')}</label>
                  <input
                    ref={replaceInput}
                    id={replaceId}
                    type="file"
                    disabled={!!editReason || busy}
                    aria-describedby={editReason ? replaceId + '-reason' : undefined}
                    onChange={(e) => {
                      const f = (e.currentTarget as HTMLInputElement).files?.[0];
                      if (f) void replace(f);
                    }}
                  />
                  {editReason && (
                    <span class="reason" id={replaceId + '-reason'}>
                      {editReason}
                    </span>
                  )}
                </div>
                {replaceShare !== null && (
                  <label class="upload-progress">
                    {t('gallery.upload.percent', { percent: Math.round(replaceShare * 100) })}
                    <progress max={1} value={replaceShare} />
                  </label>
                )}
              </div>
            )}
            {tab === 'usage' && (
              <div>
                {usageError ? <Alert kind="error">{usageError}</Alert> : usage ? <UsageView usage={usage} /> : <Loading />}
                <div class="row danger-row">
                  {!asking ? (
                    <Button kind="danger" disabledReason={deleteReason} onClick={() => setAsking(true)}>
                      {t('gallery.file.delete')}
                    </Button>
                  ) : (
                    <div class="confirm-box" role="group" aria-label={t('gallery.file.deleteTitle')}>
                      <p>{usage?.used ? t('gallery.file.deleteUsed') : t('gallery.file.deleteText', { name: file.name })}</p>
                      <div class="row">
                        <Button onClick={() => setAsking(false)}>{t('common.cancel')}</Button>
                        <Button kind="danger" busy={busy} disabled={!usage && !usageError} onClick={() => void remove()}>
                          {t('gallery.file.deleteConfirm')}
                        </Button>
                      </div>
                    </div>
                  )}
                </div>
              </div>
            )}
          </div>
        </div>
      </div>
    </Dialog>
  );
}
