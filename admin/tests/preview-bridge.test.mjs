// The parent side of the visual editor's protocol without a browser: the block information built
// from a small draft, and a table of messages that the rendered page (or its own scripts, which
// can send the same) posts, each with the editor operation it must cause, or none.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { transform } from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, '..', 'src', 'screens', 'preview', 'bridge.ts'), 'utf8');
const { code } = await transform(source, { loader: 'ts', format: 'esm' });
const { FrameBridge, buildBlocks, maxInputChars } = await import('data:text/javascript;base64,' + Buffer.from(code).toString('base64'));
const load = async (name) => {
  const ts = readFileSync(join(here, '..', 'src', 'screens', 'preview', name), 'utf8');
  return import('data:text/javascript;base64,' + Buffer.from((await transform(ts, { loader: 'ts', format: 'esm' })).code).toString('base64'));
};
const { storeTarget } = await load('paths.ts');

const types = [
  {
    name: 'hero',
    params: [
      { name: 'title', type: 'text', access: 'editable' },
      { name: 'note', type: 'text', access: 'readonly', default: 'fixed' },
      { name: 'body', type: 'markdown', access: 'editable' },
      { name: 'image', type: 'image', access: 'editable' },
      { name: 'size', type: 'select', access: 'editable' },
    ],
    slots: [],
  },
  {
    name: 'columns',
    params: [],
    slots: [
      { name: 'left', label: 'Left', allow: ['text'], max: 1, access: 'editable' },
      { name: 'right', label: 'Right', allow: ['text'], access: 'editable' },
    ],
  },
  { name: 'text', params: [{ name: 'text', type: 'textarea', access: 'editable' }], slots: [] },
  { name: 'quote', params: [], slots: [] },
];
const draft = [
  { id: 'b1', type: 'hero', params: { title: 'Hello' } },
  { id: 'b2', type: 'columns', params: {}, slots: { left: [{ id: 'b3', type: 'text', params: { text: 'Inner' } }], right: [] } },
  { id: 'g1', global: 42, overrides: {} },
  { id: 'b4', type: 'text', params: {} },
];
const roots = [{ key: 'page.blocks', field: 'blocks', blocks: draft, editable: true }];

// A bridge over a fake frame; `calls` records every host operation, `posted` every message to the frame.
function setup(mode = 'edit', editable = true) {
  const calls = [];
  const posted = [];
  const win = { postMessage: (m) => posted.push(m) };
  const host = new Proxy(
    {},
    {
      get:
        (_, name) =>
        (...args) =>
          calls.push([name, ...args]),
    },
  );
  const built = buildBlocks(roots, types, editable, { editable: (gid) => gid === 42, label: (gid) => `Global ${gid}` });
  const config = { mode, blocks: built.blocks, roots: built.roots, labels: {}, theme: 'light', selected: '' };
  const bridge = new FrameBridge(() => ({ contentWindow: win }), config, host, types, built.tree);
  const send = (data, source = win) => bridge.handle({ source, data });
  return { bridge, calls, posted, send, win, built };
}

test('block information of the own blocks', () => {
  const { built } = setup();
  const { blocks, roots: r } = built;
  assert.deepEqual(Object.keys(blocks).sort(), ['b1', 'b2', 'b3', 'b4', 'g1']);
  assert.deepEqual(blocks.b1.params.title, { type: 'text', access: 'editable', value: 'Hello' });
  assert.deepEqual(blocks.b1.params.note, { type: 'text', access: 'readonly', value: 'fixed' });
  assert.equal(blocks.b1.params.body.value, undefined, 'only text and textarea carry their value');
  assert.deepEqual(blocks.b2.slots.left, { label: 'Left', editable: true, allow: ['text'], max: 1, count: 1 });
  assert.deepEqual([blocks.b3.full, blocks.b3.listAllow, blocks.b3.index, blocks.b3.last], [true, ['text'], 0, true]);
  assert.deepEqual([blocks.b1.index, blocks.b1.last, blocks.b4.last], [0, false, true]);
  assert.deepEqual([blocks.g1.global, blocks.g1.editGlobal, blocks.g1.label], [42, true, 'Global 42']);
  assert.deepEqual(r['page.blocks'], { field: 'blocks', editable: true });
  // A read-only item: every parameter read-only, no list may change.
  const ro = setup('pick', false).built.blocks;
  assert.equal(ro.b1.params.title.access, 'readonly');
  assert.equal(ro.b1.move, false);
  assert.equal(ro.b2.slots.right.editable, false);
});

