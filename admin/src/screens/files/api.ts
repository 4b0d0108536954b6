// Typed calls and JSON shapes of the file gallery: the folders the caller may read (with the
// ancestors that lead to them), the files of a folder or of the whole library, uploads,
// replacements, changes, usage and deletion of files, and the folders' own changes.
import { call, upload } from '../../api';

export type FileAction = 'read' | 'edit' | 'create' | 'delete';
export const FILE_ACTIONS: FileAction[] = ['read', 'edit', 'create', 'delete'];

export interface FolderEntry {
  id: number;
  parent_id: number;
  name: string;
  actions: FileAction[];
  navigable: boolean;
}

export interface FolderList {
  folders: FolderEntry[];
  root: { actions: FileAction[]; navigable: boolean };
}

export interface GalleryFile {
  id: number;
  name: string;
  mime: string;
  size: number;
  width: number;
  height: number;
  alt: string;
  created_at: number;
  folder_id: number;
  url: string;
  actions: FileAction[];
  thumb?: string;
}

export interface FileRef {
  kind: string;
  id: number;
  title: string;
  path?: string;
  collection?: string;
}

export interface DraftUse {
  package_id: number;
  package: string; // empty when the caller may not see the package
  label: string;
}

export interface FileUsage {
  used: boolean;
  refs: FileRef[];
  more: number;
  drafts: DraftUse[];
}

export interface FileChange {
  name?: string;
  alt?: string;
  move?: boolean;
  folder_id?: number;
}

// The largest upload the server takes (the whole request); a larger file is refused in the
// browser before anything is sent.
export const maxFileBytes = 256 * 1024 * 1024;

const query = (p: Record<string, string | number | undefined>) => {
  const s = new URLSearchParams();
  for (const [k, v] of Object.entries(p)) if (v !== undefined && v !== '') s.set(k, String(v));
  const text = s.toString();
  return text ? '?' + text : '';
};

export const filesApi = {
  folders: () => call<FolderList>('GET', '/files/folders'),
  // folder undefined: the whole library (searching everywhere).
  list: (folder: number | undefined, q: string, type: string) =>
    call<{ files: GalleryFile[]; truncated: boolean }>('GET', '/files' + query({ folder, q, type })),
  upload: (folder: number, file: File, onProgress: (share: number) => void) =>
    upload<GalleryFile>('/files', file, { fields: { folder_id: String(folder) }, maxBytes: maxFileBytes, onProgress }),
  replace: (id: number, file: File, onProgress: (share: number) => void) =>
    upload<GalleryFile>(`/files/${id}/replace`, file, { maxBytes: maxFileBytes, onProgress }),
  update: (id: number, change: FileChange) => call<GalleryFile>('PUT', `/files/${id}`, change),
  usage: (id: number) => call<FileUsage>('GET', `/files/${id}/usage`),
  remove: (id: number) => call<void>('DELETE', `/files/${id}`),
  createFolder: (name: string, parent: number) =>
    call<{ id: number; parent_id: number | null; name: string }>('POST', '/file-folders', { name, parent_id: parent }),
  changeFolder: (id: number, change: { name?: string; move?: boolean; parent_id?: number }) => call<void>('PUT', `/file-folders/${id}`, change),
  removeFolder: (id: number) => call<void>('DELETE', `/file-folders/${id}`),
};
