// The top of the package page: the state, one sentence on what happens next or whom the package
// waits for, and the one or two actions that fit the signed-in person now, primary first. An
// action of the person's role that the state blocks is shown disabled with its reason; an action
// foreign to the role is not shown; withdraw, discard and override sit in a quieter row below.
// Those who may publish get the check and publish here too.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, lang, t } from '../../i18n';
import { status } from '../../state';
import { Icon } from '../../ui/icons';
import { Alert, Button } from '../../ui/ui';
import type { PackageView } from '../package/api';
import { editReason, lastRejection, lastReopening, type Reopening } from '../package/common';
import { isAdmin, StateBadge } from '../work/common';
import type { PublishError } from '../work/api';
import { ActionButton, stateLineId } from './actions';
import type { CheckResult, StageEval } from './api';
import { causeText, Publish, resolvedIn } from './Publish';
import { waitingFor } from './Review';
import { joinNames, problemText } from './texts';

// A due date as a short day: "Thu 18 Dec".
export function dayText(unix: number): string {
  return new Intl.DateTimeFormat(lang.value, { weekday: 'short', day: 'numeric', month: 'short' }).format(new Date(unix * 1000));
}

// The sentence of a check that found blockers: the first of them (with its object), and how many
// more the check lists below.
export function blockedText(check: CheckResult): string {
  const found: { label: string | null; text: string }[] = [];
  for (const pr of check.problems) if (pr.severity === 'blocker') found.push({ label: null, text: problemText(pr) });
  for (const it of check.items)
    for (const pr of it.problems) if (pr.severity === 'blocker') found.push({ label: it.label || t('package.items.untitled'), text: problemText(pr) });
  if (!found.length) return t('publishing.outcomeLine.blocked');
  const first = found[0];
  const line =
    first.label === null ? t('package.next.blocked', { problem: first.text }) : t('package.next.blockedItem', { label: first.label, problem: first.text });
  return found.length > 1 ? line + ' ' + t('package.next.blockersMore', { count: found.length - 1 }) : line;
}

// Who sent the package back to editing with a change after it was submitted, and what he did.
function reopeningText(r: Reopening): string {
  if (!r.type) return t('package.next.reopenedBare', { name: r.by });
  const label = r.label || t('package.items.untitled');
  if (r.type === 'item_added') return t('package.next.reopenedAdded', { name: r.by, label });
  if (r.type === 'item_removed') return t('package.next.reopenedRemoved', { name: r.by, label });
  return t('package.next.reopenedChanged', { name: r.by, label });
}

export interface NextPlan {
  sentence: string;
  tone: 'info' | 'warning' | 'danger' | 'success';
  main: ComponentChildren[];
  more: ComponentChildren[];
  publish: boolean;
}

