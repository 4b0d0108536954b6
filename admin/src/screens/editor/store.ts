// The state of one open item editor and the operations that change it. The form, the keyboard
// and any other driver (the visual editor frame, the preview panel) change the draft only through
// these operations, so undo and redo see every change.
//
//   const ed = createEditor(view);          // view: the item as GET items/{item} gives it
//   ed.draft.value                          // the draft as edited now (immutable; replaced on change)
//   ed.setParam(['blocks', 0, 'params', 'title'], 'Hello')   // any value by its path in the draft
//   ed.setBlockParam(blockId, 'title', 'Hello')               // the same by the block's id
//   ed.insertBlock(['blocks'], 1, 'hero')   // a new block of a type (defaults filled), answers its id
//   ed.insertGlobal(['blocks'], 0, 12)      // a reference to global block 12
//   ed.moveBlock(['blocks'], 0, ['blocks', 2, 'slots', 'main'], 0)
//   ed.duplicateBlock(['blocks'], 1); ed.removeBlock(['blocks'], 1)
//   ed.undo(); ed.redo()                    // one step per field edit or block operation
//   ed.commitStep()                         // ends the running field edit (on blur, on change)
//   ed.select(blockId); ed.openSettings(blockId)   // opens the block with its ancestors, shows it
//   ed.toggleBlock(blockId); ed.isOpen(blockId)     // the form's open blocks (any number, any depth)
//   ed.setSaver(fn); ed.save()              // the screen's save, for the keyboard and the frame
//   ed.setLayout(3); ed.layoutBody()        // a new page's layout; { layout_id } for a save or preview
//   ed.locate(blockId)                      // { list, index } of a block anywhere in the draft
//
// A block is { id, type, params: {...}, slots: { name: [blocks] } }; a reference to a global block
// is { id, global, overrides: { blockId: { param: value } } }. A list is named by the path of its
// array in the draft: ['blocks'] for a page's or a global block's blocks, ['data', 'body'] for a
// collection item's block field, [..., 'slots', name] for a slot.
import { batch, computed, signal } from '@preact/signals';
import type { BlockType, ItemView, Json, JsonObject } from './api';

export type Path = (string | number)[];

// The value at path, or undefined.
export function getIn(root: Json | undefined, path: Path): Json | undefined {
  let cur: Json | undefined = root;
  for (const p of path) {
    if (cur === null || typeof cur !== 'object') return undefined;
    cur = (cur as Record<string | number, Json>)[p as never];
  }
  return cur;
}

// A copy of root with value at path; the objects and arrays along the path are copied, everything
// else is shared. Missing containers are made (an array for a numeric step, else an object).
export function setIn(root: Json | undefined, path: Path, value: Json | undefined): Json {
  if (!path.length) return value as Json;
  const [head, ...rest] = path;
  const cur = root !== null && typeof root === 'object' ? root : typeof head === 'number' ? [] : {};
  const child = (cur as Record<string | number, Json>)[head as never];
  const next = setIn(child, rest, value);
  if (Array.isArray(cur)) {
    const copy = cur.slice();
    copy[head as number] = next;
    return copy;
  }
  const copy: JsonObject = { ...(cur as JsonObject) };
  if (value === undefined && !rest.length) delete copy[head as string];
  else copy[head as string] = next;
  return copy;
}

// Equality of JSON values by content; null, a missing value and the empty text count as equal,
// as the server compares drafts.
export function sameJSON(a: Json | undefined, b: Json | undefined): boolean {
  const empty = (v: Json | undefined) => v === undefined || v === null || v === '';
  if (empty(a) && empty(b)) return true;
  return canonical(a) === canonical(b);
}

function canonical(v: Json | undefined): string {
  if (v === undefined) return 'null';
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  return (
    '{' +
    Object.keys(v)
      .sort()
      .map((k) => JSON.stringify(k) + ':' + canonical(v[k]))
      .join(',') +
    '}'
  );
}

