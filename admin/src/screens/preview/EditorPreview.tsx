// The preview panel of the item editor: the unsaved draft rendered by the website in a frame that
// runs the visual editor. In the frame the editor types into text fields, inserts, moves,
// duplicates and deletes blocks, picks images and opens blocks in the form; every such message
// goes through the editor's store (undo and redo see it) after the bridge checked it against the
// form's rules. The frame is in mode "edit" when the item can be changed, else "pick".
// Another language version of a page can be previewed below, as the CMS has it live.
import { effect } from '@preact/signals';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { mayLeave, navigate } from '../../router';
import { Alert, Button, Dialog } from '../../ui/ui';
import { editorApi, type ItemView, type Json, type Translation } from '../editor/api';
import { MediaPicker } from '../editor/media';
import type { EditorStore, Path } from '../editor/store';
import { packageApi, type PackageView } from '../package/api';
import { lockReason } from '../package/common';
import { previewApi } from './api';
import { buildBlocks, type DropTarget, type FrameConfig, type FrameHost, type RootList } from './bridge';
import { currentTheme, overlayLabels } from './labels';
import { liveReason } from './PackagePreview';
import { storeTarget } from './paths';
import { PreviewFrame, type FrameSetup, type WideView } from './PreviewFrame';

const isObj = (v: Json | undefined): v is { [k: string]: Json } => !!v && typeof v === 'object' && !Array.isArray(v);

// The root block lists of the item with their place in the draft.
export function rootsOf(v: ItemView, draft: { [k: string]: Json }): (RootList & { path: Path })[] {
  const out: (RootList & { path: Path })[] = [];
  for (const f of v.fields) {
    if (f.type !== 'blocks') continue;
    const path: Path = v.kind === 'item' ? ['data', f.name] : [f.name];
    let list: Json | undefined = draft;
    for (const p of path) list = isObj(list) ? list[p as string] : undefined;
    const key = v.kind === 'item' ? `item:${v.collection}:${v.cms_id}:${f.name}` : 'page.blocks';
    if (out.some((r) => r.key === key)) continue;
    out.push({ key, field: f.name, path, blocks: Array.isArray(list) ? (list as never) : [], editable: f.access === 'editable' });
  }
  return out;
}

// What the rendered page depends on apart from the texts typed into it: the draft without the
// values of text parameters (the frame shows those itself, or gets them by tc-set); Markdown
// counts unless the frame itself sent the value (its rendering needs the site's template).
export function structureOf(draft: Json, types: Map<string, Map<string, string>>, fromFrame: Map<string, string>): string {
  const walk = (v: Json): Json => {
    if (Array.isArray(v)) return v.map(walk);
    if (!isObj(v)) return v;
    const out: { [k: string]: Json } = {};
    const block = typeof v.id === 'string' && typeof v.type === 'string' && isObj(v.params);
    for (const [k, x] of Object.entries(v)) {
      if (block && k === 'params' && isObj(x)) {
        const ptypes = types.get(v.type as string);
        const params: { [k: string]: Json } = {};
        for (const [p, pv] of Object.entries(x)) {
          const pt = ptypes?.get(p);
          if (pt === 'text' || pt === 'textarea') continue;
          if (pt === 'markdown' && fromFrame.get(`${v.id as string}/${p}`) === pv) continue;
          params[p] = pv;
        }
        out[k] = params;
      } else out[k] = walk(x);
    }
    return out;
  };
  return JSON.stringify(walk(draft));
}

// How long the frame's configuration waits for the draft to rest.
export const followDelayMs = 120;

interface Offer {
  target: DropTarget;
  types: string[];
}

