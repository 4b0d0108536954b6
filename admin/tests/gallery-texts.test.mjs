// The texts of the file gallery: every file.*, files.* and folder.* code of the gallery's routes
// and each of the four folder actions has a text of its own in every language, and every
// placeholder of such a text is a param the server (or the screen) sends with it, so none shows
// as a raw "{name}".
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

// Key → the params it is shown with.
const table = {
  'errors.file.nameInvalid': ['max'],
  'errors.file.uploadInvalid': [],
  'errors.file.missing': [],
  'errors.file.tooLarge': ['max_mb'],
  'errors.file.inUse': [],
  'errors.file.replaceTypeMismatch': ['ext'],
  'errors.files.cmsOutdated': ['cms_code'],
  'errors.folder.nameInvalid': ['max'],
  'errors.folder.cycle': [],
  'errors.folder.notEmpty': [],
  'errors.folder.isMount': ['workspace'],
  // The refusal before sending (upload() in the API module).
  'errors.upload.tooLarge': ['name', 'size', 'max'],
  // The gallery's own "perm.denied", which carries no params.
  'gallery.denied': [],
  'gallery.actions.read': [],
  'gallery.actions.edit': [],
  'gallery.actions.create': [],
  'gallery.actions.delete': [],
  'gallery.reasons.needs': ['right'],
};

test('every gallery code and folder action has its own text in every language, with known placeholders', () => {
  const problems = [];
  for (const l of langs) {
    const seen = new Map();
    for (const [key, params] of Object.entries(table)) {
      const text = lookup(catalogues[l], key);
      if (typeof text !== 'string' || !text.trim()) {
        problems.push(`${l} ${key}: missing`);
        continue;
      }
      for (const p of placeholders(text)) if (!params.includes(p)) problems.push(`${l} ${key}: unknown placeholder {${p}}`);
      if (seen.has(text)) problems.push(`${l} ${key}: same text as ${seen.get(text)}`);
      seen.set(text, key);
    }
  }
  assert.deepEqual(problems, []);
});

test('the gallery section has the same keys in every language', () => {
  const keys = (tree, prefix = '') => Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, prefix + k + '.')));
  const en = keys(catalogues.en.gallery).sort();
  for (const l of langs.slice(1)) assert.deepEqual(keys(catalogues[l].gallery).sort(), en, l);
});
