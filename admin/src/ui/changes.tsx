// The changes of one object in the words of its editor: fields and parameters by their labels,
// blocks by their type's name and their first text, global blocks by their names, moves as moves,
// images by their names with a thumbnail, and texts old → new with the words that went and came
// marked. Used wherever a person reads what a draft changes.
import { useEffect, useState } from 'preact/hooks';
import { has, t } from '../i18n';
import type { BlockType, Change, FieldMeta, GlobalRef, Json, JsonObject, ParamChange, TreeChange } from '../screens/editor/api';
import { isRichType, RichOldNew, SameLooking } from './richchanges';
import { looksSame } from './richdiff';
import { wordDiff, type Part } from './worddiff';

export interface MediaRef {
  name: string;
  thumb?: string;
}

export interface ChangeContext {
  fields: FieldMeta[];
  blockTypes: BlockType[];
  globals: GlobalRef[];
  // The two versions compared, to name blocks by their content.
  before: JsonObject;
  after: JsonObject;
  // The name and thumbnail of a media file, or null when it cannot be read; answers are kept per
  // `mediaScope` (the connection, the account and the package they were read for).
  media?: (id: number) => Promise<MediaRef | null>;
  mediaScope?: string;
}

const isObj = (v: unknown): v is JsonObject => !!v && typeof v === 'object' && !Array.isArray(v);

// The text of markup, parsed without running or loading anything, with `mark` after each end that
// `ends` finds.
const textOf = (v: string, ends: RegExp, mark: string) => new DOMParser().parseFromString(v.replace(ends, '$&' + mark), 'text/html').body.textContent ?? '';

