// The approval chain editor: up to ten stages, each with name, reviewers, rule (one, all or n of
// them), deadline and deputies, added, removed and reordered; what happens after a rejection; and
// every stage read back as a sentence. Stage ids read from the server are always sent back.
import { t } from '../../i18n';
import { Button } from '../../ui/ui';
import { type ChainIn, type Directory, refOf, type StageView } from './api';
import { type Entry, entriesOf, Principals } from './Principals';

export const MAX_STAGES = 10;

export interface StageDraft {
  key: number; // local identity for rendering
  id?: string;
  name: string;
  rule: string;
  n: string;
  deadline_days: string;
  reviewers: Entry[];
  escalate_to: Entry[];
}

export interface ChainDraft {
  after_reject: string;
  stages: StageDraft[];
}

let nextKey = 1;

export function chainDraft(chain: { after_reject: string; stages: StageView[] } | undefined): ChainDraft {
  return {
    after_reject: chain?.after_reject || 'restart',
    stages: (chain?.stages ?? []).map((s) => ({
      key: nextKey++,
      id: s.id,
      name: s.name,
      rule: s.rule,
      n: s.rule === 'n' ? String(s.n) : '2',
      deadline_days: String(s.deadline_days),
      reviewers: entriesOf(s.raw_reviewers, s.reviewers),
      escalate_to: entriesOf(s.raw_escalate_to, s.escalate_to),
    })),
  };
}

const num = (v: string) => (/^\s*-?\d+\s*$/.test(v) ? Number(v) : NaN);

export function chainBody(c: ChainDraft): ChainIn {
  return {
    after_reject: c.after_reject,
    stages: c.stages.map((s) => ({
      ...(s.id ? { id: s.id } : {}),
      name: s.name,
      rule: s.rule,
      n: s.rule === 'n' ? num(s.n) : 0,
      deadline_days: num(s.deadline_days),
      reviewers: s.reviewers.map(refOf),
      escalate_to: s.escalate_to.map(refOf),
    })),
  };
}

// The people the entries name now: users the directory knows and the members of groups, each
// person once. From an installation that does not send the groups' members each entry counts as one.
export function peopleOf(entries: Entry[], dir: Directory): number {
  if (!dir.groups.every((g) => Array.isArray(g.members))) return entries.length;
  const people = new Set<number>();
  for (const e of entries) {
    if (e.user_id) {
      if (dir.users.some((u) => u.id === e.user_id)) people.add(e.user_id);
    } else if (e.group_id) for (const id of dir.groups.find((g) => g.id === e.group_id)?.members ?? []) people.add(id);
  }
  return people.size;
}

// "2 of 5 must approve; after 3 days the deputies may too"; a stage that names nobody says so.
export function stageSentence(s: StageDraft, dir: Directory): string {
  const count = peopleOf(s.reviewers, dir);
  if (!count) return t('chainEditor.sentenceNobody');
  const n = num(s.n);
  let text =
    s.rule === 'all'
      ? t('chainEditor.sentenceAll', { count })
      : s.rule === 'n'
        ? t('chainEditor.sentenceN', { n: Number.isNaN(n) ? '?' : n, count })
        : t('chainEditor.sentenceOne', { count });
  const days = num(s.deadline_days);
  if (days > 0) text += s.escalate_to.length > 0 ? t('chainEditor.sentenceDeputies', { count: days }) : t('chainEditor.sentenceDeadline', { count: days });
  return text;
}

export type StageField = 'name' | 'n' | 'deadline' | 'reviewers';

export interface ChainErrors {
  chain?: string;
  stages: Record<number, string>; // by index
  fields?: Record<number, StageField>; // the input each stage's refusal is about
}

// The stage input a chain refusal is about.
export function stageFieldOf(code: string): StageField | undefined {
  if (code === 'review.stageNameRequired') return 'name';
  if (code === 'review.nInvalid') return 'n';
  if (code === 'review.deadlineInvalid') return 'deadline';
  if (code === 'review.reviewersRequired') return 'reviewers';
  return undefined;
}

// The refusals the browser can find before the server is asked, one per stage: by index, with
// the input it is about.
export function stageMistakes(stages: StageDraft[]): { stages: Record<number, string>; fields: Record<number, StageField> } {
  const out = { stages: {} as Record<number, string>, fields: {} as Record<number, StageField> };
  const put = (i: number, code: string, field: StageField, params: Record<string, unknown>) => {
    if (out.stages[i] !== undefined) return;
    out.stages[i] = t('errors.' + code, params);
    out.fields[i] = field;
  };
  const whole = (v: string, lo: number, hi: number) => /^\d+$/.test(v.trim()) && Number(v) >= lo && Number(v) <= hi;
  stages.forEach((s, i) => {
    const stage = s.name.trim();
    if (!stage) put(i, 'review.stageNameRequired', 'name', { index: i + 1 });
    if (s.rule === 'n' && !whole(String(s.n), 1, 50)) put(i, 'review.nInvalid', 'n', { stage });
    if (s.reviewers.length === 0) put(i, 'review.reviewersRequired', 'reviewers', { stage });
    if (!whole(String(s.deadline_days), 0, 365)) put(i, 'review.deadlineInvalid', 'deadline', { stage });
  });
  return out;
}

