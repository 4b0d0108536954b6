// Every coded refusal of the CMS connection, the schema mirror, the webhooks, the schema inbox and
// the permission API, every detail of an inbox entry and every audit action of these screens has
// its own text in each language: present, not empty, not the text of another code.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ownTextProblems } from './texts.mjs';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
const langs = ['en', 'de', 'fr', 'it', 'es'];
const catalogues = Object.fromEntries(langs.map((l) => [l, JSON.parse(readFileSync(join(src, 'i18n', l + '.json'), 'utf8'))]));
const lookup = (tree, key) => key.split('.').reduce((node, part) => (node && typeof node === 'object' ? node[part] : undefined), tree);

const codes = [
  // the connection and the client
  'cms.urlInvalid',
  'cms.notConnected',
  'cms.tokenRequired',
  'cms.tokenUndecryptable',
  'cms.publicURLInvalid',
  'cms.encryptFailed',
  'cms.timeout',
  'cms.unreachable',
  'cms.redirect',
  'cms.unauthorized',
  'cms.tokenReadOnly',
  'cms.forbidden',
  'cms.notFound',
  'cms.rateLimited',
  'cms.conflict',
  'cms.rejected',
  'cms.httpStatus',
  'cms.badResponse',
  'cms.notTavrinCMS',
  'cms.versionTooOld',
  'cms.mediaPathInvalid',
  'cms.schemaEmpty',
  // webhooks
  'cms.publicURLMissing',
  'cms.webhookUnreachable',
  'cms.webhookRateLimited',
  'cms.webhookSecretUnavailable',
  'cms.webhookSignatureInvalid',
  'cms.webhookStale',
  'cms.webhookTooLarge',
  // the inbox and the permission API
  'inbox.nothingSelected',
  'inbox.actionInvalid',
  'inbox.alreadyResolved',
  'inbox.removedOnlyDismiss',
  'inbox.newNeedsDecision',
  'inbox.stateInvalid',
  'perm.areaUnknown',
  'perm.actionInvalid',
  'perm.accessInvalid',
  'perm.fieldUnknown',
];
const groups = {
  'error code': codes.map((c) => 'errors.' + c),
  'inbox detail': ['inbox.detail.requiredNoDefault', 'inbox.detail.design', 'inbox.detail.type', 'inbox.detail.rulesRemoved'],
  'audit action': [
    'cms.connected',
    'cms.updated',
    'cms.disconnected',
    'cms.webhookCreated',
    'cms.webhookUpdated',
    'cms.webhookFailed',
    'cms.syncFailed',
    'cms.syncRecovered',
    'cms.schemaSynced',
    'perm.cleanup',
    'inbox.released',
    'inbox.hidden',
    'inbox.dismissed',
    'perm.areaChanged',
    'perm.fieldsChanged',
  ].map((a) => 'auditActions.' + a),
};

for (const [kind, keys] of Object.entries(groups)) {
  test(`every ${kind} has its own text in each language`, () => {
    assert.deepEqual(ownTextProblems(keys), []);
  });
}

test('the texts of codes with params name them', () => {
  // A param the server sends that the reader needs: the text must show it.
  const needs = {
    'errors.cms.versionTooOld': ['version', 'min'],
    'errors.cms.redirect': ['location'],
    'errors.cms.httpStatus': ['status'],
    'errors.cms.webhookUnreachable': ['url'],
    'errors.inbox.actionInvalid': ['value'],
    'errors.perm.accessInvalid': ['value'],
    'inbox.detail.type': ['from', 'to'],
  };
  for (const l of langs)
    for (const [key, params] of Object.entries(needs))
      for (const p of params) assert.ok(lookup(catalogues[l], key).includes(`{${p}}`), `${l} ${key} lacks {${p}}`);
});
