// Typed calls of the rights screens: the mirrored schema, one group's grants, field rules and
// folder rules, the media-folder tree and the effective rights of a user or of oneself.
import { call } from '../../api';
import type { Group, User } from '../../types';

export const ACTIONS = ['read', 'edit', 'create', 'delete', 'publish'] as const;
export const FILE_ACTIONS = ['read', 'edit', 'create', 'delete'] as const;
export type Access = 'hidden' | 'readonly' | 'editable';

export interface SchemaArea {
  key: string;
  kind: 'site' | 'collection' | 'globals';
  ref: string;
  label: string;
  blocks: boolean;
  state: string;
}

export interface SchemaField {
  key: string;
  scope: string;
  name: string;
  label: string;
  type: string;
  state: string;
}

export interface Schema {
  areas: SchemaArea[];
  fields: SchemaField[];
  actions: string[];
}

export interface GroupPerms {
  group: Group;
  areas: Record<string, string[]>;
  fields: Record<string, Record<string, Access>>;
}

export interface PermPatch {
  areas?: Record<string, string[]>;
  fields?: Record<string, Record<string, Access | null>>;
}

export interface GroupFiles {
  group: Group;
  folders: Record<string, string[]>;
}

export interface TreeFolder {
  id: number;
  parent_id: number;
  name: string;
  path: string;
}

export interface EffectiveField {
  key: string;
  access: Access;
  sources: string[];
  reason: 'admin' | 'rule' | 'default' | 'none' | 'limit' | 'unreleased';
}

export interface EffectiveArea {
  key: string;
  kind: string;
  label: string;
  state: string;
  actions: string[];
  sources: Record<string, string[]>;
  fields?: EffectiveField[];
}

export interface FolderRow {
  id: number;
  path: string;
  actions: string[];
  groups: string[];
  workspaces: string[];
}

export interface UserPerms {
  user: User;
  admin: boolean;
  groups: { id: number; name: string }[];
  areas: EffectiveArea[];
  files: FolderRow[];
  files_error?: string;
}

export interface MyPerms {
  admin: boolean;
  areas: EffectiveArea[];
}

export const rightsApi = {
  schema: () => call<Schema>('GET', '/cms/schema'),
  group: (id: number) => call<GroupPerms>('GET', `/permissions/groups/${id}`),
  saveGroup: (id: number, patch: PermPatch) => call<GroupPerms>('PUT', `/permissions/groups/${id}`, patch),
  groupFiles: (id: number) => call<GroupFiles>('GET', `/permissions/groups/${id}/files`),
  saveGroupFiles: (id: number, folders: Record<string, string[]>) => call<GroupFiles>('PUT', `/permissions/groups/${id}/files`, { folders }),
  folderTree: () => call<{ folders: TreeFolder[] }>('GET', '/file-folders/tree'),
  user: (id: number) => call<UserPerms>('GET', `/permissions/users/${id}`),
  mine: () => call<MyPerms>('GET', '/me/permissions'),
};

// Whether a field applies in an area: block parameters where the area has blocks, page fields in
// sites, any other scope only in the area of that key.
export function applies(area: SchemaArea, field: SchemaField): boolean {
  if (field.scope.startsWith('block:')) return area.blocks;
  if (field.scope === 'page') return area.kind === 'site';
  return field.scope === area.key;
}

// The access a grant gives its fields without a rule.
export function defaultAccess(actions: Iterable<string>): Access {
  const set = new Set(actions);
  if (set.has('edit') || set.has('create')) return 'editable';
  return set.size > 0 ? 'readonly' : 'hidden';
}

// An action set as the server keeps it: read added to any non-empty set, in action order.
export function normalise(actions: Iterable<string>, order: readonly string[] = ACTIONS): string[] {
  const set = new Set(actions);
  if (set.size > 0) set.add('read');
  return order.filter((a) => set.has(a));
}

export const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
