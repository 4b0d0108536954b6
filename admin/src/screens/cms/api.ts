// The CMS connection, its schema inbox and the mirrored schema: types of the server's answers and
// the calls under "/api/v1/cms" (and the page trees of "/workspaces/options").
import { signal } from '@preact/signals';
import { call } from '../../api';
import type { Layout } from '../package/items';

// A stored failure: the coded error's code, its English text and params.
export interface ErrInfo {
  code?: string;
  error: string;
  params?: Record<string, unknown>;
}

// A page layout as the item editor knows it; the layout's HTML also arrives, and is never shown or
// inserted.
export type PageLayout = Layout;

export interface CMSStatus {
  cms_version: string;
  cms_dev: boolean;
  last_sync_at: number;
  last_sync_ok: boolean;
  last_error?: ErrInfo;
  last_change_at: number;
  schema_version: string;
  last_webhook_at: number;
  last_webhook_event: string;
  areas: number;
  fields: number;
  layouts: PageLayout[] | null;
  failing_since?: number;
  fail_notified?: boolean;
}

export type WebhookState = 'none' | 'failed' | 'unreachable' | 'ok';

export interface WebhookView {
  id: string;
  url: string;
  state: WebhookState;
  error: ErrInfo | null;
  checked_at: number;
  last_received_at: number;
  last_event: string;
  target: string;
}

export interface SyncResult {
  unchanged: boolean;
  areas_new: number;
  areas_removed: number;
  fields_new: number;
  fields_changed: number;
  fields_removed: number;
  rules_removed: number;
  warnings: number;
  inbox: number;
}

// The connection view.
export interface CMSView {
  connected: boolean;
  url: string;
  insecure_url: boolean;
  token_set: boolean;
  public_url: string;
  public_url_suggestion: string;
  connected_at: number;
  connected_by: string;
  webhook: WebhookView;
  status: CMSStatus;
  inbox_open: number;
  min_version: string;
  result?: SyncResult;
}

// The result of a connection test.
export interface CMSCheck {
  url: string;
  version: string;
  dev: boolean;
  schema_version: string;
  sites: number;
  collections: number;
  block_types: number;
}

export interface CMSInput {
  url: string;
  token: string;
  public_url: string;
}

export type ReleaseState = 'new' | 'hidden' | 'released';

export interface InboxDetails {
  warning?: string;
  design?: boolean;
  type?: { from: string; to: string };
  rules_removed?: number;
}

export interface InboxEntry {
  id: number;
  at: number;
  target: 'area' | 'field';
  key: string;
  change: 'new' | 'changed' | 'removed';
  label: string;
  origin: string;
  origin_label: string;
  type: string;
  details: InboxDetails | null;
  state: 'open' | 'released' | 'hidden' | 'dismissed';
  resolved_at: number | null;
  resolved_by: string;
  target_state: ReleaseState | '';
}

export type InboxFilter = 'open' | 'done' | 'all';
export type InboxAction = 'release' | 'hide' | 'dismiss';

export interface InboxGrant {
  group_id: number;
  actions?: string[];
  access?: string;
}

export interface SchemaArea {
  key: string;
  kind: 'site' | 'collection' | 'globals';
  ref: string;
  label: string;
  info: { lang?: string; domains?: string[]; default?: boolean; slug?: string; singleton?: boolean } | null;
  blocks: boolean;
  state: ReleaseState;
}

export interface SchemaField {
  key: string;
  scope: string;
  name: string;
  label: string;
  type: string;
  required: boolean;
  has_default: boolean;
  design: boolean;
  info: { default?: unknown; block_label?: string; collection_label?: string; options?: string[]; allow?: string[]; max?: number } | null;
  sort: number;
  state: ReleaseState;
}

export interface CMSSchema {
  areas: SchemaArea[];
  fields: SchemaField[];
  actions: string[];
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

export interface TreeSite {
  id: number;
  title: string;
  state: ReleaseState | '';
  pages: PageNode[];
}

export interface WorkspaceOptions {
  sites: TreeSite[];
  tree_error?: ErrInfo;
}

export const cmsApi = {
  get: () => call<CMSView>('GET', '/cms'),
  save: (body: CMSInput) => call<CMSView>('PUT', '/cms', body),
  test: (body: CMSInput) => call<CMSCheck>('POST', '/cms/test', body),
  disconnect: () => call<void>('DELETE', '/cms'),
  sync: () => call<CMSView>('POST', '/cms/sync'),
  checkWebhook: () => call<CMSView>('POST', '/cms/webhook/check'),
  inbox: (state: InboxFilter) => call<{ entries: InboxEntry[]; open: number }>('GET', `/cms/inbox?state=${state}`),
  inboxCount: () => call<{ open: number }>('GET', '/cms/inbox/count'),
  resolve: (ids: number[], action: InboxAction, grants: InboxGrant[]) =>
    call<{ resolved: number; open: number }>('POST', '/cms/inbox/resolve', { ids, action, grants }),
  setState: (key: string, state: 'released' | 'hidden') => call<void>('POST', '/cms/state', { key, state }),
  schema: () => call<CMSSchema>('GET', '/cms/schema'),
  options: () => call<WorkspaceOptions>('GET', '/workspaces/options'),
};

// The number of open inbox entries, shown as the navigation's badge. Loaded when the shell opens
// for an administrator and after every change of the inbox.
export const inboxOpen = signal(0);

export async function refreshInboxCount() {
  try {
    inboxOpen.value = (await cmsApi.inboxCount()).open;
  } catch {
    /* the badge keeps its last number */
  }
}
