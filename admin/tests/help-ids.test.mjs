// The help buttons' table (src/screens/help/map.ts): every section it opens exists in every
// language version of its manual, and every screen of the navigation has its entry.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const manuals = join(root, '..', 'docs', 'manuals');
const langs = ['', '.en', '.fr', '.it', '.es'];

function ids(name, suffix) {
  const text = readFileSync(join(manuals, `${name}${suffix}.md`), 'utf8');
  return new Set([...text.matchAll(/^#{1,6} .*\{#([a-z0-9-]+)\}\s*$/gm)].map((m) => m[1]));
}

const map = readFileSync(join(root, 'src', 'screens', 'help', 'map.ts'), 'utf8');
const rows = [...map.matchAll(/\['([^']*)', '(\w+)', '([\w-]+)'\]/g)].map((m) => ({ pattern: m[1], manual: m[2], id: m[3] }));

test('every help button opens a section that exists in all five languages', () => {
  assert.ok(rows.length > 20, 'the table was read');
  for (const suffix of langs) {
    const known = { REDAKTION: ids('REDAKTION', suffix), ADMIN: ids('ADMIN', suffix) };
    for (const r of rows) assert.ok(known[r.manual]?.has(r.id), `${r.pattern} → ${r.manual}${suffix}.md#${r.id}`);
  }
});

test('every screen of the navigation has its help entry', () => {
  const table = readFileSync(join(root, 'src', 'routes.tsx'), 'utf8');
  // Each row of the table from its path to the next one's; the rows with a navigation entry.
  const entries = table.split(/(?=\bpath: ')/).slice(1);
  const paths = entries.filter((r) => /\bnav: \{/.test(r)).map((r) => /^path: '([^']*)'/.exec(r)[1]);
  assert.ok(paths.length > 10);
  const patterns = new Set(rows.map((r) => r.pattern));
  for (const p of paths) assert.ok(patterns.has(p), `no help entry for ${p}`);
});