// Markup as the text a reader sees (the start and end of a paragraph, item, list, heading or
// division and a line break count as a space).
export function plain(v: string): string {
  if (!/[<&]/.test(v)) return v;
  return textOf(v, /<\/?(p|li|ul|ol|h\d|div|blockquote|br)\b[^>]*>/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

const clip = (s: string, max: number) => (s.length > max ? s.slice(0, max - 1) + '…' : s);

// The first line of a text or of markup as a reader sees it (in markup: up to the end of the first
// paragraph, item, heading or division, or a line break), at most max characters.
export function firstLine(v: string, max: number): string {
  // Line ends in markup's source are spaces.
  const text = /[<&]/.test(v) ? textOf(v.replace(/\s+/g, ' '), /<br\s*\/?>|<\/(p|li|h\d|div)>/gi, '\n') : v;
  const line = text.split('\n').find((l) => l.trim()) ?? '';
  return clip(line.replace(/\s+/g, ' ').trim(), max);
}

const textParams = new Set(['text', 'string', 'textarea', 'markdown', 'richtext', 'html']);

// A block's own text as a reader sees it: its first text parameter (in its type's order) holding
// a text, the markup of a rich text removed (a plain text is never read as markup), at most max
// characters. Without its type, its first text value that is more than a number.
export function blockText(b: JsonObject, bt: BlockType | undefined, max: number): string {
  const params = isObj(b.params) ? b.params : {};
  const values = bt
    ? bt.params.filter((p) => textParams.has(p.type)).map((p) => [params[p.name], isRichType(p.type)] as const)
    : Object.values(params).map((v) => [v, true] as const);
  for (const [v, rich] of values) {
    if (typeof v !== 'string') continue;
    const text = (rich ? plain(v) : v).replace(/\s+/g, ' ').trim();
    if (text && (bt || !/^\d+$/.test(text))) return clip(text, max);
  }
  return '';
}

const fixedName = (name: string) => (has('editor.fieldNames.' + name) ? t('editor.fieldNames.' + name) : name);

// Every block of a tree by its key (its id; a global reference without id by its global).
function blockIndex(value: Json | undefined, out = new Map<string, JsonObject>()): Map<string, JsonObject> {
  if (!Array.isArray(value)) return out;
  for (const b of value) {
    if (!isObj(b)) continue;
    const key = typeof b.id === 'string' && b.id ? b.id : b.global !== undefined ? 'global:' + String(b.global) : 'anon:' + String(b.type ?? '');
    out.set(key, b);
    if (isObj(b.slots)) for (const list of Object.values(b.slots)) blockIndex(list, out);
  }
  return out;
}

function blocksOf(obj: JsonObject, field: string): Json | undefined {
  if (field in obj) return obj[field];
  const data = obj.data;
  return isObj(data) ? data[field] : undefined;
}

// A block's text, else the first text of the blocks in its slots.
function firstText(b: JsonObject, types: BlockType[]): string {
  const own = blockText(
    b,
    types.find((t) => t.name === b.type),
    60,
  );
  if (own) return own;
  if (isObj(b.slots))
    for (const list of Object.values(b.slots))
      if (Array.isArray(list))
        for (const inner of list) {
          const text = isObj(inner) ? firstText(inner, types) : '';
          if (text) return text;
        }
  return '';
}

class Namer {
  private before: Map<string, JsonObject>;
  private after: Map<string, JsonObject>;
  constructor(
    private ctx: ChangeContext,
    field: string,
  ) {
    this.before = blockIndex(blocksOf(ctx.before, field));
    this.after = blockIndex(blocksOf(ctx.after, field));
  }
  type(name: string): BlockType | undefined {
    return this.ctx.blockTypes.find((b) => b.name === name);
  }
  block(key: string, type: string, global?: number, old = false): string {
    const b = (old ? (this.before.get(key) ?? this.after.get(key)) : (this.after.get(key) ?? this.before.get(key))) ?? {};
    if (type === 'global' || b.global !== undefined) {
      const id = Number(global ?? b.global ?? 0);
      const g = this.ctx.globals.find((x) => x.id === id);
      return g ? t('package.changes.global', { name: g.name }) : t('package.changes.globalUnknown');
    }
    const label = this.type(type)?.label || t('package.changes.unknownBlock');
    const text = firstText(b, this.ctx.blockTypes);
    return text ? t('package.changes.blockWithText', { type: label, text }) : label;
  }
  place(parent: string | undefined, slot: string | undefined, old = false): string {
    if (!parent) return t('package.changes.top');
    const p = (old ? (this.before.get(parent) ?? this.after.get(parent)) : (this.after.get(parent) ?? this.before.get(parent))) ?? {};
    const type = typeof p.type === 'string' ? p.type : '';
    const slotLabel = this.type(type)?.slots.find((s) => s.name === slot)?.label || slot || '';
    return t('package.changes.inSlot', { slot: slotLabel, block: this.block(parent, type, undefined, old) });
  }
  // A parameter's declaration; a global block's overrides are named "<block>.<parameter>".
  private paramMeta(type: string, name: string) {
    const bare = type === 'global' && name.includes('.') ? name.slice(name.indexOf('.') + 1) : name;
    const bt = type === 'global' ? this.ctx.blockTypes.find((b) => b.params.some((p) => p.name === bare)) : this.type(type);
    return { bare, meta: bt?.params.find((p) => p.name === bare) };
  }
  param(type: string, name: string): string {
    const { bare, meta } = this.paramMeta(type, name);
    return meta?.label || bare;
  }
  paramType(type: string, name: string): string {
    return this.paramMeta(type, name).meta?.type ?? '';
  }
}

// Media names by scope and file; a lookup that failed is not kept, so that the next one asks again.
const mediaCache = new Map<string, Promise<MediaRef | null>>();

function MediaName({ id, ctx }: { id: number; ctx: ChangeContext }) {
  const [ref, setRef] = useState<MediaRef | null>(null);
  const key = `${ctx.mediaScope ?? ''}|${id}`;
  useEffect(() => {
    if (!ctx.media) return;
    let p = mediaCache.get(key);
    if (!p) {
      p = ctx.media(id).catch(() => {
        mediaCache.delete(key);
        return null;
      });
      mediaCache.set(key, p);
    }
    let live = true;
    setRef(null);
    void p.then((r) => live && setRef(r));
    return () => {
      live = false;
    };
  }, [key]);
  if (!ref) return <span>{t('package.changes.imageUnnamed')}</span>;
  return (
    <span class="chg-media">
      {ref.thumb && <img src={ref.thumb} alt="" width={32} height={32} loading="lazy" />}
      {ref.name}
    </span>
  );
}

const isMediaType = (type: string) => type === 'image' || type === 'file' || type === 'media';

function Scalar({ v, type, ctx }: { v: Json | undefined; type: string; ctx: ChangeContext }) {
  if (v === undefined || v === null || v === '') return <em class="muted">{t('package.changes.empty')}</em>;
  if (typeof v === 'boolean') return <span>{v ? t('package.changes.yes') : t('package.changes.no')}</span>;
  if (typeof v === 'number' && isMediaType(type)) return <MediaName id={v} ctx={ctx} />;
  if (typeof v === 'string') return <span>{isRichType(type) ? plain(v) : v}</span>;
  if (typeof v === 'number') return <span>{String(v)}</span>;
  if (Array.isArray(v)) return <span>{t('package.changes.entries', { count: v.length })}</span>;
  return <span>{t('package.changes.complex')}</span>;
}

// The parts of a word diff, those only on their side marked.
export const Marked = ({ parts }: { parts: Part[] }) => <>{parts.map((p, i) => (p.marked ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}</>;

// Old → new; two texts with the words that went and came marked (a plain text as it is stored,
// never read as markup); rich text formatted (with what its words do not show); a text that looks
// the same with its invisible characters named.
export function OldNew({ from, to, type, ctx }: { from: Json | undefined; to: Json | undefined; type: string; ctx: ChangeContext }) {
  const texts = typeof from === 'string' && typeof to === 'string';
  if (texts && isRichType(type)) return <RichOldNew from={from} to={to} />;
  if (texts && from && to) {
    if (looksSame(from, to)) return <SameLooking from={from} to={to} />;
    const parts = wordDiff(from, to);
    return (
      <span class="chg-texts">
        <del class="chg-old">
          <Marked parts={parts.old} />
        </del>
        {' → '}
        <ins class="chg-new">
          <Marked parts={parts.new} />
        </ins>
      </span>
    );
  }
  return (
    <span class="chg-texts">
      <del class="chg-old">
        <Scalar v={from} type={type} ctx={ctx} />
      </del>
      {' → '}
      <ins class="chg-new">
        <Scalar v={to} type={type} ctx={ctx} />
      </ins>
    </span>
  );
}

function ParamRow({ p, type, namer, ctx }: { p: ParamChange; type: string; namer: Namer; ctx: ChangeContext }) {
  return (
    <li data-param={p.name}>
      <strong>{namer.param(type, p.name)}</strong>: <OldNew from={p.from} to={p.to} type={namer.paramType(type, p.name)} ctx={ctx} />
    </li>
  );
}

function TreeRow({ c, namer, ctx }: { c: TreeChange; namer: Namer; ctx: ChangeContext }) {
  const removed = c.op === 'removed';
  const block = namer.block(c.id, c.type, c.global, removed);
  let line: string;
  if (c.op === 'moved') line = t('package.changes.moved', { block, from: namer.place(c.parent, c.slot, true), to: namer.place(c.to_parent, c.to_slot) });
  // The surrounding block is named as it was before (a block added into it does not name it).
  else line = t('package.changes.' + c.op, { block, where: namer.place(c.parent, c.slot, true) });
  return (
    <li data-op={c.op}>
      {line}
      {c.params?.length ? (
        <ul class="chg-params">
          {c.params.map((p) => (
            <ParamRow key={p.name} p={p} type={c.type} namer={namer} ctx={ctx} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

export function fieldLabel(c: Change, fields: FieldMeta[]): string {
  return c.label || fields.find((f) => f.name === c.field)?.label || fixedName(c.field);
}

function ChangeRow({ c, ctx }: { c: Change; ctx: ChangeContext }) {
  const name = fieldLabel(c, ctx.fields);
  if (c.blocks) {
    const namer = new Namer(ctx, c.field);
    return (
      <li data-field={c.field} class="chg-field">
        <strong>{name}</strong>
        {c.blocks.changes?.length ? (
          <ul class="chg-blocks">
            {c.blocks.changes.map((tc, i) => (
              <TreeRow key={i} c={tc} namer={namer} ctx={ctx} />
            ))}
          </ul>
        ) : (
          <span>: {t('package.changes.blockCount', { from: c.blocks.from, to: c.blocks.to })}</span>
        )}
        {c.blocks.more ? <p class="muted">{t('package.changes.more', { count: c.blocks.more })}</p> : null}
      </li>
    );
  }
  const type = c.type || ctx.fields.find((f) => f.name === c.field)?.type || '';
  return (
    <li data-field={c.field} class="chg-field">
      <strong>{name}</strong>: <OldNew from={c.from} to={c.to} type={type} ctx={ctx} />
    </li>
  );
}

export function ChangeList({ changes, ctx, label }: { changes: Change[]; ctx: ChangeContext; label?: string }) {
  return (
    <ul class="chg-list" aria-label={label}>
      {changes.map((c) => (
        <ChangeRow key={c.field} c={c} ctx={ctx} />
      ))}
    </ul>
  );
}
