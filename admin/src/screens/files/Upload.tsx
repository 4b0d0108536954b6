// Uploads into the open folder: several files at once by the button or by dropping them on the
// zone, one after another, each with its own progress and its own refusal. A file above the
// server's limit is refused here before a byte is sent.
import { useId, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { Icon } from '../../ui/icons';
import { filesApi, maxFileBytes } from './api';
import { fileErrorText } from './common';
import { bytes } from '../package/common';

interface Entry {
  key: number;
  name: string;
  share: number;
  state: 'waiting' | 'sending' | 'done' | 'failed';
  error?: string;
}

let nextKey = 1;

export function Upload({ folder, reason, onUploaded }: { folder: number; reason: string | null; onUploaded: () => void }) {
  const [queue, setQueue] = useState<Entry[]>([]);
  const [over, setOver] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const id = useId();
  const running = useRef(Promise.resolve());

  const patch = (key: number, change: Partial<Entry>) => setQueue((q) => q.map((e) => (e.key === key ? { ...e, ...change } : e)));

  const add = (files: File[]) => {
    if (reason || !files.length) return;
    const entries = files.map((f) => ({ key: nextKey++, name: f.name, share: 0, state: 'waiting' as const }));
    setQueue((q) => [...q.filter((e) => e.state === 'sending' || e.state === 'waiting'), ...entries]);
    const target = folder;
    files.forEach((file, i) => {
      const key = entries[i]!.key;
      running.current = running.current.then(async () => {
        patch(key, { state: 'sending' });
        try {
          await filesApi.upload(target, file, (share) => patch(key, { share }));
          patch(key, { state: 'done', share: 1 });
          onUploaded();
        } catch (e) {
          patch(key, { state: 'failed', error: fileErrorText(e) });
        }
      });
    });
    if (input.current) input.current.value = '';
  };

  const busy = queue.some((e) => e.state === 'sending' || e.state === 'waiting');
  return (
    <div class="upload-box">
      <div
        class={`drop-zone${over && !reason ? ' drop-over' : ''}${reason ? ' drop-off' : ''}`}
        data-testid="drop-zone"
        onDragOver={(e) => {
          e.preventDefault();
          if (e.dataTransfer) e.dataTransfer.dropEffect = reason ? 'none' : 'copy';
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setOver(false);
          add(Array.from(e.dataTransfer?.files ?? []));
        }}
      >
        <Icon name="download" />
        <div class="drop-text">
          <input
            ref={input}
            id={id}
            type="file"
            multiple
            class="sr-only"
            disabled={!!reason}
            aria-describedby={reason ? id + '-reason' : id + '-hint'}
            onChange={(e) => add(Array.from((e.currentTarget as HTMLInputElement).files ?? []))}
          />
          <label for={id} class={`btn btn-primary btn-small${reason ? ' is-disabled' : ''}`}>
            {t('gallery.upload.choose')}
          </label>
          <span class="muted" id={id + '-hint'}>
            {t('gallery.upload.hint', { max: bytes(maxFileBytes) })}
          </span>
          {reason && (
            <span class="reason" id={id + '-reason'}>
              {reason}
            </span>
          )}
        </div>
      </div>
      {queue.length > 0 && (
        <ul class="upload-queue" aria-label={t('gallery.upload.queue')} aria-busy={busy ? 'true' : undefined}>
          {queue.map((e) => (
            <li key={e.key} class={`upload-entry upload-${e.state}`}>
              <label>
                <span class="upload-name">{e.name}</span>
                <span class="upload-state">
                  {e.state === 'failed'
                    ? t('gallery.upload.failed')
                    : e.state === 'done'
                      ? t('gallery.upload.done')
                      : e.state === 'waiting'
                        ? t('gallery.upload.waiting')
                        : t('gallery.upload.percent', { percent: Math.round(e.share * 100) })}
                </span>
                <progress max={1} value={e.state === 'failed' ? 0 : e.share} />
              </label>
              {e.error && (
                <div class="field-error" role="alert">
                  {e.error}
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
