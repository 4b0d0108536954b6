// The review part of the package page: the approval chain stage by stage (rule, reviewers, who may
// approve now, who is kept out as an author, deputies, approvals, deadline, state of the stage),
// who the package waits for, and the review actions with their dialogs. Buttons the server would
// refuse are shown disabled with the reason.
import { useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { status } from '../../state';
import { Icon } from '../../ui/icons';
import { Alert, Badge, Button, Confirm, Dialog, Field, FormAlert, Section, type FormError } from '../../ui/ui';
import type { PackageView } from '../package/api';
import { reviewApi, type StageEval } from './api';
import { actionReason, ruleText, type ReviewAction } from './texts';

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
    <li class={`stage${s.current ? ' stage-current' : ''}`} data-stage={s.index}>
      <div class="stage-head">
        <strong>{t('review.stageTitle', { index: s.index + 1, count, name: s.name })}</strong>
        <StageState s={s} />
        {s.overdue && (
          <Badge kind="danger">
            <Icon name="clock" size={14} /> {t('tasks.overdue')}
          </Badge>
        )}
      </div>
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
        {(s.current || s.done) && (
          <>
            <dt>{t('review.progress')}</dt>
            <dd>{s.unsatisfiable ? t('review.noneCanApprove') : t('review.have', { have: s.have, needed: s.needed })}</dd>
          </>
        )}
        {s.due_at ? (
          <>
            <dt>{t('review.due')}</dt>
            <dd>{dateTime(s.due_at)}</dd>
          </>
        ) : null}
      </dl>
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
    </li>
  );
}

function TextArea({ label, name, value, onValue, error, max, hint }: { label: string; name: string; value: string; onValue: (v: string) => void; error: FormError | null; max: number; hint?: string }) {
  const length = [...value.trim()].length;
  return (
    <Field label={label} name={name} error={error} hint={`${hint ? hint + ' ' : ''}${t('review.count', { count: length, max })}`}>
      {(id, describedBy, invalid) => (
        <textarea
          id={id}
          name={name}
          rows={4}
          value={value}
          aria-invalid={invalid ? 'true' : undefined}
          aria-describedby={describedBy}
          onInput={(e) => onValue((e.currentTarget as HTMLTextAreaElement).value)}
        />
      )}
    </Field>
  );
}