test('messages of the page change only what the form allows', () => {
  const long = 'x'.repeat(maxInputChars);
  const cases = [
    // [what, message, expected host call or null]
    ['typing into an editable text', { type: 'tc-input', block: 'b1', param: 'title', value: 'Hi' }, ['setParam', 'b1', 'title', 'Hi']],
    ['typing into markdown', { type: 'tc-input', block: 'b1', param: 'body', value: '**x**' }, ['setParam', 'b1', 'body', '**x**']],
    ['exactly 100,000 characters', { type: 'tc-input', block: 'b1', param: 'title', value: long }, ['setParam', 'b1', 'title', long]],
    ['100,001 characters', { type: 'tc-input', block: 'b1', param: 'title', value: long + 'x' }, null],
    ['a read-only parameter', { type: 'tc-input', block: 'b1', param: 'note', value: 'x' }, null],
    ['an image parameter as text', { type: 'tc-input', block: 'b1', param: 'image', value: 'x' }, null],
    ['a select parameter', { type: 'tc-input', block: 'b1', param: 'size', value: 'x' }, null],
    ['an unknown parameter', { type: 'tc-input', block: 'b1', param: 'toString', value: 'x' }, null],
    ['another object’s block', { type: 'tc-input', block: 'x9', param: 'title', value: 'x' }, null],
    ['a global reference', { type: 'tc-input', block: 'g1', param: 'title', value: 'x' }, null],
    ['a value that is no text', { type: 'tc-input', block: 'b1', param: 'title', value: 5 }, null],
    ['closing an undo step', { type: 'tc-commit', block: 'b1', param: 'title' }, ['commit']],
    ['an image choice', { type: 'tc-image', block: 'b1', param: 'image' }, ['image', 'b1', 'image']],
    ['an image choice for a text', { type: 'tc-image', block: 'b1', param: 'title' }, null],
    [
      'insert into an accepting slot',
      { type: 'tc-insert', target: { parent: 'b2', slot: 'right' } },
      ['offerInsert', { parent: 'b2', slot: 'right' }, ['text']],
    ],
    [
      'insert next to a block',
      { type: 'tc-insert', target: { ref: 'b1', where: 'after' } },
      ['offerInsert', { ref: 'b1', where: 'after' }, ['hero', 'columns', 'text', 'quote']],
    ],
    ['insert into a full slot', { type: 'tc-insert', target: { parent: 'b2', slot: 'left' } }, null],
    ['insert into an unknown root', { type: 'tc-insert', target: { root: 'item:news:7:teasers' } }, null],
    ['move within the list', { type: 'tc-move', id: 'b1', target: { ref: 'b4', where: 'after' } }, ['move', 'b1', { ref: 'b4', where: 'after' }]],
    [
      'move a text into an accepting slot',
      { type: 'tc-move', id: 'b4', target: { parent: 'b2', slot: 'right' } },
      ['move', 'b4', { parent: 'b2', slot: 'right' }],
    ],
    ['move into a list refusing the type', { type: 'tc-move', id: 'b1', target: { parent: 'b2', slot: 'right' } }, null],
    ['move a global reference into a typed list', { type: 'tc-move', id: 'g1', target: { parent: 'b2', slot: 'right' } }, null],
    ['move into a full slot', { type: 'tc-move', id: 'b4', target: { parent: 'b2', slot: 'left' } }, null],
    ['move a block into its own slot', { type: 'tc-move', id: 'b2', target: { parent: 'b2', slot: 'right' } }, null],
    ['move next to a block in a full list', { type: 'tc-move', id: 'b4', target: { ref: 'b3', where: 'before' } }, null],
    ['move another object’s block', { type: 'tc-move', id: 'x9', target: { ref: 'b1', where: 'before' } }, null],
    ['step up from the top', { type: 'tc-step', id: 'b1', dir: -1 }, null],
    ['step down', { type: 'tc-step', id: 'b1', dir: 1 }, ['step', 'b1', 1]],
    ['step down from the bottom', { type: 'tc-step', id: 'b4', dir: 1 }, null],
    ['step by two', { type: 'tc-step', id: 'b4', dir: -2 }, null],
    ['duplicate', { type: 'tc-duplicate', id: 'b1' }, ['duplicate', 'b1']],
    ['duplicate in a full list', { type: 'tc-duplicate', id: 'b3' }, null],
    ['delete', { type: 'tc-delete', id: 'b3' }, ['remove', 'b3']],
    ['delete another object’s block', { type: 'tc-delete', id: 'x9' }, null],
    ['settings', { type: 'tc-settings', id: 'b2' }, ['settings', 'b2']],
    ['edit an editable global', { type: 'tc-edit-global', gid: 42 }, ['editGlobal', 42]],
    ['edit a global not on the page', { type: 'tc-edit-global', gid: 43 }, null],
    ['undo', { type: 'tc-undo' }, ['undo']],
    ['redo', { type: 'tc-redo' }, ['redo']],
    ['save', { type: 'tc-save' }, ['save']],
    ['pick', { type: 'tc-pick', ids: ['b3', 'b2', 7] }, ['select', ['b3', 'b2']]],
    ['an unknown type', { type: 'tc-format-disk' }, null],
  ];
  for (const [what, msg, want] of cases) {
    const { calls, send } = setup();
    send({ v: 2, ...msg });
    assert.deepEqual(calls, want ? [want] : [], what);
  }
});

