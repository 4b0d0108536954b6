// The front end's imports, type-only ones included (`import type`, `import { type X }`,
// `export type … from`): a circle of types alone ties the modules together just the same, and one
// value import added to it makes a circle at run time. The areas' import() calls do not count.
//  - no module reaches itself through its imports: in a circle, which module runs first depends on
//    where the circle is entered, and a value read at load time can be missing;
//  - only src/main.tsx imports stylesheets: the build emits them as one stylesheet in import order,
//    and main.tsx lists them in the order of the cascade.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

function sources(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (/\.tsx?$/.test(name) && !name.endsWith('.d.ts')) out.push(relative(root, path));
  }
  return out;
}

// The module names a source file imports: its import and export-from declarations, types alone
// or not (an import() call is an expression, not a declaration).
function importsOf(name, text) {
  const kind = name.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const file = ts.createSourceFile(name, text, ts.ScriptTarget.Latest, false, kind);
  return file.statements
    .filter((st) => (ts.isImportDeclaration(st) || ts.isExportDeclaration(st)) && st.moduleSpecifier && ts.isStringLiteral(st.moduleSpecifier))
    .map((st) => st.moduleSpecifier.text);
}

// A relative module name from the file `from` as a file of src/ (undefined outside it).
function resolveIn(from, name) {
  const base = join(dirname(from), name);
  return [base, base + '.ts', base + '.tsx', join(base, 'index.ts'), join(base, 'index.tsx')].find(
    (p) => p.startsWith('src/') && existsSync(join(root, p)) && statSync(join(root, p)).isFile(),
  );
}

// Module → the modules of src/ it imports, and the stylesheets it imports.
function importGraph() {
  const graph = new Map();
  const sheets = new Map();
  for (const path of sources(join(root, 'src'))) {
    const own = importsOf(path, readFileSync(join(root, path), 'utf8'))
      .filter((name) => name.startsWith('.'))
      .map((name) => resolveIn(path, name))
      .filter((p) => p !== undefined);
    const css = own.filter((p) => p.endsWith('.css'));
    const scripts = own.filter((p) => /\.tsx?$/.test(p));
    graph.set(path, scripts);
    if (css.length) sheets.set(path, css);
  }
  return { graph, sheets };
}

test('type-only imports and re-exports count, import() calls do not', () => {
  const text = [
    "import type { A } from './a';",
    "import { type B, c } from './b';",
    "export type { D } from './d';",
    "export * from './e';",
    "import './f.css';",
    "import { h } from 'preact';",
    "const area = () => import('./areas/work');",
  ].join('\n');
  assert.deepEqual(importsOf('src/x.tsx', text), ['./a', './b', './d', './e', './f.css', 'preact']);
});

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

const { graph, sheets } = importGraph();

test('no module of src/ imports itself through others', () => {
  assert.ok(graph.size > 100, `the graph was read (${graph.size} modules)`);
  assert.deepEqual(circles(graph), []);
});

test('stylesheets are imported by src/main.tsx alone', () => {
  assert.ok(sheets.get('src/main.tsx')?.includes('src/styles.css'), 'the list was read');
  assert.deepEqual([...sheets.keys()], ['src/main.tsx']);
});
