// The texts of previews, preview links and the public preview page: every preview note, every
// "preview." and "link." refusal code the server writes and every label of the visual editor's
// overlay has its own text in all five languages.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ownTextProblems } from './texts.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The "preview." and "link." codes of the server's sources, so that a new one cannot go without text.
function serverCodes() {
  const dir = join(here, '..', '..', 'internal', 'server');
  const codes = new Set();
  for (const name of readdirSync(dir)) {
    if (!name.endsWith('.cc') && !name.endsWith('.h')) continue;
    if (name.includes('_test')) continue;
    const text = readFileSync(join(dir, name), 'utf8');
    for (const m of text.matchAll(/"((?:preview|link)\.[a-zA-Z]+)"/g)) codes.add(m[1]);
  }
  return [...codes].sort();
}

const notes = ['choosePage', 'newPage', 'newPageLayout', 'willDelete', 'globalStandalone'];
// The overlay's label keys, read from the screen's own list.
const labelKeys = [...readFileSync(join(here, '..', 'src', 'screens', 'preview', 'labels.ts'), 'utf8').matchAll(/'(\w+)'/g)]
  .map((m) => m[1])
  .filter((k) => k !== 'dark' && k !== 'light' && k !== 'data-theme');

test('the server writes the codes the screens know', () => {
  const codes = serverCodes();
  for (const known of ['preview.targetNotAllowed', 'preview.noLive', 'preview.tooLarge', 'link.invalid', 'link.rateLimited', 'link.notCopyable'])
    assert.ok(codes.includes(known), known);
  // The overlay's list was read whole (a broken read would let the label check pass on nothing).
  assert.equal(labelKeys.length, 27);
});

// Notes come with codes of the same prefix, but they are no refusals: they have their own sentences.
const groups = {
  notes: notes.map((n) => 'preview.notes.' + n),
  codes: serverCodes()
    .filter((c) => !notes.includes(c.replace(/^preview\./, '')))
    .map((c) => 'errors.' + c),
  overlay: labelKeys.map((k) => 'preview.overlay.' + k),
};

for (const [group, keys] of Object.entries(groups)) {
  test(`every entry of ${group} has its own text in every language`, () => {
    assert.deepEqual(ownTextProblems(keys), []);
  });
}