function StageEditor({
  s,
  index,
  total,
  dir,
  error,
  field,
  onChange,
  onMove,
  onRemove,
}: {
  s: StageDraft;
  index: number;
  total: number;
  dir: Directory;
  error?: string;
  field?: StageField;
  onChange: (s: StageDraft) => void;
  onMove: (by: number) => void;
  onRemove: () => void;
}) {
  const set = <K extends keyof StageDraft>(k: K, v: StageDraft[K]) => onChange({ ...s, [k]: v });
  const base = `stage-${s.key}`;
  return (
    <li class={`stage${error ? ' stage-invalid' : ''}`} data-stage={index + 1}>
      <div class="stage-head">
        <h4>{t('chainEditor.stageNo', { n: index + 1 })}</h4>
        <div class="row">
          <Button
            small
            kind="ghost"
            icon="chevron"
            class="move-up"
            aria-label={t('chainEditor.moveUp', { n: index + 1 })}
            disabledReason={index === 0 ? t('chainEditor.firstStage') : null}
            onClick={() => onMove(-1)}
          />
          <Button
            small
            kind="ghost"
            icon="chevron"
            class="move-down"
            aria-label={t('chainEditor.moveDown', { n: index + 1 })}
            disabledReason={index === total - 1 ? t('chainEditor.lastStage') : null}
            onClick={() => onMove(1)}
          />
          <Button small kind="ghost" icon="x" aria-label={t('chainEditor.removeStage', { n: index + 1 })} onClick={onRemove} />
        </div>
      </div>
      {error && (
        <div class="field-error stage-error" role="alert">
          {error}
        </div>
      )}
      <div class="form-row">
        <div class="field">
          <label for={base + '-name'}>{t('chainEditor.name')}</label>
          <input
            id={base + '-name'}
            name="stage-name"
            aria-invalid={field === 'name' ? 'true' : undefined}
            value={s.name}
            onInput={(e) => set('name', (e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <div class="field">
          <label for={base + '-rule'}>{t('chainEditor.rule')}</label>
          <select id={base + '-rule'} name="stage-rule" value={s.rule} onChange={(e) => set('rule', (e.currentTarget as HTMLSelectElement).value)}>
            <option value="one">{t('chainEditor.ruleOne')}</option>
            <option value="all">{t('chainEditor.ruleAll')}</option>
            <option value="n">{t('chainEditor.ruleN')}</option>
          </select>
        </div>
        {s.rule === 'n' && (
          <div class="field field-narrow">
            <label for={base + '-n'}>{t('chainEditor.n')}</label>
            <input
              id={base + '-n'}
              name="stage-n"
              aria-invalid={field === 'n' ? 'true' : undefined}
              type="number"
              inputMode="numeric"
              min={1}
              max={50}
              value={s.n}
              onInput={(e) => set('n', (e.currentTarget as HTMLInputElement).value)}
            />
          </div>
        )}
      </div>
      <Principals
        label={t('chainEditor.reviewers')}
        name="reviewers"
        invalid={field === 'reviewers'}
        entries={s.reviewers}
        dir={dir}
        onChange={(v) => set('reviewers', v)}
      />
      <div class="form-row">
        <div class="field field-narrow">
          <label for={base + '-deadline'}>{t('chainEditor.deadline')}</label>
          <input
            id={base + '-deadline'}
            name="stage-deadline"
            aria-invalid={field === 'deadline' ? 'true' : undefined}
            type="number"
            inputMode="numeric"
            min={0}
            max={365}
            value={s.deadline_days}
            aria-describedby={base + '-deadline-hint'}
            onInput={(e) => set('deadline_days', (e.currentTarget as HTMLInputElement).value)}
          />
          <div class="hint" id={base + '-deadline-hint'}>
            {t('chainEditor.deadlineHint')}
          </div>
        </div>
      </div>
      <Principals label={t('chainEditor.deputies')} name="deputies" entries={s.escalate_to} dir={dir} onChange={(v) => set('escalate_to', v)} />
      <p class="stage-sentence" aria-live="polite">
        {stageSentence(s, dir)}
      </p>
    </li>
  );
}

export function ChainEditor({ chain, dir, errors, onChange }: { chain: ChainDraft; dir: Directory; errors: ChainErrors; onChange: (c: ChainDraft) => void }) {
  const stages = chain.stages;
  const put = (i: number, s: StageDraft) => onChange({ ...chain, stages: stages.map((x, j) => (j === i ? s : x)) });
  const move = (i: number, by: number) => {
    const next = [...stages];
    const [s] = next.splice(i, 1);
    next.splice(i + by, 0, s!);
    onChange({ ...chain, stages: next });
  };
  const add = () =>
    onChange({ ...chain, stages: [...stages, { key: nextKey++, name: '', rule: 'one', n: '2', deadline_days: '0', reviewers: [], escalate_to: [] }] });
  return (
    <div class="chain-editor">
      {errors.chain && (
        <div class="field-error" role="alert">
          {errors.chain}
        </div>
      )}
      {stages.length === 0 && <p class="muted">{t('chainEditor.noStages')}</p>}
      <ol class="stages">
        {stages.map((s, i) => (
          <StageEditor
            key={s.key}
            s={s}
            index={i}
            total={stages.length}
            dir={dir}
            error={errors.stages[i]}
            field={errors.fields?.[i]}
            onChange={(x) => put(i, x)}
            onMove={(by) => move(i, by)}
            onRemove={() => onChange({ ...chain, stages: stages.filter((_, j) => j !== i) })}
          />
        ))}
      </ol>
      <div class="row">
        <Button icon="plus" onClick={add} disabledReason={stages.length >= MAX_STAGES ? t('errors.review.tooManyStages', { max: MAX_STAGES }) : null}>
          {t('chainEditor.addStage')}
        </Button>
      </div>
      <fieldset class="after-reject">
        <legend>{t('chainEditor.afterReject')}</legend>
        {(['restart', 'continue'] as const).map((v) => (
          <label class="radio" key={v}>
            <input type="radio" name="after_reject" value={v} checked={chain.after_reject === v} onChange={() => onChange({ ...chain, after_reject: v })} />
            {t('chainEditor.afterReject_' + v)}
          </label>
        ))}
      </fieldset>
    </div>
  );
}
