// Reasons, texts and the folder tree shared by the parts of the file gallery.
import { ApiError, errorText } from '../../api';
import { t } from '../../i18n';
import { viewingReason } from '../work/common';
import type { FileAction, FolderEntry, FolderList } from './api';

// The text of a refusal: the gallery's own "perm.denied" carries no params, so it gets the
// gallery's text instead of the one that names an area.
export function fileErrorText(e: unknown): string {
  if (e instanceof ApiError && e.code === 'perm.denied' && !e.params?.area) return t('gallery.denied');
  return errorText(e);
}

export const actionText = (a: FileAction) => t('gallery.actions.' + a);

// Why an action is not open in a folder (or on a file, whose actions are its folder's), or null
// when it is: viewing as another user changes nothing; a missing right is named together with
// where rights come from.
export function actionReason(actions: readonly string[], need: FileAction): string | null {
  if (need !== 'read') {
    const viewing = viewingReason();
    if (viewing) return viewing;
  }
  return actions.includes(need) ? null : t('gallery.reasons.needs', { right: actionText(need) });
}

// The extension of a file name or address (from its last dot on, lower case), "" without one.
export function extOf(nameOrAddress: string): string {
  const path = nameOrAddress.split(/[?#]/, 1)[0]!;
  const last = path.slice(path.lastIndexOf('/') + 1);
  const dot = last.lastIndexOf('.');
  return dot < 0 ? '' : last.slice(dot).toLowerCase();
}

export const ROOT = 0;

export interface TreeRow {
  id: number;
  name: string;
  depth: number;
  navigable: boolean;
  actions: FileAction[];
}

export class FolderTree {
  readonly byId = new Map<number, FolderEntry>();
  readonly rows: TreeRow[] = [];
  readonly root: FolderList['root'];

  constructor(list: FolderList) {
    this.root = list.root;
    for (const f of list.folders) this.byId.set(f.id, f);
    const children = new Map<number, FolderEntry[]>();
    for (const f of list.folders) {
      // A folder whose parent is not listed hangs below the root (the list is sorted by name).
      const p = this.byId.has(f.parent_id) ? f.parent_id : ROOT;
      children.set(p, [...(children.get(p) ?? []), f]);
    }
    const seen = new Set<number>();
    const walk = (parent: number, depth: number) => {
      for (const f of children.get(parent) ?? []) {
        if (seen.has(f.id)) continue;
        seen.add(f.id);
        this.rows.push({ id: f.id, name: f.name, depth, navigable: f.navigable, actions: f.actions });
        walk(f.id, depth + 1);
      }
    };
    walk(ROOT, 1);
  }

  actions(id: number): FileAction[] {
    return id === ROOT ? this.root.actions : (this.byId.get(id)?.actions ?? []);
  }

  navigable(id: number): boolean {
    return id === ROOT ? this.root.navigable : !!this.byId.get(id)?.navigable;
  }

  // "/" for the root, else the names from the top down joined by " / ".
  path(id: number): string {
    const names: string[] = [];
    const seen = new Set<number>();
    let cur = this.byId.get(id);
    while (cur && !seen.has(cur.id)) {
      seen.add(cur.id);
      names.unshift(cur.name);
      cur = this.byId.get(cur.parent_id);
    }
    return names.length ? names.join(' / ') : '/';
  }

  // Whether folder id lies in the branch of top (top itself included).
  within(id: number, top: number): boolean {
    const seen = new Set<number>();
    let cur: number | undefined = id;
    while (cur !== undefined && !seen.has(cur)) {
      if (cur === top) return true;
      seen.add(cur);
      cur = this.byId.get(cur)?.parent_id;
    }
    return false;
  }

  // The folders (the root first) in which the caller may create, as [id, path] choices.
  creatable(except?: (id: number) => boolean): [number, string][] {
    const out: [number, string][] = [];
    if (this.root.actions.includes('create') && !except?.(ROOT)) out.push([ROOT, t('gallery.rootName')]);
    for (const r of this.rows) if (r.actions.includes('create') && !except?.(r.id)) out.push([r.id, this.path(r.id)]);
    return out;
  }

  // The folder to open when none is named: the root when readable, else the first readable one.
  firstReadable(): number | undefined {
    if (this.root.navigable) return ROOT;
    return this.rows.find((r) => r.navigable)?.id;
  }
}
