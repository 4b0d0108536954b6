// Block lists as a tree: each block with its parameters (by their access) and its slots; adding
// from the types a slot allows (up to its maximum), moving by buttons and by dragging between
// lists that accept the type, duplicating and removing; references to global blocks with the
// overrides of their blocks' parameters.
import { Component, Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { blockText } from '../../ui/changes';
import { Button } from '../../ui/ui';
import type { Access, BlockType, Json, JsonObject } from './api';
import { FieldInput, useDraftValue, type InputCtx } from './fields';
import { GlobalRefBlock } from './globals';
import { blockTypeName } from './names';
import type { Path } from './store';

// What a list accepts: the types it allows (none: every type), its maximum (0: no limit), and the
// access to it.
export interface ListRule {
  allow?: string[];
  max?: number;
  access: Access;
  // The field key that decides the list's access (for the read-only reason).
  key: string;
}

const isObj = (v: Json | undefined): v is JsonObject => !!v && typeof v === 'object' && !Array.isArray(v);

export function accepts(rule: ListRule, type: string, length: number, sameList = false): boolean {
  if (rule.access !== 'editable') return false;
  if (rule.max && length >= rule.max && !sameList) return false;
  return !rule.allow?.length || rule.allow.includes(type);
}

// The types offered for adding to a list.
export function offered(types: BlockType[], rule: ListRule): BlockType[] {
  return types.filter((bt) => !rule.allow?.length || rule.allow.includes(bt.name));
}

// Focus after the form added or removed a block: the new block's title, the neighbour of a
// removed one, or the list when it is empty now (once the list is drawn again).
function focusAfter(listPath: Path, id: string | null) {
  requestAnimationFrame(() => {
    const el = id
      ? document.querySelector<HTMLElement>(`li.ed-block[data-block="${CSS.escape(id)}"] > .ed-block-head .ed-block-title`)
      : document.querySelector<HTMLElement>(`.ed-blocks[data-list="${CSS.escape(listPath.join('.'))}"]`);
    el?.focus();
  });
}

// The dragged block (one drag at a time in a page).
let dragging: { list: Path; index: number; type: string; id: string } | null = null;

const startsWith = (p: Path, prefix: Path) => prefix.length <= p.length && prefix.every((x, i) => p[i] === x);

type ListProps = { ctx: InputCtx; path: Path; rule: ListRule; label: string };

// A list is drawn again only when its blocks, its place, its rule or the editor's context changed.
export class BlockList extends Component<ListProps> {
  shouldComponentUpdate(next: ListProps) {
    const p = this.props;
    const ruleKey = (r: ListRule) => [r.allow?.join(','), r.max, r.access, r.key].join('|');
    return next.ctx !== p.ctx || next.label !== p.label || next.path.join('.') !== p.path.join('.') || ruleKey(next.rule) !== ruleKey(p.rule);
  }
  render(p: ListProps) {
    return <Blocks {...p} />;
  }
}

function Blocks({ ctx, path, rule, label }: ListProps) {
  const { ed } = ctx;
  const raw = useDraftValue(ed, path);
  const list = Array.isArray(raw) ? raw : [];
  const reason = ctx.lock ?? (rule.access === 'readonly' ? ctx.fieldReason(rule.key) : null);
  const types = offered(ed.blockTypes(), rule);
  const globals = !rule.allow?.length || rule.allow.includes('global') ? ed.item.value.editor.globals : [];
  const full = !!rule.max && list.length >= rule.max;
  const [addType, setAddType] = useState('');
  const [addGlobal, setAddGlobal] = useState('');
  const [over, setOver] = useState<number | null>(null);
  // The lock of the whole form is said once above it, not beside each list's Add.
  const addReason = reason ?? (full ? t('editor.blocks.full', { max: rule.max! }) : null);

  const dropOk = (index: number) => {
    if (!dragging) return false;
    const same = dragging.list.length === path.length && startsWith(path, dragging.list);
    // A block may not go into its own slots.
    if (startsWith(path, [...dragging.list, dragging.index])) return false;
    return accepts({ ...rule, access: reason ? 'readonly' : rule.access }, dragging.type, list.length, same) && index >= 0;
  };
  const drop = (index: number) => {
    const d = dragging;
    dragging = null;
    setOver(null);
    if (!d) return;
    const same = d.list.length === path.length && startsWith(path, d.list);
    ed.moveBlock(d.list, d.index, path, same && d.index < index ? index - 1 : index);
  };
  const zone = (index: number) => (
    <li
      class={`ed-drop${over === index ? ' is-over' : ''}`}
      aria-hidden="true"
      data-drop={index}
      onDragOver={(e) => {
        if (!dropOk(index)) return;
        e.preventDefault();
        setOver(index);
      }}
      onDragLeave={() => setOver(null)}
      onDrop={(e) => {
        e.preventDefault();
        if (dropOk(index)) drop(index);
      }}
    />
  );

  return (
    <div class="ed-blocks" role="group" aria-label={label} data-list={path.join('.')} tabIndex={-1}>
      <ol class="ed-block-list">
        {zone(0)}
        {list.map((b, i) => (
          <Fragment key={isObj(b) ? String(b.id ?? i) : i}>
            <SameBlock ctx={ctx} listPath={path} index={i} block={b} count={list.length} listReason={reason} />
            {zone(i + 1)}
          </Fragment>
        ))}
      </ol>
      {!list.length && <p class="muted ed-empty">{t('editor.blocks.empty')}</p>}
      <div class="ed-add">
        <label>
          <span class="sr-only">{t('editor.blocks.typeFor', { list: label })}</span>
          <select
            value={addType}
            disabled={!!addReason}
            onChange={(e) => setAddType((e.currentTarget as HTMLSelectElement).value)}
            data-add-type={path.join('.')}
          >
            <option value="">{t('editor.blocks.chooseType')}</option>
            {types.map((bt) => (
              <option key={bt.name} value={bt.name}>
                {bt.label || bt.name}
              </option>
            ))}
          </select>
        </label>
        <Button
          small
          icon="plus"
          disabledReason={ctx.lock ? null : addReason}
          disabled={!addType || !!ctx.lock}
          onClick={() => (focusAfter(path, ed.insertBlock(path, list.length, addType)), setAddType(''))}
        >
          {t('editor.blocks.add')}
        </Button>
        {globals.length > 0 && (
          <>
            <label>
              <span class="sr-only">{t('editor.globals.choose')}</span>
              <select value={addGlobal} disabled={!!addReason} onChange={(e) => setAddGlobal((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">{t('editor.globals.choose')}</option>
                {globals.map((g) => (
                  <option key={g.id} value={String(g.id)}>
                    {g.folder ? `${g.folder} / ${g.name}` : g.name}
                  </option>
                ))}
              </select>
            </label>
            <Button
              small
              disabled={!addGlobal || !!addReason}
              onClick={() => (focusAfter(path, ed.insertGlobal(path, list.length, Number(addGlobal))), setAddGlobal(''))}
            >
              {t('editor.globals.insert')}
            </Button>
          </>
        )}
      </div>
    </div>
  );
}

// A line of a block's content for its collapsed head: its first text, at most 80 characters.
export const summaryOf = (bt: BlockType | undefined, b: JsonObject) => (bt ? blockText(b, bt, 80) : '');

type ItemProps = { ctx: InputCtx; listPath: Path; index: number; block: Json; count: number; listReason: string | null };

// A block is drawn again only when it, its place or the editor's context changed: the draft is
// replaced immutably, so an unchanged block keeps its identity (a keystroke elsewhere on a page of
// thousands of blocks does not redraw them all). Its own signals (selection, settings) still
// redraw it.
class SameBlock extends Component<ItemProps> {
  shouldComponentUpdate(next: ItemProps) {
    const p = this.props;
    return (
      next.block !== p.block ||
      next.index !== p.index ||
      next.count !== p.count ||
      next.listReason !== p.listReason ||
      next.ctx !== p.ctx ||
      next.listPath.join('.') !== p.listPath.join('.')
    );
  }
  render(p: ItemProps) {
    return <BlockItem {...p} />;
  }
}

function BlockItem({ ctx, listPath, index, block, count, listReason }: ItemProps) {
  const { ed } = ctx;
  const b = isObj(block) ? block : {};
  const id = typeof b.id === 'string' ? b.id : '';
  const typeName = blockTypeName(block);
  const bt = ed.blockType(typeName);
  const global = b.global !== undefined;
  const gname = global ? ed.item.value.editor.globals.find((g) => g.id === Number(b.global))?.name : undefined;
  const title = global ? t('editor.globals.ref', { name: gname ?? '#' + String(b.global) }) : bt?.label || typeName || t('editor.blocks.unknown');
  const open = !!id && ed.openBlocks.value.has(id);
  const line = open || global ? '' : summaryOf(bt, b);
  const here = [...listPath, index];
  const move = (to: number) => ed.moveBlock(listPath, index, listPath, to);
  const remove = () => {
    const list = ed.get(listPath);
    const near = Array.isArray(list) ? (list[index + 1] ?? list[index - 1]) : undefined;
    ed.removeBlock(listPath, index);
    focusAfter(listPath, isObj(near) && typeof near.id === 'string' ? near.id : null);
  };
  const can = !listReason;
  const toggle = () => (open ? ed.toggleBlock(id) : ed.select(id));
  return (
    <li class={`ed-block${ed.selected.value === id ? ' is-selected' : ''}`} data-block={id} data-type={typeName}>
      <div
        class="ed-block-head"
        draggable={can}
        onDragStart={(e) => {
          dragging = { list: listPath, index, type: typeName, id };
          e.dataTransfer?.setData('text/plain', id);
          if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
        }}
        onDragEnd={() => (dragging = null)}
        // The whole row opens and closes the block, its summary line and free space included; the
        // title's button is the same for the keyboard, and the row's own buttons do their own.
        onClick={(e) => {
          if (!(e.target as Element).closest('button, a, input, select, textarea')) toggle();
        }}
      >
        <button type="button" class="ed-block-title" aria-expanded={open} aria-describedby={line ? `${id}-line` : undefined} onClick={toggle}>
          <span aria-hidden="true">⋮⋮ </span>
          {title}
        </button>
        {line && (
          <span class="ed-block-line" id={`${id}-line`}>
            {line}
          </span>
        )}
        <span class="ed-block-actions">
          <Button small kind="ghost" disabled={!can || index === 0} onClick={() => move(index - 1)} aria-label={t('editor.blocks.up', { name: title })}>
            ↑
          </Button>
          <Button
            small
            kind="ghost"
            disabled={!can || index === count - 1}
            onClick={() => move(index + 1)}
            aria-label={t('editor.blocks.down', { name: title })}
          >
            ↓
          </Button>
          <Button
            small
            kind="ghost"
            icon="copy"
            disabled={!can}
            onClick={() => focusAfter(listPath, ed.duplicateBlock(listPath, index))}
            aria-label={t('editor.blocks.duplicate', { name: title })}
          />
          <Button small kind="ghost" icon="x" disabled={!can} onClick={remove} aria-label={t('editor.blocks.remove', { name: title })} />
        </span>
      </div>
      {open && (
        <div class="ed-block-body">
          {global ? (
            <GlobalRefBlock ctx={ctx} path={here} gid={Number(b.global)} />
          ) : (
            <>
              {!bt && <p class="muted">{t('editor.blocks.unknownType', { type: typeName })}</p>}
              {bt?.params.map((p) => (
                <FieldInput key={p.name} ctx={ctx} path={[...here, 'params', p.name]} meta={p} fieldKey={`block:${typeName}#${p.name}`} />
              ))}
              {bt?.slots.map((s) => (
                <div class="ed-slot" key={s.name}>
                  <h4>{s.label || s.name}</h4>
                  <BlockList
                    ctx={ctx}
                    path={[...here, 'slots', s.name]}
                    rule={{ allow: s.allow, max: s.max, access: s.access, key: `block:${typeName}#slot.${s.name}` }}
                    label={s.label || s.name}
                  />
                </div>
              ))}
            </>
          )}
        </div>
      )}
    </li>
  );
}
