// Typed calls and JSON shapes of review and publishing on the package page: the review
// transitions, the pre-publish check, conflict resolution, the publish run and its schedule.
import { call } from '../../api';
import type { PublishError } from '../work/api';
import type { PackageView, UserRef } from '../package/api';

export interface Approval {
  user_id: number;
  username: string;
  at: number;
  content_hash: string;
  comment?: string;
  round: number;
}

export interface PrincipalOut {
  user_id?: number;
  group_id?: number;
  label: string;
  missing?: boolean;
}

// One stage as the server evaluated it for this package.
export interface StageEval {
  index: number;
  id: string;
  name: string;
  rule: string;
  n?: number;
  deadline_days: number;
  due_at?: number;
  overdue: boolean;
  reviewers: PrincipalOut[];
  escalate_to: PrincipalOut[];
  eligible: UserRef[];
  excluded: UserRef[];
  approvals: Approval[];
  needed: number;
  have: number;
  done: boolean;
  current: boolean;
  unsatisfiable: boolean;
  skipped: boolean;
  escalated: boolean;
  deputies: UserRef[];
}

export type Severity = 'blocker' | 'warning' | 'info';

export interface Problem {
  severity: Severity;
  code: string;
  params?: Record<string, unknown>;
}

export interface BlockConflict {
  id: string;
  type: string;
  live: string;
  draft: string;
}

export interface Conflict {
  path: string;
  field: string;
  key: string;
  label: string;
  type: string;
  base?: unknown;
  live?: unknown;
  draft?: unknown;
  hidden?: boolean;
  removed?: boolean;
  blocks?: BlockConflict[];
  editable: boolean;
  reason?: string;
}

export interface CheckItem {
  id: number;
  kind: 'page' | 'item' | 'global';
  op: 'create' | 'update' | 'delete';
  path: string;
  cms_id: number;
  label: string;
  collection?: string;
  action: string;
  live_changed: boolean;
  live_updated_at?: number;
  live_by?: string;
  rebase: boolean;
  layout?: string;
  labels?: Record<string, string>;
  new_page?: boolean;
  fields: string[];
  live_fields?: string[];
  conflicts: Conflict[];
  problems: Problem[];
}

export interface CheckResult {
  status: 'ok' | 'warnings' | 'blocked';
  can_publish: boolean;
  content_hash: string;
  pending: boolean;
  counts: Record<string, number>;
  problems: Problem[];
  items: CheckItem[];
  files: { id: number; name: string }[];
}

export interface PublishOutcome {
  state: string;
  conflict: boolean;
  replay: boolean;
  error: PublishError | null;
}

type View = PackageView;
const base = (id: number) => `/packages/${id}`;

export const reviewApi = {
  submit: (id: number) => call<View>('POST', `${base(id)}/submit`),
  approve: (id: number, comment: string, content_hash: string) => call<View>('POST', `${base(id)}/approve`, { comment, content_hash }),
  reject: (id: number, comment: string) => call<View>('POST', `${base(id)}/reject`, { comment }),
  withdraw: (id: number) => call<View>('POST', `${base(id)}/withdraw`),
  discard: (id: number) => call<View>('POST', `${base(id)}/discard`),
  override: (id: number, reason: string) => call<View>('POST', `${base(id)}/override`, { reason }),
  check: (id: number) => call<CheckResult>('POST', `${base(id)}/publish/check`),
  publish: (id: number, content_hash: string) => call<View & { publish_outcome: PublishOutcome }>('POST', `${base(id)}/publish`, { content_hash }),
  resolve: (id: number, item: number, choices: Record<string, 'draft' | 'live'>, rev: number) =>
    call<View>('POST', `${base(id)}/publish/resolve`, { item, choices, rev }),
  itemRev: (id: number, item: number) => call<{ rev: number }>('GET', `${base(id)}/items/${item}`),
  schedule: (id: number, at: number, content_hash: string) => call<View>('POST', `${base(id)}/schedule`, { at, content_hash }),
  unschedule: (id: number) => call<View>('DELETE', `${base(id)}/schedule`),
};
