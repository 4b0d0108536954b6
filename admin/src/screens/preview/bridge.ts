// The parent side of the visual editor's message protocol (version 2) for one preview frame.
//
// The rendered page runs in an opaque origin and talks to us only by postMessage; the site's own
// scripts run in the same document and can send the same messages. So a message counts only when
// it comes from this frame's window and carries v 2, and every change it asks for is checked
// against the block information we sent (the form's own rules: own block, editable parameter,
// editable list that accepts the type and is not full) before the editor (`FrameHost`) applies it.
// A message the form would refuse is dropped without effect.

// The block types and access as the item editor reads them (`editor.block_types`).
export interface ParamType {
  name: string;
  label?: string;
  type: string;
  access: string; // "editable" | "readonly"
  default?: unknown;
}
export interface SlotType {
  name: string;
  label?: string;
  allow?: string[];
  max?: number;
  access: string;
}
export interface BlockType {
  name: string;
  label?: string;
  params: ParamType[];
  slots: SlotType[];
}

// A block of a draft: an ordinary block or a reference to a global block.
export interface DraftBlock {
  id?: string;
  type?: string;
  params?: Record<string, unknown>;
  slots?: Record<string, DraftBlock[]>;
  global?: number;
  overrides?: Record<string, unknown>;
}

// One root block list of the item: "page.blocks" or "item:{collection}:{id}:{field}".
export interface RootList {
  key: string;
  field: string;
  blocks: DraftBlock[];
  editable: boolean;
  allow?: string[];
  max?: number;
}

export type FrameMode = 'edit' | 'pick' | 'off';

export interface ParamInfo {
  type: string;
  access: 'editable' | 'readonly';
  value?: string;
}
export interface SlotInfo {
  label: string;
  editable: boolean;
  allow: string[] | null;
  max: number;
  count: number;
}
export interface BlockInfo {
  own: true;
  type: string;
  label: string;
  global?: number;
  move: boolean;
  index: number;
  last: boolean;
  full: boolean;
  listAllow: string[] | null;
  params: Record<string, ParamInfo>;
  slots: Record<string, SlotInfo>;
  editGlobal?: boolean;
}
export interface RootInfo {
  field: string;
  editable: boolean;
  allow?: string[];
}

export interface FrameConfig {
  mode: FrameMode;
  blocks: Record<string, BlockInfo>;
  roots: Record<string, RootInfo>;
  labels: Record<string, string>;
  theme: 'light' | 'dark';
  selected: string;
}

// Where a block goes: next to a block, into a slot of a block, or into an empty root list.
export type DropTarget = { ref: string; where: 'before' | 'after' } | { parent: string; slot: string } | { root: string };

// The editor behind the frame. Each operation is called only after the bridge's checks; the
// editor applies it to its form as if it had been done there (its own rules still apply).
export interface FrameHost {
  setParam(block: string, param: string, value: string): void;
  commit(): void;
  offerInsert(target: DropTarget, types: string[]): void;
  move(id: string, target: DropTarget): void;
  step(id: string, dir: -1 | 1): void;
  duplicate(id: string): void;
  remove(id: string): void; // offers to undo it
  select(ids: string[]): void;
  image(block: string, param: string): void;
  settings(id: string): void;
  editGlobal(gid: number): void;
  undo(): void;
  redo(): void;
  // Saves as the Save button does (its checks, its refusal shown in the editor).
  save(): void;
}

export const maxInputChars = 100_000;
const textTypes = new Set(['text', 'textarea', 'markdown']);

// Characters, not UTF-16 units.
function chars(s: string): number {
  return s.length <= maxInputChars ? s.length : [...s].length;
}