export function EditorPreview({ ed, wide }: { ed: EditorStore; wide?: WideView }) {
  const v = ed.item.value;
  const pkg = v.package.id;
  const [pv, setPv] = useState<PackageView | null>(null);
  const [offer, setOffer] = useState<Offer | null>(null);
  const [removed, setRemoved] = useState<string | null>(null);
  const [picking, setPicking] = useState<{ block: string; param: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const fromFrame = useRef(new Map<string, string>());
  useEffect(() => {
    packageApi.get(pkg).then(setPv, () => undefined);
  }, [pkg, v.rev]);
  // The frame follows the draft after a short pause, so a keystroke in the form costs no more
  // than a timer here (the block information of a long page is rebuilt once per pause).
  const [draft, setDraft] = useState(() => ed.draft.peek());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = effect(() => {
      const d = ed.draft.value;
      clearTimeout(timer);
      timer = setTimeout(() => setDraft(d), followDelayMs);
    });
    return () => {
      stop();
      clearTimeout(timer);
    };
  }, [ed]);
  // Until the package is known the frame only picks.
  const editable = pv !== null && lockReason(pv, v) === null;
  const roots = rootsOf(v, draft);
  const types = v.editor.block_types;
  const built = useMemo(
    () =>
      buildBlocks(roots, types, editable, {
        label: (gid) => v.editor.globals.find((g) => g.id === gid)?.name ?? '#' + gid,
        editable: (gid) => editable && v.editor.globals.some((g) => g.id === gid),
      }),
    [draft, editable, v],
  );
  const config: FrameConfig = {
    mode: editable ? 'edit' : 'pick',
    blocks: built.blocks,
    roots: built.roots,
    labels: overlayLabels(),
    theme: currentTheme(),
    selected: ed.selected.value ?? '',
  };
  const paramTypes = useMemo(() => new Map(types.map((bt) => [bt.name, new Map(bt.params.map((p) => [p.name, p.type]))])), [types]);
  // A new page's layout changes the frame around the blocks.
  const structure = `${ed.layout.value}:` + structureOf(draft, paramTypes, fromFrame.current);

  // A target of the frame as a list of the draft and an index in it.
  const place = (target: DropTarget): { list: Path; index: number } | null => {
    if ('ref' in target) {
      const at = ed.locate(target.ref);
      return at && { list: at.list, index: at.index + (target.where === 'after' ? 1 : 0) };
    }
    if ('parent' in target) {
      const at = ed.locate(target.parent);
      if (!at) return null;
      const list: Path = [...at.list, at.index, 'slots', target.slot];
      const cur = ed.get(list);
      return { list, index: Array.isArray(cur) ? cur.length : 0 };
    }
    const root = rootsOf(ed.item.value, ed.draft.value).find((r) => r.key === target.root);
    return root ? { list: root.path, index: root.blocks.length } : null;
  };

  const host = useMemo<FrameHost>(
    () => ({
      setParam(block, param, value) {
        fromFrame.current.set(`${block}/${param}`, value);
        ed.setBlockParam(block, param, value);
      },
      commit: () => ed.commitStep(),
      offerInsert: (target, list) => setOffer({ target, types: list }),
      move(id, target) {
        const from = ed.locate(id);
        const to = place(target);
        if (!from || !to) return;
        const at = storeTarget(from, to);
        ed.moveBlock(from.list, from.index, at.list, at.index);
      },
      step(id, dir) {
        const at = ed.locate(id);
        if (at) ed.moveBlock(at.list, at.index, at.list, at.index + dir);
      },
      duplicate(id) {
        const at = ed.locate(id);
        if (at) ed.duplicateBlock(at.list, at.index);
      },
      remove(id) {
        const at = ed.locate(id);
        if (!at) return;
        const b = ed.get([...at.list, at.index]);
        const type = isObj(b) && typeof b.type === 'string' ? b.type : '';
        ed.removeBlock(at.list, at.index);
        setRemoved(ed.blockType(type)?.label || type || t('editor.blocks.unknown'));
      },
      select(ids) {
        const own = ids.find((x) => ed.locate(x));
        if (own) ed.select(own);
      },
      image: (block, param) => setPicking({ block, param }),
      settings: (id) => ed.openSettings(id),
      async editGlobal(gid) {
        // Asked before the global block is added to the package.
        if (!mayLeave()) return;
        try {
          const view = await packageApi.get(pkg);
          const it =
            view.items.find((x) => x.kind === 'global' && x.cms_id === gid) ?? (await packageApi.addItem(pkg, { kind: 'global', op: 'update', id: gid }));
          navigate(`/packages/${pkg}/items/${it.id}`);
        } catch (e) {
          setError(errorText(e));
        }
      },
      undo: () => ed.undo(),
      redo: () => ed.redo(),
      save: () => void ed.save(),
    }),
    [ed],
  );
  const frame: FrameSetup = { config, host, types, tree: built.tree };
  useEffect(() => {
    if (!removed) return;
    const timer = setTimeout(() => setRemoved(null), 10_000);
    return () => clearTimeout(timer);
  }, [removed]);

  return (
    <div class="preview-editor" data-mode={config.mode}>
      <h2>{t('preview.title')}</h2>
      {error && <Alert kind="error">{error}</Alert>}
      {removed && (
        <div class="alert alert-info preview-undo" role="status">
          <span>{t('preview.removed', { label: removed })}</span>
          <Button
            small
            onClick={() => {
              ed.undo();
              setRemoved(null);
            }}
          >
            {t('preview.undo')}
          </Button>
        </div>
      )}
      <PreviewFrame
        title={t('preview.frameTitle', { label: v.label || t('package.items.untitled') })}
        render={(target) => previewApi.item(pkg, v.id, { data: ed.draft.value, ...ed.layoutBody('preview'), ...(target ? { target } : {}) })}
        live={liveReason(v) ? null : (target) => previewApi.item(pkg, v.id, { compare: 'live', ...(target ? { target } : {}) })}
        liveReason={liveReason(v)}
        pages={async () => (await previewApi.pages(pkg)).pages}
        structure={structure}
        frame={frame}
        wide={wide}
      />
      {v.kind === 'page' && v.cms_id > 0 && <TranslationPreview ed={ed} />}
      {offer && (
        <Dialog title={t('preview.insertTitle')} onClose={() => setOffer(null)}>
          <p class="muted">{t('preview.insertHint')}</p>
          <div class="row">
            {offer.types.map((name) => (
              <Button
                key={name}
                onClick={() => {
                  const at = place(offer.target);
                  if (at) ed.insertBlock(at.list, at.index, name);
                  setOffer(null);
                }}
              >
                {ed.blockType(name)?.label || name}
              </Button>
            ))}
          </div>
        </Dialog>
      )}
      {picking && (
        <MediaPicker
          packageId={pkg}
          type="image"
          onPick={(f) => {
            ed.setBlockParam(picking.block, picking.param, f.id);
            ed.commitStep();
            setPicking(null);
          }}
          onClose={() => setPicking(null)}
        />
      )}
    </div>
  );
}

