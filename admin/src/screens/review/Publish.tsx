// Check and publish on the package page: the pre-publish check with every problem as a sentence,
// the conflicts of each object, the publish of the whole package in one batch with its outcome,
// and the schedule. The publish and the schedule send the content hash of the check the user saw,
// so nobody publishes content he has not seen. A publish whose answer does not arrive is not sent
// again: the page re-reads the package every 5 s until it leaves "publishing".
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { Icon } from '../../ui/icons';
import { Alert, Badge, Button, Section } from '../../ui/ui';
import { kindText, opText } from '../package/Items';
import type { PackageView } from '../package/api';
import { viewingReason } from '../work/common';
import type { PublishError } from '../work/api';
import { focusStateLine } from './actions';
import { reviewApi, type CheckItem, type CheckResult, type Problem } from './api';
import { ConflictDialog } from './Conflicts';
import { Schedule } from './Schedule';
import { problemText, severityIcon } from './texts';

// The package whose conflict was just resolved: it went back to editing, so the next step says
// so in place of the publish panel that disappears with the state.
export const resolvedIn = signal(0);

const severityKind = (s: string) => (s === 'blocker' ? 'danger' : s === 'warning' ? 'warning' : 'neutral');

function Problems({ list, label }: { list: Problem[]; label: string }) {
  if (!list.length) return null;
  return (
    <ul class="problems" aria-label={label}>
      {list.map((p, i) => (
        <li key={i} class={`problem problem-${p.severity}`} data-code={p.code}>
          <Badge kind={severityKind(p.severity)}>
            <Icon name={severityIcon(p.severity)} size={14} /> {t('publishing.severity.' + p.severity)}
          </Badge>
          <span>{problemText(p)}</span>
        </li>
      ))}
    </ul>
  );
}

const statusKind = (s: string) => (s === 'blocked' ? 'danger' : s === 'warnings' ? 'warning' : 'success');

export function fieldList(it: CheckItem, paths: string[]) {
  return paths.map((p) => it.labels?.[p] || p.replace(/^data\./, '')).join(', ');
}

function CheckedItem({ it, onResolve, resolveReason }: { it: CheckItem; onResolve: () => void; resolveReason: string | null }) {
  return (
    <li class="check-item" data-item={it.id}>
      <div class="check-item-head">
        <strong>{it.label || t('package.items.untitled')}</strong>
        <span class="muted">
          {kindText(it.kind)}
          {it.collection ? ` · ${it.collection}` : ''} · {opText(it.op)}
        </span>
        <Badge>{t('publishing.action.' + it.action)}</Badge>
      </div>
      <dl class="meta">
        {it.fields.length > 0 && (
          <>
            <dt>{t('publishing.fieldsWritten')}</dt>
            <dd>{fieldList(it, it.fields)}</dd>
          </>
        )}
        {it.live_fields?.length ? (
          <>
            <dt>{t('publishing.fieldsTaken')}</dt>
            <dd>{fieldList(it, it.live_fields)}</dd>
          </>
        ) : null}
        {it.live_changed && it.live_updated_at ? (
          <>
            <dt>{t('publishing.liveChanged')}</dt>
            <dd>{it.live_by ? t('publishing.liveChangedBy', { when: dateTime(it.live_updated_at), by: it.live_by }) : dateTime(it.live_updated_at)}</dd>
          </>
        ) : null}
        {it.layout && (
          <>
            <dt>{t('publishing.layout')}</dt>
            <dd>{it.layout}</dd>
          </>
        )}
      </dl>
      <Problems list={it.problems} label={t('publishing.itemProblems', { label: it.label })} />
      {it.conflicts.length > 0 && (
        <Button kind="primary" small disabledReason={resolveReason} onClick={onResolve}>
          {t('publishing.resolve', { count: it.conflicts.length })}
        </Button>
      )}
    </li>
  );
}

// The sentence beside the check's status follows its outcome: blocked, ready (with or without
// warnings) for someone who may publish, or not the caller's to publish.
export function checkSentence(check: CheckResult): string {
  if (check.status === 'blocked') return t('publishing.outcomeLine.blocked');
  if (!check.can_publish) return t('publishing.mayNotPublish');
  return check.status === 'warnings' ? t('publishing.outcomeLine.warnings') : t('publishing.outcomeLine.ready');
}

