// Typed calls and JSON shapes of the work screens: my tasks, the package lists, workspaces and
// the creation of packages.
import { call } from '../../api';

export type PackageState = 'editing' | 'in_review' | 'ready' | 'publishing' | 'publish_failed' | 'published' | 'discarded';
export const packageStates: PackageState[] = ['editing', 'in_review', 'ready', 'publishing', 'publish_failed', 'published', 'discarded'];
export const openStates: PackageState[] = ['editing', 'in_review', 'ready', 'publishing', 'publish_failed'];

export interface PublishError {
  code: string;
  message: string;
  params?: Record<string, unknown>;
  uncertain: boolean;
  at: number;
}

export interface Rejection {
  stage: number;
  stage_name: string;
  by: string;
  by_id: number;
  at: number;
}

export interface PackageSummary {
  id: number;
  workspace_id: number;
  workspace_name: string;
  title: string;
  description: string;
  state: PackageState;
  stage: number;
  stage_count: number;
  stage_name: string;
  round: number;
  item_count: number;
  created_by: number;
  created_by_name: string;
  created_at: number;
  updated_at: number;
  content_hash: string;
  waiting_for_me: boolean;
  overdue: boolean;
  // In review with a deadline: when the current stage is due.
  due_at?: number;
  // Review tasks: who submitted the package into this review.
  submitted_by?: string;
  chain_override?: { by_id: number; by: string; at: number; reason: string };
  scheduled_at?: number;
  scheduled_by?: string;
  scheduled_by_id?: number;
  published_at?: number;
  published_by?: string;
  publish_error?: PublishError;
  // In editing after a rejection, until the next submission: where, by whom and when.
  rejection?: Rejection;
  task?: 'review' | 'publish';
}

export interface Principal {
  user_id?: number;
  group_id?: number;
  label: string;
  missing?: boolean;
}

export interface Mount {
  kind: 'page' | 'collection' | 'globals' | 'folder';
  ref: number;
  root: number;
  label: string;
  title: string;
  path: string;
  site: string;
  state?: string;
}

export interface Stage {
  id: string;
  name: string;
  rule: 'one' | 'all' | 'n';
  n: number;
  deadline_days: number;
  reviewers: Principal[];
  escalate_to: Principal[];
  // The people the reviewers name now: users, and the current members of groups, each once.
  reviewer_count?: number;
}

export interface WorkspaceCounts {
  open: number;
  editing: number;
  in_review: number;
  ready: number;
  waiting: number;
}

export interface Workspace {
  id: number;
  name: string;
  description: string;
  owners_publish_only: boolean;
  frozen: boolean;
  frozen_at: number;
  frozen_by: string;
  archived: boolean;
  mounts: Mount[];
  owners: Principal[];
  members: Principal[];
  chain: { after_reject: string; stages: Stage[] };
  my_role: '' | 'owner' | 'member' | 'reviewer';
  created_at: number;
  updated_at: number;
  can: { manage: boolean; team: boolean; freeze: boolean; create_package: boolean };
  counts?: WorkspaceCounts;
  packages?: PackageSummary[];
  tree_error?: { code: string; error: string; params?: Record<string, unknown> };
}

export const workApi = {
  tasks: () => call<{ tasks: PackageSummary[]; count: number }>('GET', '/me/tasks'),
  packages: (state: 'open' | 'all' | PackageState = 'open', workspace?: number) =>
    call<PackageSummary[]>('GET', `/packages?state=${state}${workspace ? `&workspace=${workspace}` : ''}`),
  translationCount: () => call<{ count: number; enabled: boolean }>('GET', '/translations/count'),
  workspaces: (archived = false) => call<Workspace[]>('GET', archived ? '/workspaces?archived=1' : '/workspaces'),
  workspace: (id: number) => call<Workspace>('GET', `/workspaces/${id}`),
  createPackage: (ws: number, title: string, description: string) =>
    call<{ package: PackageSummary }>('POST', `/workspaces/${ws}/packages`, { title, description }),
};
