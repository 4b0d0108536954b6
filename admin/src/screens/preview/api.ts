// Typed calls and JSON shapes of previews: the editor's item preview and the translation preview,
// the preview links of a package, and the public routes behind a link.
import { call } from '../../api';

// A page of the CMS's page tree as a preview names it.
export interface PageRef {
  id: number;
  title: string;
  path?: string;
  site?: string;
  // The page rendered at, where the document shows a draft of it: the draft's title (when not
  // blank) and the path the draft gives it (when it changes it).
  draft_title?: string;
  draft_path?: string;
}

export interface PreviewReply {
  url: string; // "/preview/{token}", empty when nothing was rendered
  status: number; // the CMS's status; 422 when the site's template failed
  target: PageRef | null;
  candidates: PageRef[];
  note: string; // one of previewNotes, or empty
}

export const previewNotes = ['preview.choosePage', 'preview.newPage', 'preview.newPageLayout', 'preview.willDelete', 'preview.globalStandalone'] as const;

export interface PreviewBody {
  data?: unknown;
  target?: number;
  rest?: string | null;
  layout_id?: number | null;
  compare?: 'live';
}

export interface LookupPage {
  id: number;
  title: string;
  path: string;
  depth: number;
  site: string;
  published: boolean;
  in_mounts: boolean;
}

export type LinkState = 'active' | 'expired' | 'revoked';

export interface PreviewLink {
  id: number;
  label: string;
  allow_comments: boolean;
  created_by_name: string;
  created_at: number;
  expires_at: number;
  revoked_at: number;
  revoked_by: string;
  revoke_reason: '' | 'manual' | 'published' | 'discarded';
  views: number;
  last_view_at: number;
  state: LinkState;
  copyable: boolean;
}

export interface PublicItem {
  id: number;
  kind: 'page' | 'item' | 'global';
  op: 'create' | 'update' | 'delete';
  label: string;
  path: string;
}

export interface PublicLink {
  package: { title: string; updated_at: number };
  items: PublicItem[];
  label: string;
  allow_comments: boolean;
  expires_at: number;
}

// Limits the server holds the forms to.
export const linkLimits = { label: 100, minDays: 1, maxDays: 30, defaultDays: 7, name: 80, comment: 5000 };

const pkg = (id: number) => `/packages/${id}`;

export const previewApi = {
  item: (id: number, item: number, body: PreviewBody) => call<PreviewReply>('POST', `${pkg(id)}/items/${item}/preview`, body),
  translation: (id: number, item: number, ref: string) =>
    call<PreviewReply>('POST', `${pkg(id)}/items/${item}/translations/${encodeURIComponent(ref)}/preview`, {}),
  pages: (id: number) => call<{ pages: LookupPage[] }>('GET', `${pkg(id)}/lookup/pages`),
};

export const linksApi = {
  list: (id: number) => call<{ links: PreviewLink[]; can_manage: boolean }>('GET', `${pkg(id)}/links`),
  create: (id: number, body: { label: string; days: number; allow_comments: boolean }) => call<PreviewLink & { url: string }>('POST', `${pkg(id)}/links`, body),
  copy: (id: number, link: number) => call<{ url: string }>('POST', `${pkg(id)}/links/${link}/copy`),
  revoke: (id: number, link: number) => call<void>('DELETE', `${pkg(id)}/links/${link}`),
};

// The public routes: the token goes only into these addresses.
const pub = (token: string) => `/public/p/${encodeURIComponent(token)}`;

export const publicApi = {
  link: (token: string) => call<PublicLink>('GET', pub(token)),
  preview: (token: string, item: number) => call<PreviewReply>('POST', `${pub(token)}/items/${item}/preview`, {}),
  comment: (token: string, name: string, body: string) => call<{ ok: boolean }>('POST', `${pub(token)}/comments`, { name, body }),
};

// The full address of a link's public page.
export const linkAddress = (url: string) => location.origin + url;
