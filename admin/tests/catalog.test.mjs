// The text catalogues: every key in all five languages, the same placeholders in each, no empty
// text, and every key that the sources name literally present.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
const langs = ['en', 'de', 'fr', 'it', 'es'];

function flatten(tree, prefix = '', out = new Map()) {
  for (const [k, v] of Object.entries(tree)) {
    if (typeof v === 'string') out.set(prefix + k, v);
    else if (v && typeof v === 'object') flatten(v, prefix + k + '.', out);
    else throw new Error(`${prefix + k}: neither text nor group`);
  }
  return out;
}

const catalogues = Object.fromEntries(langs.map((l) => [l, flatten(JSON.parse(readFileSync(join(src, 'i18n', l + '.json'), 'utf8')))]));
const placeholders = (text) =>
  [...text.matchAll(/\{(\w+)\}/g)]
    .map((m) => m[1])
    .sort()
    .join(',');

test('every language has exactly the keys of English', () => {
  const en = [...catalogues.en.keys()];
  for (const l of langs.slice(1)) {
    const keys = catalogues[l];
    const missing = en.filter((k) => !keys.has(k));
    const extra = [...keys.keys()].filter((k) => !catalogues.en.has(k));
    assert.deepEqual({ lang: l, missing, extra }, { lang: l, missing: [], extra: [] });
  }
});

test('texts are not empty and keep the placeholders of English', () => {
  const problems = [];
  for (const l of langs)
    for (const [k, v] of catalogues[l]) {
      if (!v.trim()) problems.push(`${l} ${k}: empty`);
      const en = catalogues.en.get(k);
      if (en !== undefined && placeholders(v) !== placeholders(en)) problems.push(`${l} ${k}: {${placeholders(v)}} ≠ {${placeholders(en)}}`);
    }
  assert.deepEqual(problems, []);
});

test('singular forms belong to a key', () => {
  for (const k of catalogues.en.keys()) if (k.endsWith('#one')) assert.ok(catalogues.en.has(k.slice(0, -4)), k);
});

test('translated texts differ from English where they should', () => {
  // A catalogue that is a copy of English is not a translation.
  for (const l of langs.slice(1)) {
    let same = 0;
    for (const [k, v] of catalogues[l]) if (v === catalogues.en.get(k)) same++;
    assert.ok(same < catalogues.en.size / 5, `${l}: ${same} of ${catalogues.en.size} texts are the English ones`);
  }
});

function sources(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.(ts|tsx)$/.test(name)) out.push(p);
  }
  return out;
}

test('every key named in the sources exists', () => {
  const missing = new Set();
  for (const file of sources(src)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/\bt\('([\w.#]+)'(?!\s*\+)/g)) if (!catalogues.en.has(m[1])) missing.add(m[1]);
    for (const m of text.matchAll(/\b(?:label|title): '((?:nav)\.[\w.]+)'/g)) if (!catalogues.en.has(m[1])) missing.add(m[1]);
  }
  assert.deepEqual([...missing], []);
});
