// The review's actions and their dialogs: submit, approve, reject, withdraw, override and
// discard. Each button opens its own dialog (approve and reject ask for a text, withdraw and
// discard for a confirmation) and reloads the package when the server has taken the step.
import { useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { status } from '../../state';
import { Alert, Button, Confirm, Dialog, Field, FormAlert, type FormError, useFormGuard } from '../../ui/ui';
import type { PackageView } from '../package/api';
import { reviewApi, type StageEval } from './api';
import { actionReason, type ReviewAction } from './texts';

function TextArea({
  label,
  name,
  value,
  onValue,
  error,
  max,
  hint,
}: {
  label: string;
  name: string;
  value: string;
  onValue: (v: string) => void;
  error: FormError | null;
  max: number;
  hint?: string;
}) {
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
  useFormGuard(title, value, '');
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
      const code = err instanceof ApiError ? (err.code ?? '') : '';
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
        <TextArea
          label={label}
          name={name}
          value={value}
          onValue={setValue}
          error={error}
          max={max}
          hint={required ? t('review.required') : t('review.optional')}
        />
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

// The package page's state line: where the focus goes after a step of the package (submit, check,
// publish), which it then describes. The button that took the step was disabled while it ran and
// lost the focus.
export const stateLineId = 'package-next-line';

export function focusStateLine() {
  requestAnimationFrame(() => document.getElementById(stateLineId)?.focus());
}

// The stages an override passes over: from the current stage in review, all of them from editing.
function skippedBy(view: PackageView) {
  const stages = view.chain.stages as unknown as StageEval[];
  return view.package.state === 'in_review' ? stages.filter((s) => s.index >= view.package.stage) : stages;
}

const labels: Record<ReviewAction, string> = {
  submit: 'review.submit',
  approve: 'review.approve',
  reject: 'review.reject',
  withdraw: 'review.withdraw',
  override: 'review.override',
  discard: 'review.discard',
};
const icons: Partial<Record<ReviewAction, 'check' | 'x'>> = { submit: 'check', approve: 'check', reject: 'x' };

// One review action as a button: shown enabled, or disabled with its one reason; submit shows the
// server's refusal beside it and offers the override where the chain cannot be completed.
export function ActionButton({
  view,
  reload,
  action,
  primary,
  quiet,
}: {
  view: PackageView;
  reload: () => Promise<unknown>;
  action: ReviewAction;
  primary?: boolean;
  quiet?: boolean;
}) {
  const p = view.package;
  const stages = view.chain.stages as unknown as StageEval[];
  const current = stages.find((s) => s.current);
  const assets = view.assets.length;
  const [open, setOpen] = useState<ReviewAction | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [offerOverride, setOfferOverride] = useState(false);
  const reason = actionReason(view, action, status.value?.user?.id);
  const done = async () => {
    setError(null);
    setOfferOverride(false);
    await reload();
  };
  const close = () => setOpen(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await reviewApi.submit(p.id);
      await done();
      focusStateLine();
    } catch (e) {
      setError(errorText(e));
      setOfferOverride(e instanceof ApiError && e.code === 'review.stageUnsatisfiable' && e.params?.can_override === true);
      // Back to the button, with its refusal beside it.
      requestAnimationFrame(() => document.querySelector<HTMLElement>('[data-action="submit"]')?.focus());
    } finally {
      setBusy(false);
    }
  };
  const kind = primary ? 'primary' : quiet ? 'ghost' : action === 'discard' ? 'danger' : 'secondary';
  return (
    <>
      <Button
        kind={kind}
        icon={icons[action]}
        busy={busy}
        disabledReason={reason}
        data-action={action}
        onClick={() => (action === 'submit' ? void submit() : setOpen(action))}
      >
        {t(labels[action])}
      </Button>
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
          onClose={close}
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
          onClose={close}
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
          onClose={close}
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
          onClose={close}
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
                {p.state === 'ready' && p.scheduled_at ? (
                  <li>{t('review.discardSchedule', { time: dateTime(p.scheduled_at), name: p.scheduled_by ?? '' })}</li>
                ) : null}
              </ul>
            </>
          }
          confirm={t('review.discard')}
          onConfirm={async () => {
            await reviewApi.discard(p.id);
            await done();
          }}
          onClose={close}
        />
      )}
    </>
  );
}

// Approve and reject below the changes, for those who may review the current stage.
export function ReviewFoot({ view, reload }: { view: PackageView; reload: () => Promise<unknown> }) {
  if (view.package.state !== 'in_review' || !view.can.approve) return null;
  return (
    <div class="row review-foot" aria-label={t('review.footLabel')} role="group">
      <ActionButton view={view} reload={reload} action="approve" primary />
      <ActionButton view={view} reload={reload} action="reject" />
    </div>
  );
}
