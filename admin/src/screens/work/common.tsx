// Texts and reasons shared by the work screens and the package page.
import { dateTime, relative, t } from '../../i18n';
import { status } from '../../state';
import { Badge } from '../../ui/ui';
import type { PackageSummary, Rejection, Workspace } from './api';

export const stateText = (state: string) => t('package.states.' + state);

// While an administrator views as another user nothing may be changed: every write button says so.
export function viewingReason(): string | null {
  const imp = status.value?.impersonating;
  return imp ? t('package.reasons.viewingAs', { name: imp.user.display_name || imp.user.username }) : null;
}

export function isAdmin(): boolean {
  return status.value?.user?.role === 'admin';
}

// Why packages of a workspace cannot be created or changed, or null when they can.
export function workspaceReason(ws: { archived: boolean; frozen: boolean; frozen_by?: string; frozen_at?: number; my_role: string }): string | null {
  if (!isAdmin() && ws.my_role !== 'owner' && ws.my_role !== 'member') return t('package.reasons.notTeam');
  if (ws.archived) return t('package.reasons.archived');
  if (ws.frozen) return ws.frozen_by ? t('package.reasons.frozenBy', { name: ws.frozen_by, since: dateTime(ws.frozen_at ?? 0) }) : t('package.reasons.frozen');
  return null;
}

export function createReason(ws: Workspace): string | null {
  return viewingReason() ?? (ws.can.create_package ? null : (workspaceReason(ws) ?? t('package.reasons.notTeam')));
}

function stateKind(state: string): 'neutral' | 'success' | 'warning' | 'danger' | 'accent' {
  switch (state) {
    case 'in_review':
      return 'accent';
    case 'ready':
    case 'published':
      return 'success';
    case 'publishing':
      return 'warning';
    case 'publish_failed':
      return 'danger';
    default:
      return 'neutral';
  }
}

// The package's state; one that a rejection sent back to editing says so, with the stage.
export function StateBadge({ state, rejection }: { state: string; rejection?: Rejection }) {
  if (state === 'editing' && rejection) {
    return <Badge kind="danger">{t('package.rejectedBadge', { stage: rejection.stage_name || String(rejection.stage + 1) })}</Badge>;
  }
  return <Badge kind={stateKind(state)}>{stateText(state)}</Badge>;
}

// Who rejected the package and when, for a list row's details.
export function RejectedBy({ p }: { p: PackageSummary }) {
  if (p.state !== 'editing' || !p.rejection) return null;
  return <span title={dateTime(p.rejection.at)}>{t('package.rejectedBy', { name: p.rejection.by, when: relative(p.rejection.at) })}</span>;
}
