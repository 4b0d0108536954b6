// The codes of the rights, workspace and configuration routes, the import warnings and the audit
// actions of these screens: each has a text of its own in every language, and every placeholder
// of that text is a param the server sends with it (a misspelt one would show as "{name}").
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
const langs = ['en', 'de', 'fr', 'it', 'es'];
const catalogues = Object.fromEntries(langs.map((l) => [l, JSON.parse(readFileSync(join(src, 'i18n', l + '.json'), 'utf8'))]));
const lookup = (tree, key) => key.split('.').reduce((x, k) => (x && typeof x === 'object' ? x[k] : undefined), tree);
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);

// Code → the params the server sends with it.
const errors = {
  'perm.areaUnknown': ['area'],
  'perm.actionInvalid': ['area'],
  'perm.fieldUnknown': ['field', 'key', 'area'],
  'perm.accessInvalid': ['value'],
  'perm.denied': ['action', 'area'],
  'workspace.nameRequired': [],
  'workspace.nameTooLong': ['max'],
  'workspace.nameTaken': [],
  'workspace.principalUnknown': [],
  'workspace.mountUnknown': ['kind', 'ref'],
  'workspace.mountInvalid': ['kind'],
  'workspace.ownerRequired': [],
  'workspace.hasPackages': ['count'],
  'review.afterRejectInvalid': [],
  'review.tooManyStages': ['max'],
  'review.stageNameRequired': ['index'],
  'review.reviewersRequired': ['stage'],
  'review.nInvalid': ['stage'],
  'review.ruleInvalid': ['stage'],
  'review.deadlineInvalid': ['stage'],
  'config.tooLarge': [],
  'config.invalid': [],
  'config.versionUnsupported': ['version'],
};

// Import warning → its params ("reason" is always given a text by the screen).
const warnings = {
  'config.groupInvalid': ['group'],
  'config.areaUnknown': ['group', 'area'],
  'config.foldersUnchecked': ['group', 'folder'],
  'config.folderUnknown': ['group', 'folder', 'label'],
  'config.folderInvalid': ['group', 'folder'],
  'config.fieldUnknown': ['group', 'area', 'field'],
  'config.workspaceInvalid': ['workspace'],
  'config.mountSkipped': ['workspace', 'label', 'kind', 'ref', 'reason'],
  'config.mountUnchecked': ['workspace', 'label', 'kind', 'ref', 'reason'],
  'config.stageWithoutReviewers': ['workspace', 'stage'],
  'config.chainInvalid': ['workspace', 'reason'],
  'config.chainKept': ['workspace'],
  'config.userMissing': ['user', 'workspace', 'where'],
  'config.groupMissing': ['group', 'workspace', 'where'],
};

const auditActions = [
  'perm.areaChanged',
  'perm.fieldsChanged',
  'perm.folderChanged',
  'workspace.created',
  'workspace.updated',
  'workspace.chainChanged',
  'workspace.teamChanged',
  'workspace.frozen',
  'workspace.unfrozen',
  'workspace.deleted',
  'config.exported',
  'config.imported',
];

const table = [
  ...Object.entries(errors).map(([code, params]) => ['errors.' + code, params]),
  ...Object.entries(warnings).map(([code, params]) => ['transfer.warnings.' + code, params]),
  ...auditActions.map((a) => ['auditActions.' + a, []]),
];

test('every code, warning and audit action has its own text in every language', () => {
  const problems = [];
  for (const l of langs) {
    const seen = new Map();
    for (const [key] of table) {
      const text = lookup(catalogues[l], key);
      if (typeof text !== 'string' || !text.trim()) {
        problems.push(`${l} ${key}: missing`);
        continue;
      }
      if (seen.has(text)) problems.push(`${l} ${key}: same text as ${seen.get(text)}`);
      seen.set(text, key);
    }
  }
  assert.deepEqual(problems, []);
});

test('every placeholder is a param that comes with the code', () => {
  const problems = [];
  for (const l of langs)
    for (const [key, params] of table) {
      for (const variant of [key, key + '#one']) {
        const text = lookup(catalogues[l], variant);
        if (typeof text !== 'string') continue;
        for (const p of placeholders(text)) if (!params.includes(p)) problems.push(`${l} ${variant}: {${p}}`);
      }
    }
  assert.deepEqual(problems, []);
});