// What the signed-in person should see on top: the sentence, the main actions (primary first),
// the quieter ones and whether the check and publish belong here. A check of the current content
// that found blockers speaks before anything that would invite publishing; one that found none
// leaves only publishing or scheduling to do.
export function plan(view: PackageView, reload: () => Promise<unknown>, pick: () => void, check: CheckResult | null = null): NextPlan {
  const p = view.package;
  const me = status.value?.user?.id;
  const role = view.workspace.my_role;
  const owner = isAdmin() || role === 'owner';
  const team = owner || role === 'member';
  const mine = me !== undefined && (p.created_by === me || view.authors.some((a) => a.id === me));
  const stages = view.chain.stages as unknown as StageEval[];
  const current = stages.find((s) => s.current);
  const writable = !view.workspace.archived && !view.workspace.frozen;
  const out: NextPlan = { sentence: '', tone: 'info', main: [], more: [], publish: false };
  const act = (action: 'submit' | 'approve' | 'reject' | 'withdraw' | 'discard' | 'override', primary = false, quiet = false) => (
    <ActionButton key={action} view={view} reload={reload} action={action} primary={primary} quiet={quiet} />
  );
  const addReason = editReason(view);
  const addButton = (primary: boolean) => (
    <Button key="add" kind={primary ? 'primary' : 'secondary'} icon="plus" disabledReason={addReason} onClick={pick}>
      {t('package.items.add')}
    </Button>
  );
  // Withdraw, discard and override for those whose role they belong to.
  const quiet = () => {
    if (p.state === 'in_review' && (mine || owner)) out.more.push(act('withdraw', false, true));
    if (owner && (p.state === 'editing' || p.state === 'in_review')) out.more.push(act('override', false, true));
    if ((mine || owner) && ['editing', 'in_review', 'ready', 'publish_failed'].includes(p.state)) out.more.push(act('discard', false, true));
  };

  switch (p.state) {
    case 'editing': {
      const rejected = lastRejection(view);
      // Another person's change after the submission is said as a rejection is: who, what and
      // that it went back to editing. Whoever made it knows; he reads what to do next.
      const reopened = lastReopening(view);
      if (!team) {
        out.sentence = t('package.next.editingOthers');
        break;
      }
      if (rejected) {
        out.tone = 'danger';
        out.sentence = rejected.reason
          ? t('package.next.rejected', { name: rejected.by, reason: rejected.reason })
          : t('package.next.rejectedBare', { name: rejected.by });
      } else if (reopened && reopened.userId !== me) {
        out.tone = 'warning';
        out.sentence = reopeningText(reopened);
      } else if (!p.item_count) out.sentence = t('package.next.empty');
      else out.sentence = t('package.next.editing');
      if (view.unsatisfiable) {
        out.tone = 'warning';
        out.sentence += ' ' + errorText(new ApiError(409, view.unsatisfiable.code, view.unsatisfiable.params, ''));
      }
      if (!writable) out.sentence += ' ' + t(view.workspace.archived ? 'package.reasons.archived' : 'package.reasons.frozen');
      if (p.item_count) out.main.push(act('submit', true), addButton(false));
      else out.main.push(addButton(true), act('submit'));
      quiet();
      break;
    }
    case 'in_review': {
      const reviewer = view.can.approve || view.can.reject || ['review.alreadyApproved', 'review.ownChanges'].includes(view.can.approve_reason ?? '');
      const stage = current ? current.name : '';
      const due = current?.due_at ? t('package.next.due', { day: dayText(current.due_at) }) : '';
      if (current?.unsatisfiable) {
        out.tone = 'warning';
        out.sentence = view.unsatisfiable ? errorText(new ApiError(409, view.unsatisfiable.code, view.unsatisfiable.params, '')) : t('review.noneCanApprove');
      } else if (view.can.approve) {
        out.sentence = t('package.next.yourApproval', { stage, due });
      } else {
        const waiting = current ? waitingFor(current) : [];
        const names = joinNames(waiting, current?.rule === 'all' ? 'conjunction' : 'disjunction');
        out.sentence = waiting.length ? t('package.next.waiting', { names, stage, due }) : t('package.next.waitingNobody', { stage });
      }
      if (reviewer) out.main.push(act('approve', true), act('reject'));
      quiet();
      break;
    }
    case 'ready':
    case 'publish_failed': {
      const pubs = view.publishers ?? [];
      const others = pubs.filter((u) => u.id !== me);
      const who = joinNames(others.length ? others : pubs, 'disjunction');
      const blocked = check && check.content_hash === p.content_hash && check.status === 'blocked' ? blockedText(check) : '';
      if (p.state === 'publish_failed') {
        const err = (view.publish.error ?? p.publish_error ?? null) as PublishError | null;
        out.tone = 'danger';
        out.sentence =
          (err?.uncertain ? t('package.next.uncertain') : t('package.next.failed', { cause: err ? causeText(err) : '' })) +
          (view.can.publish ? '' : pubs.length ? ' ' + t('package.next.mayRetry', { names: who }) : '');
        if (blocked) out.sentence += ' ' + blocked;
      } else if (blocked) {
        out.tone = 'danger';
        out.sentence = blocked;
      } else if (p.scheduled_at) {
        out.tone = 'success';
        out.sentence = t('tasks.scheduled', { when: dateTime(p.scheduled_at), by: p.scheduled_by ?? '' }) + '.';
      } else if (view.can.publish) {
        out.tone = 'success';
        // A check of the current content that found no blocker leaves publishing or scheduling.
        const checked = check && check.content_hash === p.content_hash && check.can_publish ? check.status : null;
        const key = checked === 'ok' ? 'readyChecked' : checked === 'warnings' ? 'readyWarnings' : null;
        out.sentence = key ? t(`package.next.${key}${view.can.schedule ? '' : 'Now'}`) : t('package.next.readyYou');
      } else {
        out.tone = 'success';
        out.sentence = pubs.length ? t('package.next.ready', { names: who }) : t('package.next.readyNobody');
      }
      out.publish = view.can.publish || view.can.unschedule;
      quiet();
      break;
    }
    case 'publishing':
      out.sentence = t('publishing.outcome.publishing');
      out.publish = true;
      break;
    case 'published':
      out.tone = 'success';
      out.sentence = t('publishing.outcome.published', { when: dateTime(p.published_at ?? 0), by: p.published_by ?? '' }) + '.';
      break;
    case 'discarded':
      out.sentence = t('package.next.discarded');
      break;
  }
  return out;
}

export function NextStep({ view, reload, pick }: { view: PackageView; reload: () => Promise<unknown>; pick: () => void }) {
  // The last check's result is kept here, so the sentence above the check follows it.
  const [checked, setChecked] = useState<{ id: number; result: CheckResult } | null>(null);
  const check = checked?.id === view.package.id ? checked.result : null;
  const setCheck = (result: CheckResult | null) => setChecked(result ? { id: view.package.id, result } : null);
  const next = plan(view, reload, pick, check);
  const [moreOpen, setMoreOpen] = useState(false);
  const icon = next.tone === 'danger' ? 'alert' : next.tone === 'success' ? 'check' : next.tone === 'warning' ? 'alert' : 'info';
  return (
    <section class={`card next-step next-${next.tone}`} id="package-next" aria-labelledby="package-next-title">
      <h2 id="package-next-title" class="sr-only">
        {t('package.next.title')}
      </h2>
      <div class="next-head">
        <StateBadge state={view.package.state} />
        <p class="next-sentence" id={stateLineId} role="status" tabIndex={-1}>
          <Icon name={icon} size={16} />
          <span>{next.sentence}</span>
        </p>
      </div>
      {resolvedIn.value === view.package.id && view.package.state === 'editing' && <Alert kind="success">{t('publishing.resolved')}</Alert>}
      {next.main.length > 0 && <div class="row next-actions">{next.main}</div>}
      {next.publish && <Publish view={view} reload={reload} check={check} setCheck={setCheck} />}
      {next.more.length > 0 && (
        <details class="next-more" open={moreOpen} onToggle={(e) => setMoreOpen((e.currentTarget as HTMLDetailsElement).open)}>
          <summary>{t('package.next.more')}</summary>
          <div class="row">{next.more}</div>
        </details>
      )}
    </section>
  );
}
