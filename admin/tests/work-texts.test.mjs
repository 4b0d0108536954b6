// The texts of the work screens and the package page: every refusal code of their routes, every
// protocol entry type the server writes, every package state, item operation and kind has its own
// text in all five languages.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ownTextProblems } from './texts.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The refusals of my tasks, the workspace pages, the package page, its items, comments, private
// files and the object picker.
const codes = [
  'package.titleRequired',
  'package.titleTooLong',
  'package.commentRequired',
  'package.commentTooLong',
  'package.assetMissing',
  'package.itemExists',
  'package.itemConflict',
  'package.kindInvalid',
  'package.opInvalid',
  'package.parentRequired',
  'package.layoutUnknown',
  'package.layoutFixed',
  'package.objectUnknown',
  'package.cannotDeleteSite',
  'package.deleteNoDraft',
  'package.resetOnlyUpdate',
  'package.stateInvalid',
  'package.draftInvalid',
  'package.empty',
  'package.notAuthor',
  'package.overrideReasonRequired',
  'package.overrideReasonTooLong',
  'workspace.archived',
  'workspace.frozen',
  'workspace.teamRequired',
  'workspace.outsideMounts',
  'perm.denied',
  'perm.fieldNotEditable',
  'publish.inProgress',
  'upload.tooLarge',
];

// Every protocol entry type, read from the server's sources so that a new one cannot go without text.
function eventTypes() {
  const dir = join(here, '..', '..', 'internal', 'server');
  const types = new Set();
  for (const name of readdirSync(dir)) {
    if (!name.endsWith('.cc') || name.endsWith('_test.cc')) continue;
    const text = readFileSync(join(dir, name), 'utf8');
    for (const m of text.matchAll(/logEvent(?:As)?\([^;"]*?"([a-z_]+)"/g)) types.add(m[1]);
    // Entries written without the helpers: a PackageEvent of its own with its type set.
    for (const [, name] of text.matchAll(/store::PackageEvent (\w+);/g))
      for (const m of text.matchAll(new RegExp(`\\b${name}\\.Type = "([a-z_]+)"`, 'g'))) types.add(m[1]);
  }
  return [...types].sort();
}

const groups = {
  codes: codes.map((c) => 'errors.' + c),
  events: eventTypes().map((type) => 'package.log.types.' + type),
  states: ['editing', 'in_review', 'ready', 'publishing', 'publish_failed', 'published', 'discarded'].map((s) => 'package.states.' + s),
  ops: ['create', 'update', 'delete'].map((o) => 'package.ops.' + o),
  kinds: ['page', 'item', 'global'].map((k) => 'package.kinds.' + k),
};

test('the server writes the protocol entry types the screens know', () => {
  // A failing read of the sources would let every other check pass on an empty list.
  const types = eventTypes();
  for (const known of [
    'created',
    'item_added',
    'commented',
    'asset_added',
    'submitted',
    'published',
    'publish_failed',
    'schedule_failed',
    'commented_external',
    'link_viewed',
    'escalated',
  ])
    assert.ok(types.includes(known), known);
});

for (const [group, keys] of Object.entries(groups)) {
  test(`every entry of ${group} has its own text in every language`, () => assert.deepEqual(ownTextProblems(keys), []));
}

// An outsider's entries read as sentences in each language: the commenter named by the comment
// the entry points to, the link by its label, and neither the author text the protocol stores
// ("extern: NAME (LABEL)") nor an entry code on the screen.
test('outsiders’ protocol entries read as sentences in every language', async () => {
  const { build } = await import('esbuild');
  globalThis.navigator ??= { languages: ['en'], language: 'en' };
  const src = join(here, '..', 'src');
  const out = await build({
    stdin: { contents: "export { eventText } from './screens/package/Log'; export { provideCatalogue, lang } from './i18n';", resolveDir: src, loader: 'ts' },
    bundle: true,
    format: 'esm',
    platform: 'neutral',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    write: false,
    logLevel: 'error',
    // The router and the item screen reach for the page at load; the sentences need neither.
    plugins: [
      {
        name: 'stubs',
        setup(b) {
          const stubs = {
            '../../router': 'export const href = (p) => "#" + p;',
            './Items': 'export const kindText = (k) => k; export const opText = (o) => o;',
          };
          b.onResolve({ filter: /^\.\.?\// }, (a) => (a.path in stubs ? { path: a.path, namespace: 'stub' } : undefined));
          b.onLoad({ filter: /.*/, namespace: 'stub' }, (a) => ({ contents: stubs[a.path], loader: 'js' }));
        },
      },
    ],
  });
  const m = await import('data:text/javascript;base64,' + Buffer.from(out.outputFiles[0].text).toString('base64'));
  const comments = [{ id: 7, user_id: 0, username: 'Gast', kind: 'comment', body: 'hello', at: 1, external: true, link_label: 'Agency' }];
  const entry = (type, username, details) => ({ id: 1, at: 1, user_id: null, username, type, stage: -1, content_hash: '', details });
  const entries = [
    [entry('commented_external', 'extern: Gast (Agency)', { comment: 7, link: 3, label: 'Agency' }), ['Gast', 'Agency']],
    [entry('link_viewed', 'extern (Agency)', { link: 3, label: 'Agency', views: 1, total: 1 }), ['Agency']],
    [entry('commented_external', 'extern: Gast', { comment: 8, link: 4, label: '' }), []],
  ];
  const problems = [];
  for (const l of ['en', 'de', 'fr', 'it', 'es']) {
    m.provideCatalogue(l, JSON.parse(readFileSync(join(src, 'i18n', l + '.json'), 'utf8')));
    m.lang.value = l;
    for (const [e, named] of entries) {
      const said = m.eventText(e, [], comments);
      if (/extern|commented_external|link_viewed|\{/.test(said)) problems.push(`${l}: ${said}`);
      for (const word of named) if (!said.includes(word)) problems.push(`${l}: ${said} lacks ${word}`);
    }
  }
  assert.deepEqual(problems, []);
});
