// The merge view after a revision conflict: what the other person changed is taken, what was
// changed here is kept, and fields both changed are shown side by side to choose from; saving
// sends the result with the new revision.
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { isRichType, RichValue } from '../../ui/richchanges';
import { Button, Dialog } from '../../ui/ui';
import type { ItemView, Json, JsonObject } from './api';
import { fieldPaths, type Conflict } from './merge';
import { getIn, sameJSON, setIn, type Path } from './store';

export interface MergeState {
  theirs: ItemView;
  mine: JsonObject;
  merged: JsonObject;
  conflicts: Conflict[];
  by: string;
}

export function shown(v: Json | undefined): string {
  if (v === undefined || v === null || v === '') return '—';
  if (typeof v === 'string') return v;
  if (Array.isArray(v) && v.every((b) => b && typeof b === 'object')) return t('editor.diff.blockCount', { count: v.length });
  return JSON.stringify(v);
}

// A value of the merge: rich text formatted as the editor shows it, anything else as text.
function Value({ v, path, view, quoted }: { v: Json | undefined; path: Path; view: ItemView; quoted?: boolean }) {
  const type = view.fields.find((f) => f.name === path[path.length - 1])?.type ?? '';
  if (typeof v === 'string' && v.trim() && isRichType(type)) return <RichValue html={v} />;
  return quoted ? <q>{shown(v)}</q> : <>{shown(v)}</>;
}

export function ConflictView({
  state,
  busy,
  onCancel,
  onSave,
}: {
  state: MergeState;
  busy: boolean;
  onCancel: () => void;
  onSave: (merged: JsonObject) => Promise<void>;
}) {
  const [choice, setChoice] = useState<Record<number, 'mine' | 'theirs'>>({});
  const v = state.theirs;
  // What was taken from the other person: fields that differ between the merged draft and mine.
  const taken = fieldPaths(v.kind, v.fields, state.mine, v.draft).filter(
    ({ path }) =>
      !state.conflicts.some((c) => JSON.stringify(c.path) === JSON.stringify(path)) && !sameJSON(getIn(state.merged, path), getIn(state.mine, path)),
  );
  const kept = fieldPaths(v.kind, v.fields, state.mine, v.draft).filter(
    ({ path }) =>
      !state.conflicts.some((c) => JSON.stringify(c.path) === JSON.stringify(path)) &&
      !sameJSON(getIn(state.mine, path), getIn(v.draft, path)) &&
      sameJSON(getIn(state.merged, path), getIn(state.mine, path)),
  );
  const result = () => {
    let m = state.merged;
    state.conflicts.forEach((c, i) => {
      if ((choice[i] ?? 'mine') === 'theirs') m = setIn(m, c.path, c.theirs) as JsonObject;
    });
    return m;
  };
  return (
    <Dialog
      title={t('editor.conflict.title')}
      onClose={onCancel}
      wide
      footer={
        <>
          <Button onClick={onCancel}>{t('common.cancel')}</Button>
          <Button kind="primary" busy={busy} onClick={() => void onSave(result())}>
            {t('editor.conflict.save')}
          </Button>
        </>
      }
    >
      <div class="ed-merge">
        <p>{t('editor.conflict.intro', { by: state.by, rev: v.rev })}</p>
        {taken.length > 0 && (
          <>
            <h3>{t('editor.conflict.taken')}</h3>
            <ul class="compact" data-merge="taken">
              {taken.map((f) => (
                <li key={f.path.join('.')}>
                  <strong>{f.label}</strong>: <Value v={getIn(state.merged, f.path)} path={f.path} view={v} />
                </li>
              ))}
            </ul>
          </>
        )}
        {kept.length > 0 && (
          <>
            <h3>{t('editor.conflict.kept')}</h3>
            <ul class="compact" data-merge="kept">
              {kept.map((f) => (
                <li key={f.path.join('.')}>
                  <strong>{f.label}</strong>: <Value v={getIn(state.mine, f.path)} path={f.path} view={v} />
                </li>
              ))}
            </ul>
          </>
        )}
        {state.conflicts.length > 0 && (
          <>
            <h3>{t('editor.conflict.both')}</h3>
            {state.conflicts.map((c, i) => (
              <fieldset key={c.path.join('.')} class="ed-merge-choice">
                <legend>{c.label}</legend>
                <label>
                  <input type="radio" name={`merge-${i}`} checked={(choice[i] ?? 'mine') === 'mine'} onChange={() => setChoice({ ...choice, [i]: 'mine' })} />
                  <span>
                    {t('editor.conflict.mine')}: <Value v={c.mine} path={c.path} view={v} quoted />
                  </span>
                </label>
                <label>
                  <input type="radio" name={`merge-${i}`} checked={choice[i] === 'theirs'} onChange={() => setChoice({ ...choice, [i]: 'theirs' })} />
                  <span>
                    {t('editor.conflict.theirs', { by: state.by })}: <Value v={c.theirs} path={c.path} view={v} quoted />
                  </span>
                </label>
              </fieldset>
            ))}
          </>
        )}
        {!taken.length && !kept.length && !state.conflicts.length && <p>{t('editor.conflict.nothing')}</p>}
      </div>
    </Dialog>
  );
}
