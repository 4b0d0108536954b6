// The front end's imports, as the bundler sees them (imports of types alone are gone from the
// script and do not count, and neither do the areas' import() calls):
//  - no module reaches itself through its static imports: in a circle, which module runs first
//    depends on where the circle is entered, and a value read at load time can be missing;
//  - only src/main.tsx imports stylesheets: the build emits them as one stylesheet in import order,
//    and main.tsx lists them in the order of the cascade.
import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

function sources(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (/\.tsx?$/.test(name) && !name.endsWith('.d.ts')) out.push(relative(root, path));
  }
  return out;
}

// Module → the modules of src/ it imports statically, and the stylesheets it imports.
async function importGraph() {
  const { metafile } = await build({
    absWorkingDir: root,
    entryPoints: sources(join(root, 'src')),
    bundle: true,
    write: false,
    outdir: 'out',
    format: 'esm',
    splitting: true,
    metafile: true,
    jsx: 'automatic',
    jsxImportSource: 'preact',
    loader: { '.css': 'empty' },
    define: { __TP_CATALOGUES__: '{}' },
    logLevel: 'error',
  });
  const graph = new Map();
  const sheets = new Map();
  for (const [path, input] of Object.entries(metafile.inputs)) {
    if (!path.startsWith('src/') || path.endsWith('.css')) continue;
    const own = input.imports.filter((i) => i.kind === 'import-statement' && i.path.startsWith('src/')).map((i) => i.path);
    const css = own.filter((p) => p.endsWith('.css'));
    const scripts = own.filter((p) => !p.endsWith('.css'));
    graph.set(path, scripts);
    if (css.length) sheets.set(path, css);
  }
  return { graph, sheets };
}

// Every circle once, as the path that closes it (depth first; each module is left for good once
// everything below it has been seen, so a circle is reported from the first module of it reached).
function circles(graph) {
  const found = [];
  const state = new Map(); // module → 'open' while on the path, 'done' after
  const path = [];
  const visit = (m) => {
    state.set(m, 'open');
    path.push(m);
    for (const n of graph.get(m) ?? []) {
      if (state.get(n) === 'open') found.push([...path.slice(path.indexOf(n)), n].join(' → '));
      else if (!state.has(n)) visit(n);
    }
    path.pop();
    state.set(m, 'done');
  };
  for (const m of [...graph.keys()].sort()) if (!state.has(m)) visit(m);
  return found;
}

test('the walk finds a circle where there is one', () => {
  const sample = new Map([
    ['a', ['b']],
    ['b', ['c']],
    ['c', ['a', 'd']],
    ['d', []],
    ['e', ['e']],
  ]);
  assert.deepEqual(circles(sample), ['a → b → c → a', 'e → e']);
  const tree = new Map([
    ['a', ['b', 'c']],
    ['b', ['c']],
    ['c', []],
  ]);
  assert.deepEqual(circles(tree), []);
});

const { graph, sheets } = await importGraph();

test('no module of src/ imports itself through others', () => {
  assert.ok(graph.size > 100, `the graph was read (${graph.size} modules)`);
  assert.deepEqual(circles(graph), []);
});

test('stylesheets are imported by src/main.tsx alone', () => {
  assert.ok(sheets.get('src/main.tsx')?.includes('src/styles.css'), 'the list was read');
  assert.deepEqual([...sheets.keys()], ['src/main.tsx']);
});