// A new block id: 8 random bytes in hex, made in the browser.
export function newBlockId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// A new block of the type with its parameters' defaults and an empty list per slot.
export function newBlock(type: BlockType | undefined, name: string): JsonObject {
  const params: JsonObject = {};
  const slots: JsonObject = {};
  for (const p of type?.params ?? []) if (p.default !== undefined) params[p.name] = p.default;
  for (const s of type?.slots ?? []) slots[s.name] = [];
  return { id: newBlockId(), type: name, params, slots };
}

// The same block with new ids for it and every block in its slots.
function renewIds(b: Json): Json {
  if (!b || typeof b !== 'object' || Array.isArray(b)) return b;
  const out: JsonObject = { ...b, id: newBlockId() };
  const slots = b.slots;
  if (slots && typeof slots === 'object' && !Array.isArray(slots)) {
    const copy: JsonObject = {};
    for (const [k, v] of Object.entries(slots)) copy[k] = Array.isArray(v) ? v.map(renewIds) : v;
    out.slots = copy;
  }
  return out;
}

const samePath = (a: Path | null, b: Path) => !!a && a.length === b.length && a.every((p, i) => p === b[i]);

export type EditorStore = ReturnType<typeof createEditor>;

export function createEditor(view: ItemView) {
  // The item as last read or saved; the draft as edited; the history of drafts.
  const item = signal<ItemView>(view);
  const draft = signal<JsonObject>(view.draft);
  const savedDraft = signal<JsonObject>(view.draft);
  const past = signal<JsonObject[]>([]);
  const future = signal<JsonObject[]>([]);
  const selected = signal<string | null>(null);
  const settings = signal<string | null>(null);
  // The blocks open in the form; a new object on every change. `reveal` names the block the form
  // is to bring into view (a new object each time, so asking twice scrolls twice).
  const openBlocks = signal<ReadonlySet<string>>(new Set());
  const reveal = signal<{ id: string } | null>(null);
  let saver: (() => Promise<void>) | null = null;
  // The layout chosen for a new page (0: the parent page's frame); only a new page has one to choose.
  const layoutChoosable = (v: ItemView) => v.kind === 'page' && v.op === 'create';
  const layout = signal(view.layout_id ?? 0);
  // The path of the field edit that is still running (its keystrokes are one step).
  let open: Path | null = null;
  // Bumped by every change; drivers that mirror the draft (a preview) watch it.
  const version = signal(0);

  const layoutChanged = computed(() => layoutChoosable(item.value) && layout.value !== (item.value.layout_id ?? 0));
  // By identity: cheap on every keystroke of a large draft (undo back to the saved draft gives the
  // same object again; an edit that ends where it began still counts as a change).
  const dirty = computed(() => draft.value !== savedDraft.value || layoutChanged.value);
  const canUndo = computed(() => past.value.length > 0);
  const canRedo = computed(() => future.value.length > 0);

  function apply(next: JsonObject, editPath: Path | null) {
    batch(() => {
      if (!(editPath && samePath(open, editPath))) past.value = [...past.value.slice(-199), draft.value];
      future.value = [];
      draft.value = next;
      version.value++;
    });
    open = editPath;
  }

  function list(path: Path): Json[] {
    const v = getIn(draft.value, path);
    return Array.isArray(v) ? v : [];
  }

  function withList(path: Path, fn: (l: Json[]) => void) {
    const l = list(path).slice();
    fn(l);
    apply(setIn(draft.value, path, l) as JsonObject, null);
  }

  // Every list of blocks in the draft: the top-level block fields and the slots within them.
  function findIn(l: Json[], path: Path, id: string): { list: Path; index: number } | null {
    for (let i = 0; i < l.length; i++) {
      const b = l[i];
      if (!b || typeof b !== 'object' || Array.isArray(b)) continue;
      if (b.id === id) return { list: path, index: i };
      const slots = b.slots;
      if (slots && typeof slots === 'object' && !Array.isArray(slots)) {
        for (const [name, sub] of Object.entries(slots)) {
          if (!Array.isArray(sub)) continue;
          const hit = findIn(sub, [...path, i, 'slots', name], id);
          if (hit) return hit;
        }
      }
    }
    return null;
  }

  // The ids of the blocks whose slots hold the block, outermost first (empty at a top level or
  // when the block is not in the draft).
  function ancestors(id: string): string[] {
    const at = ops.locate(id);
    if (!at) return [];
    const out: string[] = [];
    for (let i = 0; i < at.list.length; i++) {
      if (at.list[i + 1] !== 'slots') continue;
      const b = getIn(draft.value, at.list.slice(0, i + 1));
      if (b && typeof b === 'object' && !Array.isArray(b) && typeof b.id === 'string') out.push(b.id);
    }
    return out;
  }

  function openWith(id: string) {
    const want = [...ancestors(id), id];
    if (want.every((x) => openBlocks.value.has(x))) return;
    const next = new Set(openBlocks.value);
    for (const x of want) next.add(x);
    openBlocks.value = next;
  }

  const ops = {
    item,
    draft,
    savedDraft,
    selected,
    settings,
    openBlocks,
    reveal,
    version,
    layout,
    layoutChanged,
    dirty,
    canUndo,
    canRedo,
    past,
    future,
    blockTypes: () => item.value.editor.block_types,
    blockType: (name: string) => item.value.editor.block_types.find((t) => t.name === name),

    get: (path: Path) => getIn(draft.value, path),
    setLayout(id: number) {
      if (!layoutChoosable(item.value) || id === layout.value) return;
      batch(() => {
        layout.value = id;
        version.value++;
      });
    },
    // The layout part of a save's body (only when it changed: absent keeps the stored one) or of a
    // preview's (a new page always names the layout it is to be shown in).
    layoutBody(purpose: 'save' | 'preview'): { layout_id?: number } {
      if (!layoutChoosable(item.value)) return {};
      if (purpose === 'save' && !layoutChanged.value) return {};
      return { layout_id: layout.value };
    },
    // Sets one value; keystrokes into the same path are one undo step until commitStep().
    setParam(path: Path, value: Json | undefined) {
      if (sameJSON(getIn(draft.value, path), value) && getIn(draft.value, path) === value) return;
      apply(setIn(draft.value, path, value) as JsonObject, path);
    },
    setBlockParam(id: string, name: string, value: Json) {
      const at = ops.locate(id);
      if (at) ops.setParam([...at.list, at.index, 'params', name], value);
    },
    commitStep() {
      open = null;
    },
    locate(id: string): { list: Path; index: number } | null {
      for (const [k, v] of Object.entries(draft.value)) {
        if (Array.isArray(v)) {
          const hit = findIn(v, [k], id);
          if (hit) return hit;
        }
        if (k === 'data' && v && typeof v === 'object' && !Array.isArray(v)) {
          for (const [f, fv] of Object.entries(v)) {
            if (!Array.isArray(fv)) continue;
            const hit = findIn(fv, ['data', f], id);
            if (hit) return hit;
          }
        }
      }
      return null;
    },
    insertBlock(listPath: Path, index: number, type: string): string {
      const b = newBlock(ops.blockType(type), type);
      withList(listPath, (l) => l.splice(Math.max(0, Math.min(index, l.length)), 0, b));
      ops.select(b.id as string);
      return b.id as string;
    },
    insertGlobal(listPath: Path, index: number, gid: number): string {
      const b: JsonObject = { id: newBlockId(), global: gid, overrides: {} };
      withList(listPath, (l) => l.splice(Math.max(0, Math.min(index, l.length)), 0, b));
      ops.select(b.id as string);
      return b.id as string;
    },
    // Moves a block; within one list the index is the place in the list after the removal.
    moveBlock(fromList: Path, fromIndex: number, toList: Path, toIndex: number) {
      const src = list(fromList);
      const b = src[fromIndex];
      if (b === undefined) return;
      if (samePath(fromList, toList)) {
        withList(fromList, (l) => {
          l.splice(fromIndex, 1);
          l.splice(Math.max(0, Math.min(toIndex, l.length)), 0, b);
        });
        return;
      }
      // Remove first, then insert into the target as it stands after the removal: a target inside
      // a later sibling of the moved block (in one of its slots) moved up by one. A block is never
      // moved into its own slots (the drop zones refuse it).
      const under = toList.length > fromList.length && samePath(fromList, toList.slice(0, fromList.length));
      const at = under ? (toList[fromList.length] as number) : -1;
      if (at === fromIndex) return;
      if (under && at > fromIndex) toList = [...toList.slice(0, fromList.length), at - 1, ...toList.slice(fromList.length + 1)];
      let next = setIn(
        draft.value,
        fromList,
        src.filter((_, i) => i !== fromIndex),
      ) as JsonObject;
      const target = getIn(next, toList);
      const tl = Array.isArray(target) ? target.slice() : [];
      tl.splice(Math.max(0, Math.min(toIndex, tl.length)), 0, b);
      next = setIn(next, toList, tl) as JsonObject;
      apply(next, null);
    },
    duplicateBlock(listPath: Path, index: number): string | null {
      const b = list(listPath)[index];
      if (b === undefined) return null;
      const copy = renewIds(b) as JsonObject;
      withList(listPath, (l) => l.splice(index + 1, 0, copy));
      ops.select(copy.id as string);
      return copy.id as string;
    },
    removeBlock(listPath: Path, index: number) {
      const b = list(listPath)[index] as JsonObject | undefined;
      withList(listPath, (l) => l.splice(index, 1));
      if (b && b.id === selected.value) selected.value = null;
    },
    undo() {
      const p = past.value;
      if (!p.length) return;
      batch(() => {
        future.value = [draft.value, ...future.value];
        draft.value = p[p.length - 1]!;
        past.value = p.slice(0, -1);
        version.value++;
      });
      open = null;
    },
    redo() {
      const f = future.value;
      if (!f.length) return;
      batch(() => {
        past.value = [...past.value, draft.value];
        draft.value = f[0]!;
        future.value = f.slice(1);
        version.value++;
      });
      open = null;
    },
    // Selects a block; the form opens it and the blocks around it.
    select(id: string | null) {
      batch(() => {
        selected.value = id;
        if (id) openWith(id);
      });
    },
    // Opens a block with its ancestors and asks the form to bring it into view (the frame's
    // settings button, a link to the block).
    openSettings(id: string | null) {
      batch(() => {
        if (id) {
          selected.value = id;
          openWith(id);
          reveal.value = { id };
        }
        settings.value = id;
      });
    },
    isOpen: (id: string) => openBlocks.value.has(id),
    // Opens or closes one block; the blocks inside keep their state for when it opens again.
    toggleBlock(id: string) {
      const next = new Set(openBlocks.value);
      if (!next.delete(id)) next.add(id);
      openBlocks.value = next;
    },
    ancestors,
    // The screen's save (the same checks as its Save button); a no-op until a screen sets one.
    setSaver(fn: (() => Promise<void>) | null) {
      saver = fn;
    },
    save: () => (saver ? saver() : Promise.resolve()),
    // Replaces the whole draft as one step (the merge after a conflict).
    replace(next: JsonObject) {
      apply(next, null);
    },
    // The item as stored now, read after a conflict: its revision and draft become the base of the
    // next save; the draft as edited here stays.
    rebase(v: ItemView) {
      batch(() => {
        item.value = v;
        savedDraft.value = v.draft;
      });
    },
    // The item as the server answered a save or a reset: the draft becomes the saved state.
    // A draft changed since the save was sent keeps those changes.
    saved(v: ItemView, sent?: JsonObject, sentLayout?: number) {
      batch(() => {
        const keep = sent !== undefined && draft.value !== sent;
        if (sentLayout === undefined || layout.value === sentLayout) layout.value = v.layout_id ?? 0;
        item.value = v;
        savedDraft.value = v.draft;
        if (!keep) {
          draft.value = v.draft;
          version.value++;
        }
      });
      open = null;
    },
  };
  return ops;
}
