// The JSON shapes of a package's items that the package page and the item editor share: the item
// as the package lists it, with its kind, operation and layout, and the field changes it carries.
// Both screens' API modules hand them on; the shapes live here once, so neither module needs the
// other for them.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export type ItemKind = 'page' | 'item' | 'global';
export type ItemOp = 'create' | 'update' | 'delete';

export interface UserRef {
  id: number;
  name: string;
}

export interface ParamChange {
  name: string;
  from: Json;
  to: Json;
}

export interface TreeChange {
  op: 'added' | 'removed' | 'changed' | 'moved';
  id: string;
  type: string;
  global?: number;
  parent?: string;
  slot?: string;
  params?: ParamChange[];
  to_parent?: string;
  to_slot?: string;
}

export interface Change {
  field: string;
  key: string;
  type: string;
  label: string;
  from: Json;
  to: Json;
  blocks?: { from: number; to: number; changes?: TreeChange[]; more?: number };
}

export type FieldChange = Change;

export interface Layout {
  id: number;
  name: string;
  label: string;
  description: string;
  default: boolean;
  has_blocks: boolean;
}

export interface PackageItem {
  id: number;
  kind: ItemKind;
  collection_id: number;
  collection: string;
  cms_id: number;
  temp_key: string;
  op: ItemOp;
  parent_id: number;
  area: string;
  path: string;
  label: string;
  authors: UserRef[];
  readable: boolean;
  can_edit: boolean;
  changes: FieldChange[] | null;
  live_notice?: { package_id: number; title: string; by: string; at: number };
  live_url?: string;
  layout_id?: number;
  layout?: Layout;
  updated_by: string;
  updated_at: number;
}
