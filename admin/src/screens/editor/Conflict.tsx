// The merge view after a revision conflict: what the other person changed is taken, what was
// changed here is kept, and fields both changed are shown side by side to choose from, with the
// words only one side has highlighted and what each choice drops named; saving sends the result
// with the new revision.
import { Fragment } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { Marked } from '../../ui/changes';
import { apart, DropNote, Formatted, isRichType, richPair, RichValue } from '../../ui/richchanges';
import { wordDiff } from '../../ui/worddiff';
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

const fieldType = (view: ItemView, path: Path) => view.fields.find((f) => f.name === path[path.length - 1])?.type ?? '';

// A value of the merge: rich text formatted, anything else as text.
function Value({ v, rich, quoted }: { v: Json | undefined; rich: boolean; quoted?: boolean }) {
  if (typeof v === 'string' && v.trim() && rich) return <RichValue html={v} />;
  return quoted ? <q>{shown(v)}</q> : <>{shown(v)}</>;
}

// The two values of a field both changed, the words only one side has highlighted.
function useSides(c: Conflict, rich: boolean) {
  return useMemo(() => {
    const [mine, theirs] = [c.mine, c.theirs];
    if (typeof mine !== 'string' || typeof theirs !== 'string') return null;
    const gap = apart(mine, theirs, rich);
    if (rich && mine.trim() && theirs.trim()) {
      const p = richPair(mine, theirs, ['mark', 'mark']);
      return { gap, mine: <Formatted box={p.oldBox} />, theirs: <Formatted box={p.newBox} /> };
    }
    if (rich) return { gap, mine: <Value v={mine} rich />, theirs: <Value v={theirs} rich /> };
    const parts = wordDiff(mine, theirs);
    return {
      gap,
      mine: (
        <q>
          <Marked parts={parts.old} />
        </q>
      ),
      theirs: (
        <q>
          <Marked parts={parts.new} />
        </q>
      ),
    };
  }, [c.mine, c.theirs, rich]);
}

function Both({
  c,
  i,
  by,
  view,
  choice,
  choose,
}: {
  c: Conflict;
  i: number;
  by: string;
  view: ItemView;
  choice: 'mine' | 'theirs';
  choose: (v: 'mine' | 'theirs') => void;
}) {
  const rich = isRichType(fieldType(view, c.path));
  const sides = useSides(c, rich);
  const names = { mine: t('editor.conflict.mine'), theirs: t('editor.conflict.theirs', { by }) };
  return (
    <fieldset class="ed-merge-choice">
      <legend>{c.label}</legend>
      {(['mine', 'theirs'] as const).map((side) => {
        const other = side === 'mine' ? 'theirs' : 'mine';
        const note = `merge-${i}-${side}`;
        return (
          <Fragment key={side}>
            <label>
              <input type="radio" name={`merge-${i}`} checked={choice === side} aria-describedby={sides ? note : undefined} onChange={() => choose(side)} />
              <span>
                {names[side]}: {sides ? sides[side] : <Value v={c[side]} rich={rich} quoted />}
              </span>
            </label>
            {sides && <DropNote runs={side === 'mine' ? sides.gap.onlyB : sides.gap.onlyA} hidden={sides.gap.hidden} side={names[other]} id={note} />}
          </Fragment>
        );
      })}
    </fieldset>
  );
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
                  <strong>{f.label}</strong>: <Value v={getIn(state.merged, f.path)} rich={isRichType(fieldType(v, f.path))} />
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
                  <strong>{f.label}</strong>: <Value v={getIn(state.mine, f.path)} rich={isRichType(fieldType(v, f.path))} />
                </li>
              ))}
            </ul>
          </>
        )}
        {state.conflicts.length > 0 && (
          <>
            <h3>{t('editor.conflict.both')}</h3>
            {state.conflicts.map((c, i) => (
              <Both key={c.path.join('.')} c={c} i={i} by={state.by} view={v} choice={choice[i] ?? 'mine'} choose={(x) => setChoice({ ...choice, [i]: x })} />
            ))}
          </>
        )}
        {!taken.length && !kept.length && !state.conflicts.length && <p>{t('editor.conflict.nothing')}</p>}
      </div>
    </Dialog>
  );
}
