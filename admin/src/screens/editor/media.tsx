// The media picker: the CMS's media library as this package may use it (its own private files
// first), with search and a type filter, and a private upload into the package.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { Alert, Button, Dialog, Empty, Loading, useLoad } from '../../ui/ui';
import { packageApi } from '../package/api';
import { bytes } from '../package/common';
import { editorApi, type MediaFile } from './api';
import { FilePreview } from './fields';

export function MediaPicker({ packageId, type: initialType, onPick, onClose }: { packageId: number; type: string; onPick: (f: MediaFile) => void; onClose: () => void }) {
  const [q, setQ] = useState('');
  const [query, setQuery] = useState('');
  const [type, setType] = useState(initialType);
  const { data, error, loading, reload } = useLoad(() => editorApi.media(packageId, query, type), [packageId, query, type]);
  const [share, setShare] = useState<number | null>(null);
  const [upError, setUpError] = useState<string | null>(null);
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
        <Empty>{t('editor.media.empty')}</Empty>
      )}
    </Dialog>
  );
}