// The block information of the item's own blocks and the roots, from its block lists and the
// block types. `editable` is false when the item cannot be changed at all (mode "pick").
export function buildBlocks(
  roots: RootList[],
  types: BlockType[],
  editable: boolean,
  globals: { label?: (gid: number) => string; editable?: (gid: number) => boolean } = {},
): { blocks: Record<string, BlockInfo>; roots: Record<string, RootInfo>; tree: BlockTree } {
  const byName = new Map(types.map((bt) => [bt.name, bt]));
  const blocks: Record<string, BlockInfo> = {};
  const rootInfo: Record<string, RootInfo> = {};
  const tree: BlockTree = { parent: {}, list: {} };
  const walk = (list: DraftBlock[], listEditable: boolean, allow: string[] | null, max: number, parent: string | null, key: string) => {
    const full = max > 0 && list.length >= max;
    list.forEach((b, index) => {
      if (!b || typeof b !== 'object' || typeof b.id !== 'string' || !b.id || blocks[b.id]) return;
      tree.parent[b.id] = parent;
      tree.list[b.id] = key;
      const common = { own: true as const, move: listEditable, index, last: index === list.length - 1, full, listAllow: allow };
      if (b.global !== undefined && b.global !== null) {
        const gid = Number(b.global);
        blocks[b.id] = { ...common, type: '', label: globals.label?.(gid) ?? '', global: gid, params: {}, slots: {}, editGlobal: !!globals.editable?.(gid) };
        return;
      }
      const bt = byName.get(b.type ?? '');
      const params: Record<string, ParamInfo> = {};
      const slots: Record<string, SlotInfo> = {};
      for (const p of bt?.params ?? []) {
        const info: ParamInfo = { type: p.type, access: editable && p.access === 'editable' ? 'editable' : 'readonly' };
        if (p.type === 'text' || p.type === 'textarea') {
          const v = b.params?.[p.name];
          info.value = typeof v === 'string' ? v : typeof p.default === 'string' ? p.default : '';
        }
        params[p.name] = info;
      }
      for (const s of bt?.slots ?? []) {
        const inner = Array.isArray(b.slots?.[s.name]) ? b.slots![s.name] : [];
        const slotEditable = editable && s.access === 'editable';
        slots[s.name] = { label: s.label || s.name, editable: slotEditable, allow: s.allow?.length ? s.allow : null, max: s.max ?? 0, count: inner.length };
        walk(inner, slotEditable, s.allow?.length ? s.allow : null, s.max ?? 0, b.id, b.id + '/slots/' + s.name);
      }
      blocks[b.id] = { ...common, type: b.type ?? '', label: bt?.label || b.type || '', params, slots };
    });
  };
  for (const r of roots) {
    const rootEditable = editable && r.editable;
    rootInfo[r.key] = { field: r.field, editable: rootEditable, ...(r.allow?.length ? { allow: r.allow } : {}) };
    walk(Array.isArray(r.blocks) ? r.blocks : [], rootEditable, r.allow?.length ? r.allow : null, r.max ?? 0, null, r.key);
  }
  return { blocks, roots: rootInfo, tree };
}

// Whether a list with these rules takes the block.
function accepts(allow: string[] | null | undefined, b: BlockInfo): boolean {
  if (!allow || !allow.length) return true;
  return b.global === undefined && allow.includes(b.type);
}

// The rules of the list a target points into: editable, accepted types, full; null when the
// target names nothing the form knows.
function targetList(cfg: FrameConfig, target: unknown): { editable: boolean; allow: string[] | null; full: boolean; sameAs?: string } | null {
  if (!target || typeof target !== 'object') return null;
  const t = target as Record<string, unknown>;
  if (typeof t.ref === 'string' && (t.where === 'before' || t.where === 'after')) {
    const b = cfg.blocks[t.ref];
    if (!b) return null;
    return { editable: b.move, allow: b.listAllow, full: b.full, sameAs: t.ref };
  }
  if (typeof t.parent === 'string' && typeof t.slot === 'string') {
    const s = cfg.blocks[t.parent]?.slots[t.slot];
    if (!s) return null;
    return { editable: s.editable, allow: s.allow, full: s.max > 0 && s.count >= s.max };
  }
  if (typeof t.root === 'string') {
    const r = cfg.roots[t.root];
    if (!r) return null;
    return { editable: r.editable, allow: r.allow ?? null, full: false };
  }
  return null;
}

// The block types a target accepts, in the order of the type list.
export function insertTypes(cfg: FrameConfig, types: BlockType[], target: unknown): string[] {
  const list = targetList(cfg, target);
  if (!list || !list.editable || list.full) return [];
  return types.map((bt) => bt.name).filter((n) => !list.allow || list.allow.includes(n));
}

// Where each own block sits: the id of the block whose slot holds it (null at a root) and the key
// of its list.
export interface BlockTree {
  parent: Record<string, string | null>;
  list: Record<string, string>;
}

export class FrameBridge {
  private ready = false;
  private sent = '';
  private lastSelect = '';
  scrollY = 0;

  constructor(
    public frameEl: () => HTMLIFrameElement | null,
    private config: FrameConfig,
    private readonly host: FrameHost | null,
    private types: BlockType[] = [],
    private tree: BlockTree = { parent: {}, list: {} },
  ) {}

  // A new document is loading: nothing goes to the frame until it says it is ready.
  reset() {
    this.ready = false;
    this.sent = '';
    this.lastSelect = '';
  }

  // The current configuration; sent when it changed and the document is ready.
  update(config: FrameConfig, types: BlockType[] = this.types, tree: BlockTree = this.tree) {
    this.config = config;
    this.types = types;
    this.tree = tree;
    this.push();
  }

  private post(msg: unknown) {
    this.frameEl()?.contentWindow?.postMessage(msg, '*');
  }

  private push() {
    if (!this.ready) return;
    // A change of the selection alone is a tc-select, which keeps the page's editing state.
    const text = JSON.stringify({ ...this.config, selected: '' });
    if (text !== this.sent) {
      this.sent = text;
      this.lastSelect = this.config.selected;
      this.post({ type: 'tc-config', ...this.config });
    } else if (this.config.selected !== this.lastSelect) {
      this.lastSelect = this.config.selected;
      this.post({ type: 'tc-select', id: this.config.selected, scroll: true });
    }
  }

