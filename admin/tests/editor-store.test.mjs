// The editor's store and merge without a browser: block operations and their undo steps, and the
// field-by-field merge after a revision conflict.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
globalThis.navigator ??= { languages: ['en'], language: 'en' };
globalThis.crypto ??= (await import('node:crypto')).webcrypto;

// The two modules bundled for Node (TypeScript, the catalogues as JSON).
async function load(entry) {
  const out = await build({
    entryPoints: [join(here, '..', 'src', 'screens', 'editor', entry)],
    bundle: true,
    format: 'esm',
    platform: 'neutral',
    write: false,
    logLevel: 'error',
  });
  return import('data:text/javascript;base64,' + Buffer.from(out.outputFiles[0].text).toString('base64'));
}
const { createEditor } = await load('store.ts');
const { mergeDrafts } = await load('merge.ts');

const hero = {
  name: 'hero',
  label: 'Hero',
  description: '',
  icon: '',
  category: '',
  params: [{ name: 'title', label: 'T', type: 'text', access: 'editable', default: 'New' }],
  slots: [],
};
const cols = { name: 'cols', label: 'Cols', description: '', icon: '', category: '', params: [], slots: [{ name: 'left', label: 'L', access: 'editable' }] };
const view = (draft) => ({ kind: 'page', draft, fields: [], editor: { block_types: [hero, cols], globals: [] }, rev: 1 });
const ids = (list) => list.map((b) => b.id);

test('block operations, each one undo step, and keystrokes of one field as one step', () => {
  const start = {
    title: 'A',
    blocks: [
      { id: 'a', type: 'hero', params: { title: 'x' } },
      { id: 'c', type: 'cols', params: {}, slots: { left: [{ id: 'n', type: 'hero', params: {}, slots: {} }] } },
    ],
  };
  const ed = createEditor(view(start));

  const id = ed.insertBlock(['blocks'], 1, 'hero');
  assert.match(id, /^[0-9a-f]{16}$/);
  assert.deepEqual(ed.draft.value.blocks[1], { id, type: 'hero', params: { title: 'New' }, slots: {} });
  ed.moveBlock(['blocks'], 1, ['blocks', 2, 'slots', 'left'], 0);
  assert.deepEqual(ids(ed.draft.value.blocks), ['a', 'c']);
  assert.deepEqual(ids(ed.draft.value.blocks[1].slots.left), [id, 'n']);
  ed.moveBlock(['blocks'], 0, ['blocks'], 1);
  assert.deepEqual(ids(ed.draft.value.blocks), ['c', 'a']);
  const copy = ed.duplicateBlock(['blocks'], 0);
  const dup = ed.draft.value.blocks[1];
  assert.equal(dup.id, copy);
  assert.ok(
    dup.slots.left.every((b, i) => b.id !== ed.draft.value.blocks[0].slots.left[i].id),
    'blocks inside the copy get new ids',
  );
  assert.deepEqual(ed.locate('n'), { list: ['blocks', 0, 'slots', 'left'], index: 1 });
  ed.removeBlock(['blocks'], 1);

  // Three keystrokes into one field are one step; the next edit after commitStep is another.
  ed.setParam(['title'], 'AB');
  ed.setParam(['title'], 'ABC');
  ed.commitStep();
  ed.setBlockParam('a', 'title', 'y');
  assert.equal(ed.past.value.length, 7);
  ed.undo();
  assert.equal(ed.draft.value.title, 'ABC');
  ed.undo();
  assert.equal(ed.draft.value.title, 'A');
  for (let i = 0; i < 5; i++) ed.undo();
  assert.deepEqual(ed.draft.value, start, 'undo comes back to the loaded draft');
  assert.equal(ed.dirty.value, false);
  ed.redo();
  ed.redo();
  assert.deepEqual(ids(ed.draft.value.blocks), ['a', 'c']);
  assert.equal(ed.canRedo.value, true);
  ed.setParam(['title'], 'Z');
  assert.equal(ed.canRedo.value, false, 'an edit after undo drops the redo steps');
});

