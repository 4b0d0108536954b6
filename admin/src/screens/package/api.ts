// Typed calls and JSON shapes of the package page: the package view, its items, comments,
// private files and the workspace's object picker.
import { call, upload } from '../../api';
import type { ItemView, MediaFile } from '../editor/api';
import type { ItemKind, ItemOp, Layout, PackageItem, UserRef } from './items';
import type { PackageSummary, Stage } from '../work/api';

export type { FieldChange, ItemKind, ItemOp, Layout, PackageItem, UserRef } from './items';

export type Action = 'read' | 'edit' | 'create' | 'delete' | 'publish';

export interface PackageEvent {
  id: number;
  at: number;
  user_id: number | null;
  username: string;
  type: string;
  stage: number;
  content_hash: string;
  details: Record<string, unknown>;
}

export interface Comment {
  id: number;
  user_id: number;
  username: string;
  kind: 'comment' | 'rejection';
  body: string;
  at: number;
  external: boolean;
  link_label: string;
}

export interface Asset {
  file_id: number;
  name: string;
  mime: string;
  size: number;
  uploaded_by: string;
  created_at: number;
}

export interface PackageCan {
  edit: boolean;
  submit: boolean;
  approve: boolean;
  approve_reason?: string;
  reject: boolean;
  withdraw: boolean;
  discard: boolean;
  comment: boolean;
  override: boolean;
  publish: boolean;
  resolve: boolean;
  schedule: boolean;
  unschedule: boolean;
}

export interface PackageView {
  package: PackageSummary;
  workspace: { id: number; name: string; frozen: boolean; archived: boolean; my_role: string };
  authors: UserRef[];
  chain: { after_reject: string; stages: Stage[]; snapshot: boolean };
  items: PackageItem[];
  events: PackageEvent[];
  comments: Comment[];
  assets: Asset[];
  can: PackageCan;
  unsatisfiable: { code: string; params?: Record<string, unknown> } | null;
  publish: { pending: boolean; error: unknown; started_at: number; by: string };
  // Who may publish every object, named in "ready" and "publish_failed" only.
  publishers?: UserRef[];
}

export interface PickerOverview {
  collections: { id: number; label: string; actions: Action[] }[];
  pages?: boolean;
  globals?: Action[];
}

export interface PickerPage {
  id: number;
  title: string;
  path: string;
  depth: number;
  root: number;
  parent_id: number;
  site: string;
  published: boolean;
  actions: Action[];
}

export interface PickerObject {
  id: number;
  title: string;
  published?: boolean;
  folder?: string;
  updated_at: number;
}

export interface AddItemBody {
  kind: ItemKind;
  op: ItemOp;
  id?: number;
  collection?: number;
  parent_id?: number;
  layout_id?: number;
}

// The largest private file: the upload request may hold 65 MiB; a larger file is refused in the
// browser before anything is sent.
export const maxAssetBytes = 65 * 1024 * 1024;

export const packageApi = {
  get: (id: number) => call<PackageView>('GET', `/packages/${id}`),
  update: (id: number, body: { title?: string; description?: string }) => call<PackageView>('PUT', `/packages/${id}`, body),
  addItem: (id: number, body: AddItemBody) => call<PackageItem & { id: number }>('POST', `/packages/${id}/items`, body),
  item: (id: number, item: number) => call<ItemView>('GET', `/packages/${id}/items/${item}`),
  mediaFile: (id: number, file: number) => call<MediaFile>('GET', `/packages/${id}/media/${file}`),
  removeItem: (id: number, item: number) => call<PackageView>('DELETE', `/packages/${id}/items/${item}`),
  resetItem: (id: number, item: number) => call<PackageItem>('POST', `/packages/${id}/items/${item}/reset`),
  comment: (id: number, body: string) => call<PackageView>('POST', `/packages/${id}/comments`, { body }),
  uploadAsset: (id: number, file: File, onProgress: (share: number) => void) =>
    upload<Asset>(`/packages/${id}/assets`, file, { maxBytes: maxAssetBytes, onProgress }),
  removeAsset: (id: number, file: number) => call<void>('DELETE', `/packages/${id}/assets/${file}`),
  overview: (ws: number) => call<PickerOverview>('GET', `/workspaces/${ws}/objects`),
  pages: (ws: number) => call<{ objects: PickerPage[]; layouts: Layout[] }>('GET', `/workspaces/${ws}/objects?kind=page`),
  items: (ws: number, collection: number) =>
    call<{ objects: PickerObject[]; actions: Action[] }>('GET', `/workspaces/${ws}/objects?kind=item&collection=${collection}`),
  globals: (ws: number) => call<{ objects: PickerObject[]; actions: Action[] }>('GET', `/workspaces/${ws}/objects?kind=global`),
};
