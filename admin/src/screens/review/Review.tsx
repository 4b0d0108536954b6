// The approval chain on the package page as a compact stepper: each stage with its state, its
// progress, whom it waits for and its due date in one line; the rule, reviewers, who may approve,
// who is kept out as an author, deputies and the approvals given open below it. The actions of
// the review sit in the next step at the top of the page (actions.tsx).
import { ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { Icon } from '../../ui/icons';
import { Alert, Badge, Section } from '../../ui/ui';
import type { PackageView } from '../package/api';
import type { StageEval } from './api';
import { ruleText } from './texts';

const names = (list: { name: string; id: number }[]) => list.map((u) => u.name || '#' + u.id).join(', ');
const principals = (list: { label: string }[]) => list.map((p) => p.label).join(', ');

// The people the current stage still waits for: eligible, without an approval counted now.
export function waitingFor(s: StageEval) {
  const approved = new Set(s.approvals.map((a) => a.user_id));
  return s.eligible.filter((u) => !approved.has(u.id));
}

function StageState({ s }: { s: StageEval }) {
  if (s.skipped) return <Badge kind="warning">{t('review.stageState.skipped')}</Badge>;
  if (s.done)
    return (
      <Badge kind="success">
        <Icon name="check" size={14} /> {t('review.stageState.done')}
      </Badge>
    );
  if (s.unsatisfiable)
    return (
      <Badge kind="danger">
        <Icon name="alert" size={14} /> {t('review.stageState.impossible')}
      </Badge>
    );
  if (s.current) return <Badge kind="accent">{t('review.stageState.current')}</Badge>;
  return <Badge>{t('review.stageState.pending')}</Badge>;
}

function Stage({ s, count }: { s: StageEval; count: number }) {
  const waiting = s.current ? waitingFor(s) : [];
  return (
    <li class={`stage${s.current ? ' stage-current' : ''}${s.done ? ' stage-done' : ''}`} data-stage={s.index}>
      <div class="stage-head">
        <span class="stage-dot" aria-hidden="true">
          {s.done ? <Icon name="check" size={14} /> : s.index + 1}
        </span>
        <strong>{t('review.stageTitle', { index: s.index + 1, count, name: s.name })}</strong>
        <StageState s={s} />
        {s.overdue && (
          <Badge kind="danger">
            <Icon name="clock" size={14} /> {t('tasks.overdue')}
          </Badge>
        )}
      </div>
      <p class="stage-line muted">
        {(s.current || s.done) && !s.unsatisfiable ? t('review.have', { have: s.have, needed: s.needed }) : ruleText(s)}
        {s.due_at ? ' · ' + t('review.dueLine', { when: dateTime(s.due_at) }) : ''}
      </p>
      {s.current && !s.unsatisfiable && (
        <p class="stage-waiting">
          <strong>{t('review.waitingFor')}</strong> {waiting.length ? names(waiting) : t('review.nobody')}
        </p>
      )}
      {s.approvals.length > 0 && (
        <ul class="approvals" aria-label={t('review.approvals')}>
          {s.approvals.map((a) => (
            <li key={a.user_id + ':' + a.at}>
              <Icon name="check" size={14} /> {t('review.approvedBy', { name: a.username, when: dateTime(a.at) })}
              {a.comment && <div class="muted">“{a.comment}”</div>}
            </li>
          ))}
        </ul>
      )}
      <details class="stage-more">
        <summary>{t('review.stageDetails')}</summary>
        <p class="muted">{ruleText(s)}</p>
        <dl class="meta">
          <dt>{t('review.reviewers')}</dt>
          <dd>{s.reviewers.length ? principals(s.reviewers) : t('review.nobody')}</dd>
          {s.escalate_to.length > 0 && (
            <>
              <dt>{t('review.escalateTo')}</dt>
              <dd>{t('review.escalateLine', { names: principals(s.escalate_to), days: s.deadline_days })}</dd>
            </>
          )}
          <dt>{t('review.eligible')}</dt>
          <dd>{s.eligible.length ? names(s.eligible) : t('review.nobody')}</dd>
          {s.excluded.length > 0 && (
            <>
              <dt>{t('review.excluded')}</dt>
              <dd>{t('review.excludedLine', { names: names(s.excluded) })}</dd>
            </>
          )}
          {s.deputies.length > 0 && (
            <>
              <dt>{t('review.deputies')}</dt>
              <dd>{names(s.deputies)}</dd>
            </>
          )}
          {s.unsatisfiable && (
            <>
              <dt>{t('review.progress')}</dt>
              <dd>{t('review.noneCanApprove')}</dd>
            </>
          )}
        </dl>
      </details>
    </li>
  );
}

export function Review({ view }: { view: PackageView }) {
  const p = view.package;
  const stages = view.chain.stages as unknown as StageEval[];
  // In editing the package's copy is shown only to resume after a rejection (its first stages done).
  const copyShown = view.chain.snapshot && (p.state !== 'editing' || stages.some((s) => s.done));
  return (
    <Section id="package-review" title={t('review.title')} description={copyShown ? t('review.snapshot') : t('review.workspaceChain')}>
      {view.unsatisfiable && (
        <Alert kind="warning">
          {errorText(new ApiError(409, view.unsatisfiable.code, view.unsatisfiable.params, ''))}
          {view.can.override ? ' ' + t('review.overrideOffer') : ''}
        </Alert>
      )}
      {p.chain_override && (
        <Alert kind="info" title={t('review.overridden', { name: p.chain_override.by, when: dateTime(p.chain_override.at) })}>
          “{p.chain_override.reason}”
        </Alert>
      )}
      {stages.length ? (
        <ol class="stages">
          {stages.map((s) => (
            <Stage key={s.id || s.index} s={s} count={stages.length} />
          ))}
        </ol>
      ) : (
        <p class="muted">{t('review.noStages')}</p>
      )}
    </Section>
  );
}