// A dialog with an optional or required text (approve, reject, override), checked here before it
// is sent and refused beside the field by the server.
function TextDialog({
  title,
  intro,
  label,
  name,
  max,
  required,
  confirm,
  danger,
  onSend,
  onClose,
}: {
  title: string;
  intro?: preact.ComponentChildren;
  label: string;
  name: string;
  max: number;
  required: boolean;
  confirm: string;
  danger?: boolean;
  onSend: (text: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const [value, setValue] = useState('');
  const [error, setError] = useState<FormError | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const trimmed = value.trim();
    if (required && !trimmed) return setError({ field: name, text: t('review.textRequired') });
    if ([...trimmed].length > max) return setError({ field: name, text: t('review.textTooLong', { max }) });
    setBusy(true);
    setError(null);
    try {
      await onSend(trimmed);
      onClose();
    } catch (err) {
      const code = err instanceof ApiError ? err.code ?? '' : '';
      const atField = /commentRequired|commentTooLong|overrideReason/.test(code);
      setError({ field: atField ? name : undefined, text: errorText(err) });
      setBusy(false);
    }
  };
  return (
    <Dialog title={title} onClose={onClose}>
      <form class="form" noValidate onSubmit={submit}>
        {intro}
        <FormAlert error={error} />
        <TextArea label={label} name={name} value={value} onValue={setValue} error={error} max={max} hint={required ? t('review.required') : t('review.optional')} />
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind={danger ? 'danger' : 'primary'} type="submit" busy={busy}>
            {confirm}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

// The stages an override passes over: from the current stage in review, all of them from editing.
function skippedBy(view: PackageView) {
  const stages = view.chain.stages as unknown as StageEval[];
  return view.package.state === 'in_review' ? stages.filter((s) => s.index >= view.package.stage) : stages;
}

export function Review({ view, reload }: { view: PackageView; reload: () => Promise<unknown> }) {
  const p = view.package;
  const stages = view.chain.stages as unknown as StageEval[];
  const me = status.value?.user?.id;
  const [open, setOpen] = useState<ReviewAction | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [offerOverride, setOfferOverride] = useState(false);
  const reason = (a: ReviewAction) => actionReason(view, a, me);
  const done = async () => {
    setError(null);
    setOfferOverride(false);
    await reload();
  };

  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await reviewApi.submit(p.id);
      await done();
    } catch (e) {
      setError(errorText(e));
      setOfferOverride(e instanceof ApiError && e.code === 'review.stageUnsatisfiable' && e.params?.can_override === true);
    } finally {
      setBusy(false);
    }
  };

  const current = stages.find((s) => s.current);
  // In editing the package's copy is shown only to resume after a rejection (its first stages done).
  const copyShown = view.chain.snapshot && (p.state !== 'editing' || stages.some((s) => s.done));
  const assets = view.assets.length;
  return (
    <Section
      id="package-review"
      title={t('review.title')}
      description={copyShown ? t('review.snapshot') : t('review.workspaceChain')}
    >
      {error && (
        <div class="review-error">
          <Alert kind="error">{error}</Alert>
          {offerOverride && (
            <Button kind="primary" onClick={() => setOpen('override')}>
              {t('review.override')}
            </Button>
          )}
        </div>
      )}
      {view.unsatisfiable && !error && (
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
      {p.state === 'in_review' && current && (
        <p class="review-now" role="status">
          {t('review.nowIn', { index: current.index + 1, count: stages.length, name: current.name })}{' '}
          {current.unsatisfiable ? '' : t('review.waitingLine', { names: names(waitingFor(current)) || t('review.nobody') })}
        </p>
      )}
      <div class="row review-actions">
        <Button kind="primary" icon="check" busy={busy} disabledReason={reason('submit')} onClick={submit}>
          {t('review.submit')}
        </Button>
        <Button kind="primary" icon="check" disabledReason={reason('approve')} onClick={() => setOpen('approve')}>
          {t('review.approve')}
        </Button>
        <Button icon="x" disabledReason={reason('reject')} onClick={() => setOpen('reject')}>
          {t('review.reject')}
        </Button>
        <Button disabledReason={reason('withdraw')} onClick={() => setOpen('withdraw')}>
          {t('review.withdraw')}
        </Button>
        <Button disabledReason={reason('override')} onClick={() => setOpen('override')}>
          {t('review.override')}
        </Button>
        <Button kind="danger" disabledReason={reason('discard')} onClick={() => setOpen('discard')}>
          {t('review.discard')}
        </Button>
      </div>
      {stages.length ? (
        <ol class="stages">
          {stages.map((s) => (
            <Stage key={s.id || s.index} s={s} count={stages.length} />
          ))}
        </ol>
      ) : (
        <p class="muted">{t('review.noStages')}</p>
      )}
      {open === 'approve' && (
        <TextDialog
          title={t('review.approveTitle', { name: current?.name ?? '' })}
          intro={<p>{t('review.approveIntro')}</p>}
          label={t('review.comment')}
          name="comment"
          max={5000}
          required={false}
          confirm={t('review.approve')}
          onSend={async (c) => {
            await reviewApi.approve(p.id, c, p.content_hash);
            await done();
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {open === 'reject' && (
        <TextDialog
          title={t('review.rejectTitle', { name: current?.name ?? '' })}
          intro={<p>{view.chain.after_reject === 'continue' ? t('review.rejectContinue') : t('review.rejectRestart')}</p>}
          label={t('review.rejectComment')}
          name="comment"
          max={5000}
          required
          danger
          confirm={t('review.reject')}
          onSend={async (c) => {
            await reviewApi.reject(p.id, c);
            await done();
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {open === 'override' && (
        <TextDialog
          title={t('review.overrideTitle')}
          intro={
            <>
              <p>{t('review.overrideIntro')}</p>
              <ul class="skipped-list" aria-label={t('review.skips')}>
                {skippedBy(view).map((s) => (
                  <li key={s.index}>{t('review.stageTitle', { index: s.index + 1, count: stages.length, name: s.name })}</li>
                ))}
              </ul>
            </>
          }
          label={t('review.overrideReason')}
          name="reason"
          max={1000}
          required
          danger
          confirm={t('review.override')}
          onSend={async (r) => {
            await reviewApi.override(p.id, r);
            await done();
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {open === 'withdraw' && (
        <Confirm
          title={t('review.withdrawTitle')}
          text={t('review.withdrawText')}
          danger
          confirm={t('review.withdraw')}
          onConfirm={async () => {
            await reviewApi.withdraw(p.id);
            await done();
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {open === 'discard' && (
        <Confirm
          title={t('review.discardTitle')}
          danger
          text={
            <>
              {t('review.discardText')}
              <ul>
                <li>{t('review.discardItems', { count: p.item_count })}</li>
                <li>{t('review.discardLinks')}</li>
                <li>{t('review.discardFiles', { count: assets })}</li>
              </ul>
            </>
          }
          confirm={t('review.discard')}
          onConfirm={async () => {
            await reviewApi.discard(p.id);
            await done();
          }}
          onClose={() => setOpen(null)}
        />
      )}
    </Section>
  );
}
