// Every notification type and variant the server stores, every preference category, and every
// coded refusal of the notification, mail, SMTP and translation routes has its own text in each
// language, and the texts show the params a reader needs (who acted, the title, the server's
// own error text).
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

// type (or type.variant) → the params its sentence must show
const sentences = {
  review_requested: ['title', 'stage_name'],
  ready_to_publish: ['title'],
  stage_approved: ['by_name', 'stage_name', 'title'],
  package_ready: ['title'],
  package_rejected: ['by_name', 'title', 'stage_name'],
  chain_overridden: ['by_name', 'title'],
  package_published: ['title', 'by_name'],
  publish_failed: ['title'],
  'publish_failed.conflict': ['title'],
  'publish_failed.scheduled': ['title'],
  'publish_failed.uncertain': ['title'],
  'publish_failed.schedule_ended': ['by_name', 'title'],
  'publish_failed.schedule_discarded': ['by_name', 'title'],
  comment: ['by_name', 'title'],
  'comment.external': ['name', 'link_label', 'title'],
  'comment.externalNoLabel': ['name', 'title'],
  mention: ['by_name', 'title'],
  deadline_soon: ['stage_name', 'title'],
  deadline_overdue: ['stage_name', 'title'],
  escalation: ['title', 'stage_name'],
  translation_requested: ['target_title', 'lang', 'title', 'source_lang'],
  schema_inbox: ['count'],
  cms_unreachable: [],
  cms_recovered: [],
};
const sentenceKey = (k) => (k.includes('.') ? 'notifications.variant.' + k : 'notifications.type.' + k);

const categories = [
  'review',
  'ready',
  'approved',
  'rejected',
  'overridden',
  'published',
  'publish_failed',
  'translations',
  'comments',
  'mentions',
  'deadlines',
  'escalation',
  'admin_inbox',
  'admin_cms',
];

// code → params its text must show
const codes = {
  'mail.hostInvalid': [],
  'mail.portInvalid': [],
  'mail.securityInvalid': [],
  'mail.fromNameTooLong': ['max'],
  'mail.fromInvalid': ['address'],
  'mail.passwordUnreadable': [],
  'mail.retentionInvalid': [],
  'mail.noOwnAddress': [],
  // The mail server's own words (the param "error") are shown folded away below the sentence.
  'smtp.connectFailed': [],
  'smtp.startTLSUnsupported': [],
  'smtp.tlsFailed': [],
  'smtp.authUnsupported': [],
  'smtp.authFailed': [],
  'smtp.sendFailed': [],
  'smtp.recipientRejected': [],
  'smtp.utf8Unsupported': [],
  'notify.nothingSelected': [],
  'notification.tooManyStreams': ['max'],
  'translation.langInvalid': ['value'],
  'translation.noteTooLong': ['max'],
  'translation.jobClosed': [],
  'translation.notReadable': [],
  'translation.notLinked': [],
  'translation.previewPagesOnly': [],
};

const groups = {
  'notification sentence': [...Object.keys(sentences).map(sentenceKey), 'notifications.type.unknown'],
  'preference category': categories.map((c) => 'notifyPrefs.categories.' + c),
  'error code': Object.keys(codes).map((c) => 'errors.' + c),
};

for (const [kind, keys] of Object.entries(groups)) {
  test(`every ${kind} has its own text in each language`, () => {
    assert.deepEqual(ownTextProblems(keys), []);
  });
}

test('sentences and refusals show the params the reader needs', () => {
  const problems = [];
  const needs = [
    ...Object.entries(sentences).map(([k, p]) => [sentenceKey(k), p]),
    ...Object.entries(codes).map(([c, p]) => ['errors.' + c, p]),
    ['notifications.type.unknown', ['type']],
  ];
  for (const l of langs)
    for (const [key, params] of needs)
      for (const p of params) if (!String(lookup(catalogues[l], key)).includes(`{${p}}`)) problems.push(`${l} ${key} lacks {${p}}`);
  assert.deepEqual(problems, []);
});

// A title saved with a line break or a control character reads as one line in the sentence; the
// comment that goes with it keeps its lines.
test('titles and names stand on one line in a notification sentence', async () => {
  const { build } = await import('esbuild');
  globalThis.navigator ??= { languages: ['en'], language: 'en' };
  const out = await build({
    stdin: {
      contents: "export { sentence, detail } from './screens/notifications/text'; export { provideCatalogue, lang } from './i18n';",
      resolveDir: src,
      loader: 'ts',
    },
    bundle: true,
    format: 'esm',
    platform: 'neutral',
    write: false,
    logLevel: 'error',
  });
  const m = await import('data:text/javascript;base64,' + Buffer.from(out.outputFiles[0].text).toString('base64'));
  m.provideCatalogue('en', catalogues.en);
  m.lang.value = 'en';
  const n = {
    type: 'package_rejected',
    params: { title: 'Page\r\nBcc: x@evil.test', by_name: 'Ann\u2028\u001b[31mB', stage_name: 'Desk\u0085', reason: 'Line one\nLine two' },
  };
  const s = m.sentence(n);
  assert.doesNotMatch(s, /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/);
  assert.match(s, /Page Bcc: x@evil\.test/);
  assert.match(s, /Ann \[31mB/);
  assert.equal(m.detail(n), 'Line one\nLine two');
});