  // Shows a value of the form in every place of the page that renders it.
  set(block: string, param: string, value: string) {
    if (this.ready) this.post({ type: 'tc-set', block, param, value });
  }

  // The message listener: answers true when the message was this frame's and was acted on.
  handle = (e: MessageEvent): boolean => {
    const win = this.frameEl()?.contentWindow;
    if (!win || e.source !== win) return false;
    const m = e.data as Record<string, unknown> | null;
    if (!m || typeof m !== 'object' || m.v !== 2 || typeof m.type !== 'string') return false;
    const cfg = this.config;
    const edit = cfg.mode === 'edit' && this.host !== null;
    const h = this.host;
    const own = (id: unknown) => (typeof id === 'string' ? cfg.blocks[id] : undefined);
    switch (m.type) {
      case 'tc-ready':
        this.ready = true;
        this.sent = '';
        this.push();
        return true;
      case 'tc-scroll':
        if (typeof m.y === 'number' && Number.isFinite(m.y) && m.y >= 0) this.scrollY = Math.round(m.y);
        return true;
      case 'tc-pick': {
        if (!h || cfg.mode === 'off' || !Array.isArray(m.ids)) return false;
        const ids = m.ids.filter((x): x is string => typeof x === 'string');
        h.select(ids);
        return true;
      }
      case 'tc-save':
        if (!h) return false;
        h.save();
        return true;
      case 'tc-undo':
      case 'tc-redo':
        if (!edit) return false;
        if (m.type === 'tc-undo') h!.undo();
        else h!.redo();
        return true;
    }
    if (!edit) return false;
    switch (m.type) {
      case 'tc-input': {
        const b = own(m.block);
        if (!b || b.global !== undefined || typeof m.param !== 'string' || typeof m.value !== 'string') return false;
        const p = Object.prototype.hasOwnProperty.call(b.params, m.param) ? b.params[m.param] : undefined;
        if (!p || p.access !== 'editable' || !textTypes.has(p.type) || chars(m.value) > maxInputChars) return false;
        h!.setParam(m.block as string, m.param, m.value);
        this.set(m.block as string, m.param, m.value);
        return true;
      }
      case 'tc-commit':
        if (!own(m.block)) return false;
        h!.commit();
        return true;
      case 'tc-image': {
        const b = own(m.block);
        const p = b && typeof m.param === 'string' && Object.prototype.hasOwnProperty.call(b.params, m.param) ? b.params[m.param] : undefined;
        if (!b || b.global !== undefined || !p || p.type !== 'image' || p.access !== 'editable') return false;
        h!.image(m.block as string, m.param as string);
        return true;
      }
      case 'tc-insert': {
        const types = insertTypes(cfg, this.types, m.target);
        if (!types.length) return false;
        h!.offerInsert(m.target as DropTarget, types);
        return true;
      }
      case 'tc-move': {
        const b = own(m.id);
        const list = targetList(cfg, m.target);
        if (!b || !b.move || !list || !list.editable) return false;
        const t = m.target as Record<string, unknown>;
        if (t.ref === m.id || (typeof t.parent === 'string' && this.inside(t.parent, m.id as string))) return false;
        const sameList = list.sameAs !== undefined && this.siblings(m.id as string, list.sameAs);
        if (!sameList && (list.full || !accepts(list.allow, b))) return false;
        h!.move(m.id as string, m.target as DropTarget);
        return true;
      }
      case 'tc-step': {
        const b = own(m.id);
        if (!b || !b.move || (m.dir !== -1 && m.dir !== 1)) return false;
        if ((m.dir === -1 && b.index === 0) || (m.dir === 1 && b.last)) return false;
        h!.step(m.id as string, m.dir);
        return true;
      }
      case 'tc-duplicate': {
        const b = own(m.id);
        if (!b || !b.move || b.full) return false;
        h!.duplicate(m.id as string);
        return true;
      }
      case 'tc-delete': {
        const b = own(m.id);
        if (!b || !b.move) return false;
        h!.remove(m.id as string);
        return true;
      }
      case 'tc-settings':
        if (!own(m.id)) return false;
        h!.settings(m.id as string);
        return true;
      case 'tc-edit-global': {
        const gid = m.gid;
        if (typeof gid !== 'number' || !Object.values(cfg.blocks).some((b) => b.global === gid && b.editGlobal)) return false;
        h!.editGlobal(gid);
        return true;
      }
    }
    return false;
  };

  private siblings(a: string, b: string): boolean {
    const la = this.tree.list[a];
    return la !== undefined && la === this.tree.list[b];
  }

  // Whether block `id` lies inside block `outer` (or is it).
  private inside(id: string, outer: string): boolean {
    let cur: string | null | undefined = id;
    for (let guard = 0; cur && guard < 1000; guard++) {
      if (cur === outer) return true;
      cur = this.tree.parent[cur];
    }
    return false;
  }
}
