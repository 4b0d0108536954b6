// The comparison with the CMS: whether the object changed in the CMS since it was loaded, and the
// changes from its current state there to the draft, block lists summarised (added, removed,
// changed parameters, moved).
import { dateTime, t } from '../../i18n';
import { Alert, Button, Empty, Loading, useLoad } from '../../ui/ui';
import { editorApi, type Change, type TreeChange } from './api';
import { shown } from './Conflict';
import { fieldName } from './fields';

function where(c: TreeChange): string {
  if (c.op === 'moved') {
    const from = c.parent ? `${c.parent}/${c.slot}` : t('editor.diff.top');
    const to = c.to_parent ? `${c.to_parent}/${c.to_slot}` : t('editor.diff.top');
    return t('editor.diff.fromTo', { from, to });
  }
  return c.parent ? t('editor.diff.inSlot', { parent: c.parent, slot: c.slot ?? '' }) : '';
}

function TreeRow({ c }: { c: TreeChange }) {
  const type = c.type === 'global' ? t('editor.diff.globalRef', { id: c.global ?? 0 }) : c.type || t('editor.blocks.unknown');
  return (
    <li data-op={c.op}>
      <strong>{t('editor.diff.ops.' + c.op)}</strong> {type} <code>{c.id}</code> {where(c)}
      {c.params?.length ? (
        <ul class="compact">
          {c.params.map((p) => (
            <li key={p.name} data-param={p.name}>
              <code>{p.name}</code>: {shown(p.from)} → {shown(p.to)}
            </li>
          ))}
        </ul>
      ) : null}
    </li>
  );
}

function ChangeRow({ c }: { c: Change }) {
  const name = c.label || fieldName(c.field);
  if (c.blocks) {
    const b = c.blocks;
    return (
      <li data-field={c.field}>
        <strong>{name}</strong>: {t('editor.diff.blocks', { from: b.from, to: b.to })}
        {b.changes?.length ? (
          <ul class="compact">
            {b.changes.map((tc, i) => (
              <TreeRow key={i} c={tc} />
            ))}
          </ul>
        ) : null}
        {b.more ? <p class="muted">{t('editor.diff.more', { count: b.more })}</p> : null}
      </li>
    );
  }
  return (
    <li data-field={c.field}>
      <strong>{name}</strong>: <del>{shown(c.from)}</del> → <ins>{shown(c.to)}</ins>
    </li>
  );
}

export function DiffView({ packageId, itemId, rev, onClose }: { packageId: number; itemId: number; rev: number; onClose: () => void }) {
  const { data, error, loading, reload } = useLoad(() => editorApi.diff(packageId, itemId), [packageId, itemId, rev]);
  return (
    <section class="card ed-diff" aria-labelledby="ed-diff-title">
      <div class="card-head">
        <div>
          <h2 id="ed-diff-title">{t('editor.diff.title')}</h2>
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
            <ul class="ed-changes">
              {data.changes.map((c) => (
                <ChangeRow key={c.field} c={c} />
              ))}
            </ul>
          ) : (
            <Empty>{t('editor.diff.none')}</Empty>
          )}
        </>
      )}
    </section>
  );
}
