// The schedule of a ready package: the planned time and its person with the cancel button, the
// form that plans a publish (date and time in the browser's time zone, one minute to 366 days
// ahead), and why the last planned publish did not run.
import { useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { Icon } from '../../ui/icons';
import { Alert, Button, Field, type FormError, useFormGuard } from '../../ui/ui';
import type { PackageView } from '../package/api';
import { viewingReason } from '../work/common';
import type { CheckResult } from './api';
import { reviewApi } from './api';
import { scheduleEndText } from './texts';

const zone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
const pad = (n: number) => String(n).padStart(2, '0');
// A moment as the value of a datetime-local field, in the browser's time zone.
export const localValue = (unix: number) => {
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

// The refusal of a time out of range names its bounds as dates.
export function scheduleError(e: unknown): FormError {
  if (e instanceof ApiError && e.code === 'schedule.timeInvalid') {
    const p = e.params ?? {};
    return { field: 'at', text: t('errors.schedule.timeInvalid', { min: dateTime(Number(p.min)), max: dateTime(Number(p.max)) }) };
  }
  return { text: errorText(e) };
}

// The latest "schedule_failed" entry when nothing was planned or published after it.
function lastFailure(view: PackageView) {
  for (let i = view.events.length - 1; i >= 0; i--) {
    const e = view.events[i];
    if (e.type === 'schedule_failed') return e;
    if (['scheduled', 'schedule_cancelled', 'publish_started', 'published'].includes(e.type)) return null;
  }
  return null;
}

export function Schedule({ view, check, reload }: { view: PackageView; check: CheckResult | null; reload: () => Promise<unknown> }) {
  const p = view.package;
  const [at, setAt] = useState('');
  useFormGuard(t('schedule.title'), at, '');
  const [error, setError] = useState<FormError | null>(null);
  const [busy, setBusy] = useState(false);
  const failed = lastFailure(view);
  const now = Math.floor(Date.now() / 1000);

  const viewing = viewingReason();
  const reason =
    viewing ??
    (!view.can.schedule
      ? p.state !== 'ready'
        ? t('review.reasons.state', { state: t('package.states.' + p.state) })
        : view.workspace.archived || view.workspace.frozen
          ? t(view.workspace.archived ? 'package.reasons.archived' : 'package.reasons.frozen')
          : t('publishing.reasons.denied')
      : !check
        ? t('publishing.reasons.checkFirst')
        : check.content_hash !== p.content_hash
          ? t('publishing.reasons.checkAgain')
          : check.status === 'blocked'
            ? t('publishing.reasons.blocked')
            : !at
              ? t('schedule.reasons.noTime')
              : null);
  const cancelReason =
    viewing ??
    (view.can.unschedule
      ? null
      : view.workspace.archived || view.workspace.frozen
        ? t(view.workspace.archived ? 'package.reasons.archived' : 'package.reasons.frozen')
        : t('schedule.reasons.notYours'));

  const send = async (e: Event) => {
    e.preventDefault();
    if (!check || reason) return;
    const when = Math.floor(new Date(at).getTime() / 1000);
    if (!Number.isFinite(when)) return setError({ field: 'at', text: t('schedule.invalid') });
    setBusy(true);
    setError(null);
    try {
      await reviewApi.schedule(p.id, when, check.content_hash);
      setAt('');
      await reload();
    } catch (err) {
      setError(scheduleError(err));
    } finally {
      setBusy(false);
    }
  };
  const cancel = async () => {
    setBusy(true);
    setError(null);
    try {
      await reviewApi.unschedule(p.id);
      await reload();
    } catch (err) {
      setError({ text: errorText(err) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="schedule" id="package-schedule">
      <h3>{t('schedule.title')}</h3>
      {failed && !p.scheduled_at && (
        <Alert kind="error" title={t('schedule.failed', { when: dateTime(Number(failed.details?.at ?? failed.at)) })}>
          {scheduleEndText(failed.details ?? {})}
        </Alert>
      )}
      {error && !error.field && <Alert kind="error">{error.text}</Alert>}
      {p.scheduled_at ? (
        <div class="row schedule-now">
          <span role="status">
            <Icon name="clock" size={16} /> {t('tasks.scheduled', { when: dateTime(p.scheduled_at), by: p.scheduled_by ?? '' })}
          </span>
          <Button busy={busy} disabledReason={cancelReason} onClick={cancel}>
            {t('schedule.cancel')}
          </Button>
        </div>
      ) : null}
      <form class="form schedule-form" noValidate onSubmit={send}>
        <Field label={t('schedule.at', { zone: zone() })} name="at" error={error} hint={t('schedule.hint')}>
          {(id, describedBy, invalid) => (
            <input
              id={id}
              name="at"
              type="datetime-local"
              value={at}
              min={localValue(now + 60)}
              max={localValue(now + 366 * 86400)}
              aria-invalid={invalid ? 'true' : undefined}
              aria-describedby={describedBy}
              onInput={(e) => setAt((e.currentTarget as HTMLInputElement).value)}
            />
          )}
        </Field>
        <div class="row">
          <Button type="submit" icon="clock" busy={busy} disabledReason={reason}>
            {p.scheduled_at ? t('schedule.change') : t('schedule.set')}
          </Button>
        </div>
      </form>
    </div>
  );
}
