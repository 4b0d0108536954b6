// The private files of a package: uploaded into the CMS media library as private files and shown
// only with this package. The size is checked before anything is sent; the upload shows its
// progress. Those who can never upload (no team role) see the list without the upload.
import { useId, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { Alert, Button, Confirm, Empty, Section } from '../../ui/ui';
import { maxAssetBytes, packageApi, type Asset, type PackageView } from './api';
import { isAdmin } from '../work/common';
import { bytes, editReason } from './common';

export function Files({ view, reload }: { view: PackageView; reload: () => Promise<unknown> }) {
  const [progress, setProgress] = useState<{ name: string; share: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [ask, setAsk] = useState<Asset | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const inputId = useId();
  const reason = editReason(view);
  const id = view.package.id;
  const team = isAdmin() || view.workspace.my_role === 'owner' || view.workspace.my_role === 'member';

  const send = async (file: File) => {
    setError(null);
    setDone(null);
    setProgress({ name: file.name, share: 0 });
    try {
      await packageApi.uploadAsset(id, file, (share) => setProgress({ name: file.name, share }));
      setDone(t('package.files.uploaded', { name: file.name }));
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setProgress(null);
      if (input.current) input.current.value = '';
    }
  };

  return (
    <Section
      id="package-files"
      title={t('package.files.title', { count: view.assets.length })}
      description={team ? t('package.files.hint', { max: bytes(maxAssetBytes) }) : t('package.files.readHint')}
    >
      {team && (
        <div class="upload-row">
          <label for={inputId} class="sr-only">
            {t('package.files.choose')}
          </label>
          <input
            ref={input}
            id={inputId}
            type="file"
            name="file"
            disabled={!!reason || !!progress}
            aria-describedby={reason ? inputId + '-reason' : undefined}
            onChange={(e) => {
              const f = (e.currentTarget as HTMLInputElement).files?.[0];
              if (f) void send(f);
            }}
          />
          {reason && (
            <span class="reason" id={inputId + '-reason'}>
              {reason}
            </span>
          )}
        </div>
      )}
      {progress && (
        <div class="upload-progress" role="status">
          <label>
            {t('package.files.uploading', { name: progress.name, percent: Math.round(progress.share * 100) })}
            <progress max={1} value={progress.share} />
          </label>
        </div>
      )}
      {error && <Alert kind="error">{error}</Alert>}
      {done && <Alert kind="success">{done}</Alert>}
      {view.assets.length ? (
        // Focusable, so that a table wider than the screen scrolls by keyboard also without buttons.
        <div class="table-wrap" tabIndex={0} role="region" aria-label={t('package.files.tableLabel')}>
          <table class="table">
            <thead>
              <tr>
                <th>{t('package.files.name')}</th>
                <th class="hide-sm">{t('package.files.type')}</th>
                <th>{t('package.files.sizeHead')}</th>
                <th class="hide-sm">{t('package.files.by')}</th>
                <th>
                  <span class="sr-only">{t('common.actions')}</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {view.assets.map((a) => (
                <tr key={a.file_id}>
                  <td>
                    <strong>{a.name}</strong>
                    <div class="muted">{dateTime(a.created_at)}</div>
                  </td>
                  <td class="hide-sm">{a.mime}</td>
                  <td class="nowrap">{bytes(a.size)}</td>
                  <td class="hide-sm">{a.uploaded_by}</td>
                  <td class="cell-actions">
                    {!reason && (
                      <Button small kind="danger" onClick={() => setAsk(a)} aria-label={t('package.files.removeLabel', { name: a.name })}>
                        {t('common.remove')}
                      </Button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : (
        <Empty>{t('package.files.none')}</Empty>
      )}
      {ask && (
        <Confirm
          title={t('package.files.removeTitle')}
          text={t('package.files.removeText', { name: ask.name })}
          confirm={t('common.remove')}
          danger
          onConfirm={async () => {
            await packageApi.removeAsset(id, ask.file_id);
            setDone(null);
            await reload();
          }}
          onClose={() => setAsk(null)}
        />
      )}
    </Section>
  );
}