test('a new page keeps its chosen layout for the preview and the save', () => {
  const newPage = { ...view({ title: 'N', blocks: [] }), op: 'create', layout_id: 0 };
  const ed = createEditor(newPage);
  assert.deepEqual(ed.layoutBody('preview'), { layout_id: 0 }, 'the preview of a new page always names its layout');
  assert.deepEqual(ed.layoutBody('save'), {}, 'an unchanged layout is not sent with a save');
  ed.setLayout(2);
  assert.equal(ed.dirty.value, true, 'a chosen layout alone is a change to save');
  assert.deepEqual(ed.layoutBody('preview'), { layout_id: 2 });
  assert.deepEqual(ed.layoutBody('save'), { layout_id: 2 });
  // A layout chosen while the save was on its way stays chosen.
  ed.setLayout(1);
  ed.saved({ ...newPage, layout_id: 2, rev: 2 }, ed.draft.value, 2);
  assert.equal(ed.layout.value, 1);
  ed.saved({ ...newPage, layout_id: 1, rev: 3 }, ed.draft.value, 1);
  assert.equal(ed.dirty.value, false);

  // Any other item has no layout to choose or send.
  const page = createEditor({ ...view({ title: 'P' }), op: 'update', layout_id: 0 });
  page.setLayout(2);
  assert.equal(page.dirty.value, false);
  assert.deepEqual(page.layoutBody('preview'), {});
});

test('the merge after a conflict, field by field', () => {
  const fields = [
    { name: 'title', label: '', key: 'page#title', type: 'text', required: true, access: 'editable' },
    { name: 'slug', label: '', key: 'page#slug', type: 'text', required: true, access: 'editable' },
  ];
  const cases = [
    // [name, base, mine, theirs, merged, conflicting paths]
    ['only theirs changed', { title: 'a' }, { title: 'a' }, { title: 'b' }, { title: 'b' }, []],
    ['only mine changed', { title: 'a' }, { title: 'm' }, { title: 'a' }, { title: 'm' }, []],
    ['both to the same value', { title: 'a' }, { title: 'x' }, { title: 'x' }, { title: 'x' }, []],
    ['both differently: mine kept, offered', { title: 'a' }, { title: 'm' }, { title: 't' }, { title: 'm' }, ['title']],
    ['one field each', { title: 'a', slug: 's' }, { title: 'm', slug: 's' }, { title: 'a', slug: 't' }, { title: 'm', slug: 't' }, []],
    ['a field only theirs has', { title: 'a' }, { title: 'a' }, { title: 'a', description: 'd' }, { title: 'a', description: 'd' }, []],
    ['null and empty text are the same', { title: '' }, { title: null }, { title: 'b' }, { title: 'b' }, []],
  ];
  for (const [name, base, mine, theirs, merged, conflicts] of cases) {
    const got = mergeDrafts('page', fields, base, mine, theirs);
    assert.deepEqual(got.merged, merged, name);
    assert.deepEqual(
      got.conflicts.map((c) => c.path.join('.')),
      conflicts,
      name,
    );
  }
  // A collection item: its data fields are merged one by one.
  const got = mergeDrafts('item', [], { data: { a: 1, b: 1 } }, { data: { a: 2, b: 1 } }, { data: { a: 1, b: 3 }, published: true });
  assert.deepEqual(got.merged, { data: { a: 2, b: 3 }, published: true });
});

test('blocks open at any depth: opening one opens its ancestors, closing one keeps the others', () => {
  const leaf = { id: 'n2', type: 'hero', params: {}, slots: {} };
  const inner = { id: 'c2', type: 'cols', params: {}, slots: { left: [leaf] } };
  const ed = createEditor(
    view({
      blocks: [
        { id: 'a', type: 'hero', params: {} },
        { id: 'c1', type: 'cols', params: {}, slots: { left: [inner] } },
      ],
    }),
  );
  assert.deepEqual(ed.ancestors('n2'), ['c1', 'c2']);
  assert.deepEqual(ed.ancestors('a'), []);
  ed.openSettings('n2');
  assert.deepEqual([...ed.openBlocks.value].sort(), ['c1', 'c2', 'n2']);
  assert.deepEqual(ed.reveal.value, { id: 'n2' });
  assert.equal(ed.selected.value, 'n2');
  ed.toggleBlock('n2');
  assert.deepEqual([...ed.openBlocks.value].sort(), ['c1', 'c2'], 'closing the nested block leaves its parents open');
  ed.toggleBlock('c1');
  ed.select('n2');
  assert.deepEqual([...ed.openBlocks.value].sort(), ['c1', 'c2', 'n2'], 'selecting reopens the way to the block');
  const copy = ed.duplicateBlock(['blocks', 1, 'slots', 'left', 0, 'slots', 'left'], 0);
  assert.ok(ed.isOpen(copy), 'a new block opens');
});

test('the save the screen set runs for the keyboard and the frame', async () => {
  const ed = createEditor(view({ blocks: [] }));
  await ed.save();
  let saves = 0;
  ed.setSaver(async () => void saves++);
  await ed.save();
  ed.setSaver(null);
  await ed.save();
  assert.equal(saves, 1);
});
