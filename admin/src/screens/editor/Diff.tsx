// The comparison with the CMS: whether the object changed in the CMS since it was loaded, and the
// changes from its current state there to the saved draft, in the words of the package page's
// changes (labels, block types and first texts, global blocks and images by name). Opened, it
// comes into view below the document bar with its heading focused.
import { useEffect, useRef } from 'preact/hooks';
import { dateTime, t } from '../../i18n';
import { ChangeList } from '../../ui/changes';
import { Alert, Button, Empty, Loading, useLoad } from '../../ui/ui';
import { changeContext } from '../package/ItemChanges';
import { editorApi, type ItemView, type JsonObject } from './api';

export function DiffView({ view, saved, onClose }: { view: ItemView; saved: JsonObject; onClose: () => void }) {
  const pkg = view.package.id;
  const { data, error, loading, reload } = useLoad(() => editorApi.diff(pkg, view.id), [pkg, view.id, view.rev]);
  const section = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    const el = section.current;
    if (!el) return;
    // The sticky document bar covers the top of the window: the section stops below it.
    const bar = document.querySelector<HTMLElement>('.ed-bar');
    if (bar) el.style.scrollMarginTop = (parseFloat(getComputedStyle(bar).top) || 0) + bar.offsetHeight + 8 + 'px';
    el.scrollIntoView({ block: 'start' });
    heading.current?.focus({ preventScroll: true });
  }, []);
  return (
    <section class="card ed-diff" aria-labelledby="ed-diff-title" ref={section}>
      <div class="card-head">
        <div>
          <h2 id="ed-diff-title" tabIndex={-1} ref={heading}>
            {t('editor.diff.title')}
          </h2>
          <p class="card-desc">{t('editor.diff.hint')}</p>
        </div>
        <div class="card-actions">
          <Button small icon="refresh" onClick={() => void reload()}>
            {t('editor.diff.reload')}
          </Button>
          <Button small kind="ghost" icon="x" aria-label={t('common.close')} onClick={onClose} />
        </div>
      </div>
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data && (
        <>
          {data.live_changed && <Alert kind="warning">{t('editor.diff.liveChanged', { when: dateTime(data.live_updated_at) })}</Alert>}
          {data.changes.length ? (
            <ChangeList changes={data.changes} ctx={changeContext(pkg, view, data.live ?? {}, saved)} label={t('editor.diff.title')} />
          ) : (
            <Empty>{t('editor.diff.none')}</Empty>
          )}
        </>
      )}
    </section>
  );
}
