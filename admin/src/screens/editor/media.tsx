// The media picker: the CMS's media library as this package may use it (its own private files
// first), with search and a type filter, and a private upload into the package. A person who may
// see no folder of the library is told so, where the list would otherwise only look empty.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { Alert, Button, Dialog, Empty, Loading, useLoad } from '../../ui/ui';
import { filesApi } from '../files/api';
import { packageApi } from '../package/api';
import { bytes } from '../package/common';
import { editorApi, type MediaFile } from './api';

export function MediaPicker({
  packageId,
  type: initialType,
  onPick,
  onClose,
}: {
  packageId: number;
  type: string;
  onPick: (f: MediaFile) => void;
  onClose: () => void;
}) {
  const [q, setQ] = useState('');
  const [query, setQuery] = useState('');
  const [type, setType] = useState(initialType);
  const { data, error, loading, reload } = useLoad(() => editorApi.media(packageId, query, type), [packageId, query, type]);
  const [share, setShare] = useState<number | null>(null);
  const [upError, setUpError] = useState<string | null>(null);
  // Whether the person may read no folder at all, the root included (the gallery's folder list
  // then names none he may open); unknown counts as no.
  const folders = useLoad(() => filesApi.folders(), []).data;
  const noFolder = !!folders && !folders.root.navigable && !folders.folders.some((x) => x.navigable);
  const uploadFile = async (file: File) => {
    setUpError(null);
    setShare(0);
    try {
      const a = await packageApi.uploadAsset(packageId, file, setShare);
      await reload();
      const f = await editorApi.mediaFile(packageId, a.file_id);
      onPick(f);
    } catch (e) {
      setUpError(errorText(e));
    } finally {
      setShare(null);
    }
  };
  const files = data?.files ?? [];
  return (
    <Dialog title={t('editor.media.title')} onClose={onClose} wide>
      <form
        class="ed-media-search"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          setQuery(q.trim());
        }}
      >
        <label>
          <span>{t('editor.media.search')}</span>
          <input type="search" value={q} onInput={(e) => setQ((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label>
          <span>{t('editor.media.type')}</span>
          <select value={type} onChange={(e) => setType((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">{t('editor.media.anyType')}</option>
            <option value="image">{t('editor.media.images')}</option>
            <option value="application">{t('editor.media.documents')}</option>
            <option value="video">{t('editor.media.videos')}</option>
          </select>
        </label>
        <Button type="submit" icon="search">
          {t('editor.media.searchButton')}
        </Button>
        <label class="btn btn-secondary ed-upload">
          {share !== null ? t('editor.media.uploading', { share: Math.round(share * 100) }) : t('editor.media.upload')}
          <input
            type="file"
            class="sr-only"
            disabled={share !== null}
            onChange={(e) => {
              const f = (e.currentTarget as HTMLInputElement).files?.[0];
              if (f) void uploadFile(f);
              (e.currentTarget as HTMLInputElement).value = '';
            }}
          />
        </label>
      </form>
      <p class="hint">{t('editor.media.uploadHint')}</p>
      {upError && <Alert kind="error">{upError}</Alert>}
      {error && <Alert kind="error">{error}</Alert>}
      {noFolder && <Alert kind="info">{t('editor.media.noFolders')}</Alert>}
      {loading && !data ? (
        <Loading />
      ) : files.length ? (
        <ul class="ed-media-list">
          {files.map((f) => (
            <li key={f.id}>
              <FilePreview f={f} />
              <span class="muted">
                {f.mime} · {bytes(f.size)}
                {f.own ? ' · ' + t('editor.media.own') : ''}
              </span>
              <Button small kind="primary" onClick={() => onPick(f)} aria-label={t('editor.media.pickLabel', { name: f.name })}>
                {t('editor.media.pick')}
              </Button>
            </li>
          ))}
        </ul>
      ) : (
        !noFolder && <Empty>{t('editor.media.empty')}</Empty>
      )}
    </Dialog>
  );
}

// An address shown here: one whose path has a "/media/" segment becomes that path and query on
// this server (the pass-through); any other address is only ever a link.
export function mediaPath(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url, location.origin);
    const at = u.pathname.indexOf('/media/');
    return at < 0 ? null : u.pathname.slice(at) + u.search;
  } catch {
    return null;
  }
}

export function FilePreview({ f }: { f: MediaFile }) {
  const src = mediaPath(f.thumb ?? (f.mime.startsWith('image/') ? f.url : undefined));
  return (
    <span class="ed-file">
      {src ? <img src={src} alt={f.alt || f.name} width={64} height={48} loading="lazy" /> : null}
      <span>
        {f.url && !mediaPath(f.url) ? (
          <a href={f.url} target="_blank" rel="noopener noreferrer">
            {f.name}
          </a>
        ) : (
          f.name
        )}
        {f.private && <span class="muted"> · {t('editor.media.private')}</span>}
      </span>
    </span>
  );
}
