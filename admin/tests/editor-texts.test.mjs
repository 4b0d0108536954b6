// The texts of the item editor: every refusal code of the item, lookup, media, global-block and
// language-version routes, every reason a field or the whole item is read-only, every block
// change of the comparison and every fixed field name have their own text in all five languages,
// and texts with params name them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { langs, lookup, ownTextProblems } from './texts.mjs';

// code → the params its text must name.
const codes = {
  'package.itemConflict': ['by'],
  'package.draftInvalid': ['key'],
  'package.layoutFixed': [],
  'package.layoutUnknown': [],
  'package.deleteNoDraft': [],
  'package.resetOnlyUpdate': [],
  'package.blocksTooDeep': [],
  'package.kindInvalid': [],
  'package.objectUnknown': [],
  'perm.fieldNotEditable': ['field'],
  'perm.denied': [],
  'workspace.teamRequired': [],
  'workspace.outsideMounts': [],
  'translation.notLinked': [],
  'translation.notReadable': [],
  'translation.previewPagesOnly': [],
  'cms.formsUnavailable': [],
  'cms.notFound': [],
  'common.notFound': [],
  'common.invalidParam': [],
  'upload.tooLarge': ['name'],
};

// Every reason the editor gives for a read-only field or item (the package's own reasons included).
const reasons = [
  'editor.reasons.deletion',
  'editor.reasons.rule',
  'editor.reasons.unreleased',
  'editor.reasons.none',
  'editor.reasons.field',
  'package.reasons.viewingAs',
  'package.reasons.notTeam',
  'package.reasons.archived',
  'package.reasons.frozen',
  'package.reasons.publishing',
  'package.reasons.closed',
  'package.reasons.locked',
  'package.reasons.noRight',
];

const groups = {
  codes: Object.keys(codes).map((c) => 'errors.' + c),
  reasons,
  blockChanges: ['added', 'removed', 'changed', 'moved'].map((op) => 'package.changes.' + op),
  fieldNames: [
    'title',
    'slug',
    'meta_title',
    'description',
    'og_image_file_id',
    'lang',
    'blocks',
    'published',
    'hide_in_nav',
    'noindex',
    'nofollow',
    'sitemap_exclude',
  ].map((n) => 'editor.fieldNames.' + n),
};

for (const [group, keys] of Object.entries(groups)) {
  test(`every entry of ${group} has its own text in every language`, () => assert.deepEqual(ownTextProblems(keys), []));
}

test('the texts of codes and reasons name their params', () => {
  const named = {
    ...Object.fromEntries(Object.entries(codes).map(([c, p]) => ['errors.' + c, p])),
    'editor.reasons.rule': ['groups'],
    'editor.readonly': ['reason'],
    'editor.readonlyAll': ['reason'],
  };
  const problems = [];
  for (const l of langs)
    for (const [key, params] of Object.entries(named))
      for (const p of params) if (!String(lookup(l, key)).includes(`{${p}}`)) problems.push(`${l} ${key}: no {${p}}`);
  assert.deepEqual(problems, []);
});