function Check({ view, check, reload, onResolved }: { view: PackageView; check: CheckResult; reload: () => Promise<unknown>; onResolved: () => void }) {
  const [resolving, setResolving] = useState<CheckItem | null>(null);
  const counts = Object.entries(check.counts);
  const resolveReason = viewingReason() ?? (view.can.resolve ? null : t('publishing.noResolve'));
  return (
    <div class="check-result" aria-live="polite">
      <p class="check-status">
        <Badge kind={statusKind(check.status)}>
          <Icon name={check.status === 'blocked' ? 'x' : check.status === 'warnings' ? 'alert' : 'check'} size={14} /> {t('publishing.status.' + check.status)}
        </Badge>{' '}
        {checkSentence(check)}
      </p>
      {check.pending && <Alert kind="warning">{t('publishing.pending')}</Alert>}
      {counts.length > 0 && <p class="muted">{counts.map(([a, n]) => t('publishing.count', { count: n, action: t('publishing.action.' + a) })).join(' · ')}</p>}
      <Problems list={check.problems} label={t('publishing.packageProblems')} />
      {check.items.length > 0 && (
        <ul class="check-items">
          {check.items.map((it) => (
            <CheckedItem key={it.id} it={it} resolveReason={resolveReason} onResolve={() => setResolving(it)} />
          ))}
        </ul>
      )}
      {check.files.length > 0 && (
        <p>
          <strong>{t('publishing.files')}</strong> {check.files.map((f) => f.name).join(', ')}
        </p>
      )}
      {resolving && (
        <ConflictDialog
          view={view}
          item={resolving}
          onDone={async () => {
            await reload();
            onResolved();
          }}
          onClose={() => setResolving(null)}
        />
      )}
    </div>
  );
}

// The cause of a failed publish as a sentence.
export function causeText(e: PublishError) {
  const cause = typeof e.params?.cause === 'string' ? e.params.cause : '';
  return cause ? errorText(new ApiError(0, cause, e.params, e.message)) : errorText(Object.assign(new Error(e.message), { code: e.code }));
}

// What the last publish left: read from the package, so the page shows the recorded outcome
// whether its own request answered or not.
function Outcome({ view, onRetry, retryReason, busy }: { view: PackageView; onRetry: () => void; retryReason: string | null; busy: boolean }) {
  const p = view.package;
  const err = view.publish.error as PublishError | null;
  if (p.state === 'publishing')
    return (
      <div class="outcome outcome-publishing" role="status">
        <span class="spinner" aria-hidden="true" /> {t('publishing.outcome.publishing')}
      </div>
    );
  if (!err) return null;
  if (p.state === 'ready' && err.code === 'publish.conflict')
    return (
      <div class="outcome outcome-conflict">
        <Alert kind="warning" title={t('publishing.outcome.conflict', { count: Number(err.params?.count ?? 0) })}>
          {t('publishing.outcome.conflictText')}
        </Alert>
      </div>
    );
  if (p.state !== 'publish_failed') return null;
  // The title and cause stand in the next step above; here what it means and the retry.
  return (
    <div class={`outcome outcome-${err.uncertain ? 'uncertain' : 'failed'}`}>
      <p>
        {t('publishing.outcome.when', { when: dateTime(err.at) })} {err.uncertain ? t('publishing.outcome.uncertainText') : t('publishing.outcome.failedText')}
      </p>
      {err.uncertain && (
        <Button kind="primary" icon="refresh" busy={busy} disabledReason={retryReason} onClick={onRetry}>
          {t('publishing.tryAgain')}
        </Button>
      )}
    </div>
  );
}

// Why the publish button is off, or null.
function publishReason(view: PackageView, check: CheckResult | null): string | null {
  const viewing = viewingReason();
  if (viewing) return viewing;
  const st = view.package.state;
  if (st === 'publishing') return t('publishing.reasons.publishing');
  if (st !== 'ready' && st !== 'publish_failed') return t('review.reasons.state', { state: t('package.states.' + st) });
  if (!view.can.publish)
    return view.workspace.archived ? t('package.reasons.archived') : view.workspace.frozen ? t('package.reasons.frozen') : t('publishing.reasons.denied');
  if (!check) return t('publishing.reasons.checkFirst');
  if (check.content_hash !== view.package.content_hash) return t('publishing.reasons.checkAgain');
  if (check.status === 'blocked') return t('publishing.reasons.blocked');
  return null;
}

