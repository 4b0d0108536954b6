// Reasons and texts shared by the parts of the package page.
import { t } from '../../i18n';
import type { ItemView } from '../editor/api';
import { isAdmin, viewingReason } from '../work/common';
import type { ItemOp, PackageEvent, PackageItem, PackageView } from './api';

export const opAction = (op: ItemOp) => (op === 'create' ? 'create' : op === 'delete' ? 'delete' : 'edit');

// Why the package's content cannot be changed now, or null when it can: the first of viewing as
// another user, no team role, the workspace's state, the publishing lock and the package's state.
export function editReason(v: PackageView): string | null {
  const viewing = viewingReason();
  if (viewing) return viewing;
  const ws = v.workspace;
  if (!isAdmin() && ws.my_role !== 'owner' && ws.my_role !== 'member') return t('package.reasons.notTeam');
  if (ws.archived) return t('package.reasons.archived');
  if (ws.frozen) return t('package.reasons.frozen');
  const state = v.package.state;
  if (state === 'publishing' || v.publish.pending) return t('package.reasons.publishing');
  if (state === 'published' || state === 'discarded') return t('package.reasons.closed', { state: t('package.states.' + state) });
  return v.can.edit ? null : t('package.reasons.locked');
}

export function itemReason(v: PackageView, it: PackageItem): string | null {
  return editReason(v) ?? (it.can_edit ? null : t('package.reasons.noRight', { action: t('package.actions.' + opAction(it.op)) }));
}

// Why nothing of the item can be changed, or null: its deletion, then the package's and the
// workspace's state and the caller's role, then the missing right in the item's area.
export function lockReason(pv: PackageView | null, v: ItemView): string | null {
  if (v.op === 'delete') return t('editor.reasons.deletion');
  if (pv) {
    const r = editReason(pv);
    if (r) return r;
  }
  return v.can_edit ? null : t('package.reasons.noRight', { action: t('package.actions.' + opAction(v.op)) });
}

// The entry that sent the package back to editing, while no submission followed it: a rejection
// or a change made after the package was submitted. Each names its own cause; the older one
// speaks no more.
function backToEditing(view: PackageView): PackageEvent | null {
  for (let i = view.events.length - 1; i >= 0; i--) {
    const e = view.events[i];
    if (e.type === 'rejected' || e.type === 'reopened') return e;
    if (['submitted', 'withdrawn', 'chain_overridden', 'ready'].includes(e.type)) return null;
  }
  return null;
}

// The rejection that sent the package back to editing, while no submission followed it: who, at
// which stage and why.
export function lastRejection(view: PackageView): { by: string; stage: string; reason: string } | null {
  const e = backToEditing(view);
  if (e?.type !== 'rejected') return null;
  const comment = [...view.comments].reverse().find((c) => c.kind === 'rejection');
  const text = typeof e.details?.comment === 'string' ? e.details.comment : (comment?.body ?? '');
  return { by: e.username, stage: typeof e.details?.stage_name === 'string' ? e.details.stage_name : '', reason: text };
}

// The change that sent the package back to editing after it was submitted, while no submission
// followed it: who made it and the object it added, saved, reset or removed (the entry written
// with it, right after), or null when that was another cause.
export interface Reopening {
  userId: number | null;
  by: string;
  type: string;
  label: string;
}
export function lastReopening(view: PackageView): Reopening | null {
  const e = backToEditing(view);
  if (e?.type !== 'reopened' || e.details?.reason !== 'edited') return null;
  const next = view.events[view.events.indexOf(e) + 1];
  const what = next?.type.startsWith('item_') && next.user_id === e.user_id ? next : null;
  return { userId: e.user_id, by: e.username, type: what?.type ?? '', label: what ? String(what.details?.label ?? '') : '' };
}

// A person of the package by account: the account's name; for a deleted account, the name the
// package's protocol or comments still carry, else "Deleted account" (never a bare id).
export function personName(view: PackageView, ref: { id: number; name: string }): string {
  if (ref.name) return ref.name;
  const named = view.events.find((e) => e.user_id === ref.id && e.username) ?? view.comments.find((c) => c.user_id === ref.id && c.username);
  return named?.username || t('package.deletedAccount');
}

export function bytes(n: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return t('package.files.size', { value: i === 0 ? v : Math.round(v * 10) / 10, unit: units[i] });
}
