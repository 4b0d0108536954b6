// The texts of review and publishing: every problem code of the pre-publish check with its params,
// every reason a planned publish can end with, and every review, publish and schedule code the
// server sends have their own text in all five languages, and each text uses only the params its
// code brings.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const langs = ['en', 'de', 'fr', 'it', 'es'];
const catalogues = Object.fromEntries(langs.map((l) => [l, JSON.parse(readFileSync(join(here, '..', 'src', 'i18n', l + '.json'), 'utf8'))]));
const lookup = (l, key) => key.split('.').reduce((node, k) => (node && typeof node === 'object' ? node[k] : undefined), catalogues[l]);
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);

// Problem code (with the variant the screen picks) → the params its text may use.
const problems = {
  'publish.denied': ['areas'],
  'publish.deniedOwners': ['areas'],
  'publish.deniedAnywhere': [],
  'publish.inProgress': [],
  'publish.notReady': ['state'],
  'workspace.archived': [],
  'workspace.frozen': [],
  'package.empty': [],
  'publish.contentChanged': [],
  'publish.rebaseFailed': [],
  'publish.unusedFiles': ['count'],
  'publish.collectionDeleted': [],
  'publish.parentDeleted': [],
  'workspace.outsideMounts': [],
  'publish.layoutUnavailable': ['id'],
  'publish.newPageDraft': [],
  'publish.requiredMissing': ['fields'],
  'publish.fieldRemoved': [],
  'publish.alreadyDeleted': [],
  'publish.targetDeleted': [],
  'publish.otherPackages': ['count', 'titles'],
  'publish.deleteChanged': [],
  'publish.globalInUse': ['count'],
  'publish.conflict': ['count'],
  'publish.rebased': ['fields'],
  'publish.sameChange': ['fields'],
  'publish.unchanged': [],
  'publish.fieldLocked': ['fields'],
  'publish.fieldLockedDelete': [],
  'publish.conflictHidden': [],
  'publish.conflictReadOnly': [],
};

// The reasons of a "schedule_failed" entry ("workspace" reads as archived or frozen).
const scheduleEnds = { user: [], archived: [], frozen: [], rights: ['error'], denied: [], blocked: ['problems'], error: [] };

// Error codes with params beyond the catalogue's defaults.
const errorParams = {
  'review.stageUnsatisfiable': ['stage', 'eligible', 'excluded'],
  'publish.conflict': ['count'],
  'publish.choiceInvalid': ['path'],
  'publish.resolveIncomplete': ['paths'],
  'schedule.timeInvalid': ['min', 'max'],
  // The chain editor's refusals of a workspace's chain.
  'review.tooManyStages': ['max'],
  'review.stageNameRequired': ['index'],
  'review.reviewersRequired': ['stage'],
  'review.nInvalid': ['stage'],
  'review.ruleInvalid': ['stage'],
  'review.deadlineInvalid': ['stage'],
};

// Every review, publish and schedule code in the server's sources; event types and the name of
// the database file are not codes.
function serverCodes() {
  const dir = join(here, '..', '..', 'internal', 'server');
  const codes = new Set();
  for (const name of readdirSync(dir)) {
    if (!/\.(cc|h)$/.test(name) || name.includes('_test') || name.includes('_testing')) continue;
    for (const m of readFileSync(join(dir, name), 'utf8').matchAll(/"((?:review|publish|schedule)\.[a-zA-Z]+)"/g)) codes.add(m[1]);
  }
  for (const notCode of ['review.requested', 'review.reminder', 'publish.db']) codes.delete(notCode);
  return [...codes].sort();
}

function checkTexts(keys) {
  const missing = [];
  for (const l of langs)
    for (const [key, params] of keys) {
      const text = lookup(l, key);
      if (typeof text !== 'string' || !text.trim()) missing.push(`${l}: ${key}`);
      else for (const p of placeholders(text)) if (!params.includes(p)) missing.push(`${l}: ${key} uses {${p}}`);
    }
  assert.deepEqual(missing, []);
}

test('every problem code of the check has a sentence that uses only its params', () => {
  checkTexts(Object.entries(problems).map(([code, params]) => ['publishing.problems.' + code, params]));
});

test('every reason a planned publish ends with has a sentence', () => {
  checkTexts(Object.entries(scheduleEnds).map(([r, params]) => ['publishing.scheduleEnd.' + r, params]));
});

test('every review, publish and schedule code the server sends has a text', () => {
  const codes = serverCodes();
  // A failing read of the sources would let the check pass on an empty list.
  for (const known of ['review.ownChanges', 'publish.blocked', 'schedule.timeInvalid', 'publish.rebased']) assert.ok(codes.includes(known), known);
  const missing = [];
  for (const l of langs)
    for (const code of codes) {
      const text = lookup(l, 'errors.' + code) ?? lookup(l, 'publishing.problems.' + code);
      if (typeof text !== 'string' || !text.trim()) missing.push(`${l}: ${code}`);
      else for (const p of placeholders(text)) if (!(errorParams[code] ?? problems[code] ?? []).includes(p)) missing.push(`${l}: ${code} uses {${p}}`);
    }
  assert.deepEqual(missing, []);
});
