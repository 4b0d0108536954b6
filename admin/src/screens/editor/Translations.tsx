// Language versions of the item: each with its language and title, whether it can be viewed and
// added to this package; another version side by side, read-only; the open translation job.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { href, navigate } from '../../router';
import { Alert, Badge, Button, Dialog, Empty, Loading, useLoad } from '../../ui/ui';
import { packageApi } from '../package/api';
import { editorApi, type TranslationJob, type Translation, type TranslationView } from './api';
import { shown } from './Conflict';
import { fieldName } from './fields';
import type { EditorStore } from './store';

export function TranslationJobBanner({ job }: { job?: TranslationJob }) {
  if (!job) return null;
  return (
    <Alert kind="info" title={t('editor.translations.job')}>
      {t('editor.translations.jobText', {
        lang: String(job.lang ?? '').toUpperCase(),
        source: String(job.source_lang ?? '').toUpperCase(),
        title: String(job.source_title ?? ''),
      })}
    </Alert>
  );
}

function SideBySide({ view, ed, onClose }: { view: TranslationView; ed: EditorStore; onClose: () => void }) {
  const mine = ed.draft.value;
  const kind = view.kind;
  const get = (o: Record<string, unknown>, name: string) =>
    kind === 'item' && name !== 'published' ? (o.data as Record<string, unknown> | undefined)?.[name] : o[name];
  return (
    <Dialog title={t('editor.translations.viewTitle', { lang: view.lang.toUpperCase(), title: view.title })} onClose={onClose} wide>
      <table class="table ed-side">
        <thead>
          <tr>
            <th scope="col">{t('editor.translations.field')}</th>
            <th scope="col">{t('editor.translations.here')}</th>
            <th scope="col">{view.lang.toUpperCase()}</th>
          </tr>
        </thead>
        <tbody>
          {view.fields.map((f) => (
            <tr key={f.key}>
              <th scope="row">{f.label || fieldName(f.name)}</th>
              <td>{shown(get(mine, f.name) as never)}</td>
              <td>{shown(get(view.data, f.name) as never)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Dialog>
  );
}

export function Translations({ ed }: { ed: EditorStore }) {
  const v = ed.item.value;
  const pkg = v.package.id;
  const { data, error, loading, reload } = useLoad(() => editorApi.translations(pkg, v.id), [pkg, v.id]);
  const [view, setView] = useState<TranslationView | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const open = async (tr: Translation) => {
    setBusy(tr.ref);
    setActionError(null);
    try {
      setView(await editorApi.translation(pkg, v.id, tr.ref));
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const add = async (tr: Translation) => {
    setBusy(tr.ref);
    setActionError(null);
    try {
      const it = await packageApi.addItem(pkg, { kind: tr.kind, op: 'update', id: tr.id, collection: tr.collection_id || undefined });
      await reload();
      navigate(`/packages/${pkg}/items/${it.id}`);
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const list = data?.translations ?? [];
  return (
    <section class="card" aria-labelledby="ed-tr-title" id="ed-translations">
      <div class="card-head">
        <h2 id="ed-tr-title">{t('editor.translations.title')}</h2>
      </div>
      {error && <Alert kind="error">{error}</Alert>}
      {actionError && <Alert kind="error">{actionError}</Alert>}
      {loading && !data ? (
        <Loading />
      ) : list.length ? (
        <ul class="ed-translations">
          {list.map((tr) => (
            <li key={tr.ref} data-lang={tr.lang}>
              <Badge kind={tr.current ? 'accent' : 'neutral'}>{tr.lang.toUpperCase()}</Badge>
              <span>
                {tr.title} <code>{tr.path}</code>
                {tr.current && <span class="muted"> · {t('editor.translations.current')}</span>}
                {!tr.published && <span class="muted"> · {t('editor.translations.unpublished')}</span>}
              </span>
              {!tr.current && (
                <span class="ed-tr-actions">
                  <Button small busy={busy === tr.ref} disabledReason={tr.viewable ? null : t('editor.translations.notViewable')} onClick={() => void open(tr)}>
                    {t('editor.translations.view')}
                  </Button>
                  {tr.item_id ? (
                    <a href={href(`/packages/${pkg}/items/${tr.item_id}`)}>{t('editor.translations.openItem')}</a>
                  ) : (
                    <Button small busy={busy === tr.ref} disabledReason={tr.addable ? null : t('editor.translations.notAddable')} onClick={() => void add(tr)}>
                      {t('editor.translations.add')}
                    </Button>
                  )}
                </span>
              )}
            </li>
          ))}
        </ul>
      ) : (
        <Empty>{t('editor.translations.none')}</Empty>
      )}
      {view && <SideBySide view={view} ed={ed} onClose={() => setView(null)} />}
    </section>
  );
}