// The check's result is the caller's (the next step's sentence follows it too).
export function Publish({
  view,
  reload,
  check,
  setCheck,
}: {
  view: PackageView;
  reload: () => Promise<unknown>;
  check: CheckResult | null;
  setCheck: (c: CheckResult | null) => void;
}) {
  const p = view.package;
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [lost, setLost] = useState(false);
  const [resolved, setResolved] = useState(false);
  const startedBefore = useRef(0);

  // While the package is publishing, or a publish request ended without an answer, re-read the
  // package every 5 s until the recorded outcome shows.
  // A lost answer whose run never started (refused before storing its batch) stops the wait after
  // two minutes and says so.
  const waiting = p.state === 'publishing' || (lost && view.publish.started_at <= startedBefore.current);
  const lostAt = useRef(0);
  useEffect(() => {
    if (!waiting) {
      if (lost && p.state !== 'publishing') setLost(false);
      return;
    }
    const timer = setInterval(() => {
      if (lost && p.state !== 'publishing' && Date.now() - lostAt.current > 120000) {
        setLost(false);
        setError(t('publishing.outcome.noRecord'));
      } else void reload();
    }, 5000);
    return () => clearInterval(timer);
  }, [waiting, lost, p.state, reload]);

  const runCheck = async () => {
    setChecking(true);
    setError(null);
    setResolved(false);
    try {
      setCheck(await reviewApi.check(p.id));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
      focusStateLine();
    }
  };

  const publish = async (hash: string) => {
    setSending(true);
    setError(null);
    startedBefore.current = view.publish.started_at;
    try {
      await reviewApi.publish(p.id, hash);
      setCheck(null);
      await reload();
    } catch (e) {
      if (e instanceof ApiError && e.code === 'publish.blocked' && e.body?.check) {
        setCheck(e.body.check as CheckResult);
        setError(errorText(e));
      } else if (e instanceof ApiError && (e.status === 0 || (!e.code && e.status >= 500))) {
        // No answer: the server may be publishing. Nothing is resent; the page waits for the record.
        lostAt.current = Date.now();
        setLost(true);
        await reload();
      } else {
        setError(errorText(e));
        await reload();
      }
    } finally {
      setSending(false);
      focusStateLine();
    }
  };

  const reason = publishReason(view, check);
  const retryReason = viewingReason() ?? (view.can.publish ? null : t('publishing.reasons.denied'));
  const checkReason = viewingReason();
  const open = !['published', 'discarded'].includes(p.state);
  const checked = !!check && check.content_hash === p.content_hash && check.status !== 'blocked';
  return (
    <div id="package-publish" class="next-publish">
      {error && <Alert kind="error">{error}</Alert>}
      {resolved && <Alert kind="success">{t('publishing.resolved')}</Alert>}
      {sending && (
        <div class="outcome outcome-publishing" role="status">
          <span class="spinner" aria-hidden="true" /> {t('publishing.outcome.publishing')}
        </div>
      )}
      {!sending && lost && p.state !== 'publishing' && view.publish.started_at <= startedBefore.current && (
        <div class="outcome outcome-publishing" role="status">
          <span class="spinner" aria-hidden="true" /> {t('publishing.outcome.noAnswer')}
        </div>
      )}
      {!sending && <Outcome view={view} busy={sending} retryReason={retryReason} onRetry={() => void publish(p.content_hash)} />}
      {open && p.state !== 'publishing' && !view.publish.pending && view.can.publish && (
        <>
          <div class="row next-actions">
            {checked ? (
              <>
                <Button kind="primary" icon="check" busy={sending} disabledReason={reason} onClick={() => check && void publish(check.content_hash)}>
                  {t('publishing.publish', { count: p.item_count })}
                </Button>
                <Button icon="search" busy={checking} disabledReason={checkReason} onClick={runCheck}>
                  {t('publishing.checkAgain')}
                </Button>
              </>
            ) : (
              <>
                <Button kind="primary" icon="search" busy={checking} disabledReason={checkReason} onClick={runCheck}>
                  {check ? t('publishing.checkAgain') : t('publishing.check')}
                </Button>
                <Button icon="check" disabledReason={reason} onClick={() => undefined}>
                  {t('publishing.publish', { count: p.item_count })}
                </Button>
              </>
            )}
          </div>
          {check && check.content_hash !== p.content_hash && <Alert kind="warning">{t('publishing.outdated')}</Alert>}
          {check && (
            <Check
              view={view}
              check={check}
              reload={reload}
              onResolved={() => {
                setCheck(null);
                setResolved(true);
                resolvedIn.value = p.id;
              }}
            />
          )}
        </>
      )}
      {open && (view.can.schedule || p.scheduled_at) ? (
        <details class="next-schedule" open={!!p.scheduled_at}>
          <summary>{t('schedule.title')}</summary>
          <Schedule view={view} check={check} reload={reload} />
        </details>
      ) : null}
    </div>
  );
}

// The addresses of a published package's objects.
export function Published({ view }: { view: PackageView }) {
  const p = view.package;
  if (p.state !== 'published') return null;
  return (
    <Section id="package-published" title={t('publishing.addresses')}>
      <div class="outcome outcome-published">
        <ul class="live-urls">
          {view.items.map((it) => (
            <li key={it.id}>
              {it.label || t('package.items.untitled')}:{' '}
              {it.live_url ? (
                <a href={it.live_url} target="_blank" rel="noopener noreferrer">
                  {it.live_url}
                </a>
              ) : (
                <span class="muted">{it.op === 'delete' ? t('publishing.deleted') : t('publishing.noAddress')}</span>
              )}
            </li>
          ))}
        </ul>
      </div>
    </Section>
  );
}
