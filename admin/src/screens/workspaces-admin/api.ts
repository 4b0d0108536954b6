// Typed calls of the workspace administration: list, read, create, change, delete, the editor's
// choices, the team of owners and freezing.
import { call } from '../../api';

export interface PrincipalRef {
  user_id?: number;
  group_id?: number;
}

export interface PrincipalView extends PrincipalRef {
  label: string;
  missing?: boolean;
}

export interface MountIn {
  kind: string;
  ref: number;
}

export interface MountView extends MountIn {
  root: number;
  label: string;
  title: string;
  path: string;
  site: string;
  state?: string;
}

export interface StageView {
  id: string;
  name: string;
  rule: 'one' | 'all' | 'n';
  n: number;
  deadline_days: number;
  reviewers: PrincipalView[];
  escalate_to: PrincipalView[];
  raw_reviewers: PrincipalRef[];
  raw_escalate_to: PrincipalRef[];
}

export interface StageIn {
  id?: string;
  name: string;
  rule: string;
  n: number;
  deadline_days: number;
  reviewers: PrincipalRef[];
  escalate_to: PrincipalRef[];
}

export interface ChainIn {
  after_reject: string;
  stages: StageIn[];
}

export interface Directory {
  users: { id: number; username: string; display_name: string; role?: string }[];
  // members: the group's current members (for administrators).
  groups: { id: number; name: string; members?: number[] }[];
}

export interface WorkspaceView {
  id: number;
  name: string;
  description: string;
  owners_publish_only: boolean;
  frozen: boolean;
  frozen_at: number;
  frozen_by: string;
  archived: boolean;
  mounts: MountView[];
  owners: PrincipalView[];
  members: PrincipalView[];
  chain: { after_reject: string; stages: StageView[] };
  my_role: string;
  created_at: number;
  updated_at: number;
  can: { manage: boolean; team: boolean; freeze: boolean; create_package: boolean };
  counts?: { open: number; editing: number; in_review: number; ready: number; waiting: number };
  directory?: Directory;
  tree_error?: { code: string; error: string; params?: Record<string, unknown> };
}

export interface PageNode {
  id: number;
  parent_id: number;
  root_id: number;
  title: string;
  path: string;
  published: boolean;
  depth: number;
}

export interface Options {
  directory: Directory;
  collections: { ref: number; key: string; label: string; state: string }[];
  sites: { id: number; title: string; state: string; pages: PageNode[] }[];
  tree_error?: { code: string; error: string; params?: Record<string, unknown> };
}

export interface WorkspaceIn {
  name?: string;
  description?: string;
  owners_publish_only?: boolean;
  archived?: boolean;
  mounts?: MountIn[];
  owners?: PrincipalRef[];
  members?: PrincipalRef[];
  chain?: ChainIn;
}

export const wsApi = {
  list: () => call<WorkspaceView[]>('GET', '/workspaces?archived=1'),
  get: (id: number) => call<WorkspaceView>('GET', `/workspaces/${id}`),
  options: () => call<Options>('GET', '/workspaces/options'),
  create: (body: WorkspaceIn) => call<WorkspaceView>('POST', '/workspaces', body),
  update: (id: number, body: WorkspaceIn) => call<WorkspaceView>('PUT', `/workspaces/${id}`, body),
  remove: (id: number) => call<void>('DELETE', `/workspaces/${id}`),
  team: (id: number, owners: PrincipalRef[], members: PrincipalRef[]) => call<WorkspaceView>('PUT', `/workspaces/${id}/team`, { owners, members }),
  freeze: (id: number, frozen: boolean) => call<WorkspaceView>('POST', `/workspaces/${id}/freeze`, { frozen }),
};

export const refOf = (p: PrincipalRef): PrincipalRef => (p.user_id ? { user_id: p.user_id } : { group_id: p.group_id });
export const keyOf = (p: PrincipalRef) => (p.user_id ? 'u' + p.user_id : 'g' + p.group_id);