// Another language version of the page, rendered as the CMS has it live (mode "off").
function TranslationPreview({ ed }: { ed: EditorStore }) {
  const v = ed.item.value;
  const pkg = v.package.id;
  const [list, setList] = useState<Translation[] | null>(null);
  const [ref, setRef] = useState('');
  useEffect(() => {
    editorApi.translations(pkg, v.id).then(
      (r) => setList(r.translations.filter((x) => !x.current && x.viewable && x.kind === 'page')),
      () => setList([]),
    );
  }, [pkg, v.id]);
  if (!list?.length) return null;
  return (
    <div class="preview-translation">
      <div class="field">
        <label for="preview-translation">{t('preview.translation')}</label>
        <select id="preview-translation" value={ref} onChange={(e) => setRef((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">{t('preview.translationNone')}</option>
          {list.map((x) => (
            <option key={x.ref} value={x.ref}>
              {`${x.lang.toUpperCase()} · ${x.title}`}
            </option>
          ))}
        </select>
      </div>
      {ref && (
        <PreviewFrame
          key={ref}
          title={t('preview.translationFrame', { lang: (list.find((x) => x.ref === ref)?.lang ?? ref).toUpperCase() })}
          render={() => previewApi.translation(pkg, v.id, ref)}
        />
      )}
    </div>
  );
}