test('only this frame’s messages of version 2 count', () => {
  const { calls, send } = setup();
  send({ v: 2, type: 'tc-undo' }, { postMessage() {} });
  send({ v: 1, type: 'tc-undo' });
  send({ type: 'tc-undo' });
  send('tc-undo');
  send(null);
  assert.deepEqual(calls, []);
});

test('a read-only item only picks and saves', () => {
  const { calls, send } = setup('pick', false);
  for (const msg of [
    { type: 'tc-input', block: 'b1', param: 'title', value: 'x' },
    { type: 'tc-undo' },
    { type: 'tc-delete', id: 'b1' },
    { type: 'tc-insert', target: { ref: 'b1', where: 'after' } },
    { type: 'tc-pick', ids: ['b1'] },
    { type: 'tc-save' },
  ])
    send({ v: 2, ...msg });
  assert.deepEqual(calls, [['select', ['b1']], ['save']]);
});

test('the configuration goes to the frame after it is ready, the selection follows', () => {
  const { bridge, posted, send } = setup();
  const config = () => ({ ...bridge['config'] });
  bridge.update({ ...config(), selected: 'b1' });
  assert.equal(posted.length, 0, 'nothing before tc-ready');
  send({ v: 2, type: 'tc-ready', blocks: [], lists: [], fields: [] });
  assert.deepEqual([posted.length, posted[0].type, posted[0].mode, posted[0].selected], [1, 'tc-config', 'edit', 'b1']);
  bridge.update({ ...config(), selected: 'b2' });
  assert.deepEqual(posted[1], { type: 'tc-select', id: 'b2', scroll: true });
  bridge.update({ ...config() });
  assert.equal(posted.length, 2, 'an unchanged configuration is not sent again');
  send({ v: 2, type: 'tc-input', block: 'b1', param: 'title', value: 'New' });
  assert.deepEqual(posted[2], { type: 'tc-set', block: 'b1', param: 'title', value: 'New' });
  send({ v: 2, type: 'tc-scroll', y: 321.4 });
  assert.equal(bridge.scrollY, 321);
  bridge.reset();
  bridge.update({ ...config(), mode: 'pick' });
  assert.equal(posted.length, 3, 'a new document gets nothing before its own tc-ready');
});

test('a move lands where the frame pointed', () => {
  const cases = [
    // [what, from, to (as the frame names it), what the store is given]
    ['down within one list', [['blocks'], 0], [['blocks'], 4], [['blocks'], 3]],
    ['up within one list', [['blocks'], 3], [['blocks'], 1], [['blocks'], 1]],
    // The store shifts a target inside a later sibling itself.
    ['into a slot of a later sibling', [['blocks'], 0], [['blocks', 1, 'slots', 'right'], 0], [['blocks', 1, 'slots', 'right'], 0]],
    ['out of a slot to the root', [['blocks', 1, 'slots', 'left'], 0], [['blocks'], 2], [['blocks'], 2]],
    ['into another field', [['data', 'a'], 0], [['data', 'b'], 0], [['data', 'b'], 0]],
  ];
  for (const [what, [fl, fi], [tl, ti], [wl, wi]] of cases)
    assert.deepEqual(storeTarget({ list: fl, index: fi }, { list: tl, index: ti }), { list: wl, index: wi }, what);
});
