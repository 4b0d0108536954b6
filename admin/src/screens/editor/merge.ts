// The merge after a revision conflict, field by field: what only the other person changed is
// taken, what only this editor changed is kept, and fields both changed (to different values) are
// left for the editor to choose.
import type { FieldMeta, Json, JsonObject } from './api';
import { fieldName } from './names';
import { getIn, sameJSON, setIn, type Path } from './store';

export interface Conflict {
  path: Path;
  label: string;
  mine: Json | undefined;
  theirs: Json | undefined;
}

// The paths that make up an item's draft: a collection item's data fields and its flag, a page's
// fields, a global block's name and blocks; fields beyond the description are added.
export function fieldPaths(kind: string, fields: FieldMeta[], ...drafts: JsonObject[]): { path: Path; label: string }[] {
  const out: { path: Path; label: string }[] = [];
  const seen = new Set<string>();
  const add = (path: Path, label: string) => {
    const k = JSON.stringify(path);
    if (seen.has(k)) return;
    seen.add(k);
    out.push({ path, label });
  };
  for (const f of fields) add(kind === 'item' && f.name !== 'published' ? ['data', f.name] : [f.name], f.label || fieldName(f.name));
  for (const d of drafts) {
    if (kind === 'item') {
      const data = d.data;
      if (data && typeof data === 'object' && !Array.isArray(data)) for (const k of Object.keys(data)) add(['data', k], k);
      if ('published' in d) add(['published'], 'published');
    } else {
      for (const k of Object.keys(d)) add([k], fieldName(k));
    }
  }
  return out;
}

// base: the draft this editor loaded; mine: the draft as edited here; theirs: the stored draft
// now. Answers the merged draft (with this editor's values where both changed) and the conflicts.
export function mergeDrafts(kind: string, fields: FieldMeta[], base: JsonObject, mine: JsonObject, theirs: JsonObject) {
  let merged: JsonObject = theirs;
  const conflicts: Conflict[] = [];
  for (const { path, label } of fieldPaths(kind, fields, base, mine, theirs)) {
    const b = getIn(base, path);
    const m = getIn(mine, path);
    const t = getIn(theirs, path);
    if (sameJSON(m, b)) continue; // only they changed it (or nobody): theirs stands
    if (sameJSON(t, b) || sameJSON(t, m)) {
      merged = setIn(merged, path, m) as JsonObject;
      continue;
    }
    merged = setIn(merged, path, m) as JsonObject;
    conflicts.push({ path, label, mine: m, theirs: t });
  }
  return { merged, conflicts };
}
