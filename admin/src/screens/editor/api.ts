// Typed calls and JSON shapes of the item editor: the item with its editor metadata, saving with
// the revision, presence, the comparison with the CMS, language versions, lookups, media and
// global blocks.
import { call } from '../../api';
import type { Change, ItemKind, ItemOp, Json, JsonObject, Layout, PackageItem } from '../package/items';

export type { Change, Json, JsonObject, ParamChange, TreeChange } from '../package/items';

export type Access = 'readonly' | 'editable';

export interface FieldMeta {
  name: string;
  key: string;
  label: string;
  type: string;
  required: boolean;
  options?: string[];
  collection?: number;
  access: Access;
}

export interface ParamOut {
  name: string;
  label: string;
  type: string;
  required?: boolean;
  options?: string[];
  collection?: number;
  default?: Json;
  design?: boolean;
  access: Access;
}

export interface SlotOut {
  name: string;
  label: string;
  allow?: string[];
  max?: number;
  access: Access;
}

export interface BlockType {
  name: string;
  label: string;
  description: string;
  icon: string;
  category: string;
  params: ParamOut[];
  slots: SlotOut[];
}

export interface GlobalRef {
  id: number;
  name: string;
  folder: string;
  description: string;
}

export interface TranslationJob {
  id: number;
  source_lang: string;
  source_title: string;
  source_cms_id: number;
  source_changed_at: number;
  lang: string;
}

export interface EditorMeta {
  block_types: BlockType[];
  globals: GlobalRef[];
  translation?: TranslationJob;
  error?: { code: string; error: string; params?: Record<string, unknown> };
  preview?: { mode: string; page_id?: number; detail_field?: string };
  layouts?: Layout[];
  readable_collections?: number[];
}

export interface ItemView extends PackageItem {
  base_updated_at: number;
  created_at: number;
  fields: FieldMeta[];
  other_packages: { id: number; title: string; workspace_id?: number; workspace_name?: string; state?: string }[];
  base: JsonObject;
  draft: JsonObject;
  package: { id: number; state: string; content_hash: string; title: string; workspace_id: number; workspace_name: string };
  rev: number;
  editor: EditorMeta;
}

export interface ItemDiff {
  item: number;
  op: ItemOp;
  base_updated_at: number;
  live_updated_at: number;
  live_changed: boolean;
  changes: Change[];
  live?: JsonObject;
}

export interface Presence {
  user_id: number;
  name: string;
  editing: boolean;
}

export interface Translation {
  id: number;
  ref: string;
  kind: ItemKind;
  collection_id: number;
  lang: string;
  title: string;
  path: string;
  current: boolean;
  published: boolean;
  item_id: number;
  addable: boolean;
  viewable: boolean;
}

export interface TranslationView {
  ref: string;
  kind: ItemKind;
  cms_id: number;
  collection_id: number;
  lang: string;
  title: string;
  path: string;
  published: boolean;
  updated_at: number;
  data: JsonObject;
  fields: FieldMeta[];
  block_types: BlockType[];
}

export interface MediaFile {
  id: number;
  name: string;
  mime: string;
  size: number;
  width: number;
  height: number;
  alt: string;
  private: boolean;
  created_at: number;
  own: boolean;
  url?: string;
  thumb?: string;
}

export interface GlobalInfo {
  id: number;
  name: string;
  usage_count: number | null;
  page_count: number;
  pages: { id: number; title: string; path: string }[];
  here: boolean;
  item_id: number;
  workspaces: { id: number; name: string }[];
}

export interface EffectiveField {
  key: string;
  access: string;
  sources: string[];
  reason: string;
}

export interface MyPermissions {
  admin: boolean;
  areas: { key: string; kind: string; label: string; actions: string[]; fields?: EffectiveField[] }[];
}

const base = (id: number, item: number) => `/packages/${id}/items/${item}`;
const enc = encodeURIComponent;

export const editorApi = {
  item: (id: number, item: number) => call<ItemView>('GET', base(id, item)),
  // layout: { layout_id } to change a new page's layout, {} to keep it.
  save: (id: number, item: number, data: JsonObject, rev: number, layout: { layout_id?: number } = {}) =>
    call<ItemView>('PUT', base(id, item), { data, rev, ...layout }),
  reset: (id: number, item: number) => call<ItemView>('POST', base(id, item) + '/reset'),
  diff: (id: number, item: number) => call<ItemDiff>('GET', base(id, item) + '/diff'),
  presence: (id: number, item: number, editing: boolean, leave = false) =>
    call<{ others: Presence[] }>('POST', base(id, item) + '/presence', { editing, leave }, { keepalive: leave }),
  translations: (id: number, item: number) => call<{ translations: Translation[]; source_lang: string }>('GET', base(id, item) + '/translations'),
  translation: (id: number, item: number, ref: string) => call<TranslationView>('GET', base(id, item) + '/translations/' + enc(ref)),
  lookupItems: (id: number, collection: number) =>
    call<{ collection: { id: number; name: string }; options: { id: number; label: string; draft: boolean }[] }>(
      'GET',
      `/packages/${id}/lookup/items?collection=${collection}`,
    ),
  lookupPages: (id: number) =>
    call<{ pages: { id: number; title: string; path: string; depth: number; site: string; published: boolean; in_mounts: boolean }[] }>(
      'GET',
      `/packages/${id}/lookup/pages`,
    ),
  lookupForms: (id: number) => call<{ key: string; name: string }[]>('GET', `/packages/${id}/lookup/forms`),
  media: (id: number, q: string, type: string) => {
    const s = new URLSearchParams();
    if (q) s.set('q', q);
    if (type) s.set('type', type);
    const text = s.toString();
    return call<{ files: MediaFile[] }>('GET', `/packages/${id}/media${text ? '?' + text : ''}`);
  },
  mediaFile: (id: number, file: number) => call<MediaFile>('GET', `/packages/${id}/media/${file}`),
  globalInfo: (id: number, gid: number) => call<GlobalInfo>('GET', `/packages/${id}/globals/${gid}`),
  globalBlocks: (id: number, gid: number) => call<{ id: number; name: string; blocks: Json[] }>('GET', `/packages/${id}/globals/${gid}/blocks`),
  myPermissions: () => call<MyPermissions>('GET', '/me/permissions'),
};
