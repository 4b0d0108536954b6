// Texts and reasons shared by the work screens and the package page.
import { dateTime, t } from '../../i18n';
import { status } from '../../state';
import { Badge } from '../../ui/ui';
import type { Workspace } from './api';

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

export function StateBadge({ state }: { state: string }) {
  return <Badge kind={stateKind(state)}>{stateText(state)}</Badge>;
}
