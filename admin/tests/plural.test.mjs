// Plural forms: t() takes the form the language's plural rules give to "count", and a form that
// spells the number out in words only for exactly one (French gives 0 the singular too).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadStubbed } from './stubbed.mjs';

globalThis.navigator ??= { languages: ['en'] };
const i18n = await loadStubbed('i18n.ts', {});

const texts = { objects: '{count} objects', 'objects#one': '{count} object', accounts: '{count} accounts', 'accounts#one': 'One account' };
for (const l of ['en', 'fr', 'de']) i18n.provideCatalogue(l, texts);

test('the plural form follows the language and the count', () => {
  const cases = [
    ['en', 'objects', 0, '0 objects'],
    ['en', 'objects', 1, '1 object'],
    ['en', 'objects', 2, '2 objects'],
    ['de', 'objects', 1, '1 object'],
    ['fr', 'objects', 0, '0 object'],
    ['fr', 'objects', 1.5, '1,5 object'],
    ['fr', 'objects', 2, '2 objects'],
    ['fr', 'accounts', 0, '0 accounts'],
    ['fr', 'accounts', 1, 'One account'],
  ];
  const got = cases.map(([l, key, count]) => {
    i18n.lang.value = l;
    return [l, key, count, i18n.t(key, { count })];
  });
  assert.deepEqual(got, cases);
});
