// Sentences of review and publishing: a check problem from its code and params, the reason a
// schedule ended without a publish, the rule of a stage, and the reasons of disabled buttons.
import { ApiError, errorText } from '../../api';
import { has, lang, t } from '../../i18n';
import type { PackageView, UserRef } from '../package/api';
import { isAdmin, viewingReason } from '../work/common';
import type { Problem, StageEval } from './api';

// Words joined as the language joins them: "A, B and C" or "A, B or C".
export function joinList(words: string[], kind: 'conjunction' | 'disjunction'): string {
  const LF = (Intl as unknown as { ListFormat?: new (l: string, o: object) => { format: (x: string[]) => string } }).ListFormat;
  return LF ? new LF(lang.value, { style: 'long', type: kind }).format(words) : words.join(', ');
}

export const joinNames = (list: UserRef[], kind: 'conjunction' | 'disjunction') =>
  joinList(
    list.map((u) => u.name || '#' + u.id),
    kind,
  );

const text = (v: unknown) => (v === undefined || v === null ? '' : typeof v === 'string' ? v : typeof v === 'number' ? v : String(v));

// Every problem code of the pre-publish check has its own sentence; a code this build does not
// know falls back to the error catalogue, then to the code itself.
export function problemText(p: Problem): string {
  const params: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(p.params ?? {})) if (!Array.isArray(v)) params[k] = text(v);
  if (typeof p.params?.count === 'number') params.count = p.params.count;
  if (typeof params.state === 'string' && params.state) params.state = t('package.states.' + params.state);
  let key = 'publishing.problems.' + p.code;
  if (p.code === 'publish.denied') key += p.params?.owners_only ? 'Owners' : params.areas ? '' : 'Anywhere';
  if (p.code === 'publish.fieldLocked' && !params.fields) key += 'Delete';
  if (has(key)) return t(key, params);
  if (has('errors.' + p.code)) return t('errors.' + p.code, params);
  return p.code;
}

export const severityIcon = (s: string) => (s === 'blocker' ? 'x' : s === 'warning' ? 'alert' : 'info');

// Why a planned publish did not run: the reason of its "schedule_failed" entry with its details.
export function scheduleEndText(d: Record<string, unknown>): string {
  const reason = String(d.reason ?? '');
  switch (reason) {
    case 'user':
    case 'rights':
    case 'denied':
    case 'error':
      return t('publishing.scheduleEnd.' + reason, { error: text(d.error) });
    case 'workspace':
      return t(d.archived ? 'publishing.scheduleEnd.archived' : 'publishing.scheduleEnd.frozen');
    case 'blocked': {
      const codes = Array.isArray(d.problems) ? d.problems.map(String) : [];
      const list = codes.map((c) => problemText({ severity: 'blocker', code: c })).join(' ');
      return t('publishing.scheduleEnd.blocked', { problems: list || '—' });
    }
    default:
      return errorText(new ApiError(409, reason, undefined, reason));
  }
}

export function ruleText(s: StageEval): string {
  if (s.rule === 'all') return t('review.rule.all');
  if (s.rule === 'n') return t('review.rule.n', { count: s.n ?? 0 });
  return t('review.rule.one');
}

const stateReason = (v: PackageView) => t('review.reasons.state', { state: t('package.states.' + v.package.state) });
const isOwner = (v: PackageView) => isAdmin() || v.workspace.my_role === 'owner';
const isTeam = (v: PackageView) => isOwner(v) || v.workspace.my_role === 'member';
const isMine = (v: PackageView, me: number | undefined) => me !== undefined && (v.package.created_by === me || v.authors.some((a) => a.id === me));
const writable = (v: PackageView) => (v.workspace.archived ? t('package.reasons.archived') : v.workspace.frozen ? t('package.reasons.frozen') : null);
const locked = (v: PackageView) => (v.package.state === 'publishing' || v.publish.pending ? t('package.reasons.publishing') : null);

export type ReviewAction = 'submit' | 'approve' | 'reject' | 'withdraw' | 'discard' | 'override';

// Why an action of the review is not open to the signed-in user, or null when it is. The server's
// flags decide; the reason names the first condition that keeps the user out.
export function actionReason(v: PackageView, action: ReviewAction, me: number | undefined): string | null {
  const viewing = viewingReason();
  if (viewing) return viewing;
  if (v.can[action]) return null;
  const st = v.package.state;
  const open = !['published', 'discarded'].includes(st);
  switch (action) {
    case 'submit':
      if (!isTeam(v)) return t('package.reasons.notTeam');
      return writable(v) ?? locked(v) ?? (st !== 'editing' ? stateReason(v) : t('review.reasons.empty'));
    case 'approve':
    case 'reject':
      if (v.workspace.archived) return t('package.reasons.archived');
      if (st !== 'in_review') return stateReason(v);
      // The refusal of approving names why a rejection is refused too, unless it is an earlier approval.
      const code = v.can.approve_reason ?? '';
      if (code.startsWith('review.') && (action === 'approve' || code !== 'review.alreadyApproved')) return t('review.reasons.' + code.slice(7));
      return t('review.reasons.notReviewer');
    case 'withdraw':
      if (st !== 'in_review') return stateReason(v);
      return writable(v) ?? (isMine(v, me) || isOwner(v) ? t('package.reasons.notTeam') : t('review.reasons.notAuthor'));
    case 'discard':
      if (!open) return stateReason(v);
      return writable(v) ?? locked(v) ?? (isMine(v, me) || isOwner(v) ? t('package.reasons.notTeam') : t('review.reasons.notAuthor'));
    case 'override':
      if (!isOwner(v)) return t('review.reasons.ownersOnly');
      if (v.workspace.archived) return t('package.reasons.archived');
      if (st !== 'editing' && st !== 'in_review') return stateReason(v);
      return t('review.reasons.empty');
  }
}
