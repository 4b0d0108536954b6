// Builds the front end into dist/: index.html and, under assets/, whose names all carry a hash of
// their content: the first script with the chunks of the areas that it fetches when a screen of
// theirs is first shown, one stylesheet, and one text catalogue per language (only the interface
// language's is fetched), each also brotli-compressed beside it ("<name>.br", where smaller; the
// program compiles the gzip forms itself). Also signin-form.html, the sign-in page that the
// server puts into the index page when the front end will show sign-in. Runs on Node.js 18 and
// newer.
import { build, transform } from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const assets = join(dist, 'assets');
const watchless = process.argv.includes('--dev') ? { minify: false } : { minify: true };
const languages = ['en', 'de', 'fr', 'it', 'es'];

rmSync(dist, { recursive: true, force: true });
mkdirSync(assets, { recursive: true });

// A name part from the content, as the bundler makes its own.
const hashOf = (data) => createHash('sha256').update(data).digest('hex').slice(0, 10).toUpperCase();

// The catalogues, compact, each in a file of its own (and kept for the served sign-in page).
const catalogues = {};
const trees = {};
for (const l of languages) {
  const tree = JSON.parse(readFileSync(join(root, 'src', 'i18n', l + '.json'), 'utf8'));
  const text = JSON.stringify(tree);
  const name = `i18n-${l}-${hashOf(text)}.json`;
  writeFileSync(join(assets, name), text);
  catalogues[l] = '/assets/' + name;
  trees[l] = tree;
}

const common = {
  absWorkingDir: root,
  bundle: true,
  target: ['es2020', 'chrome100', 'firefox100', 'safari15'],
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
  ...watchless,
};

// The script: the entry and, split off at each import(), the areas and what they share. The
// screens' stylesheets are left to the stylesheet build below.
const scripts = await build({
  ...common,
  entryPoints: [join(root, 'src', 'main.tsx')],
  outdir: assets,
  entryNames: 'app-[hash]',
  chunkNames: 'chunk-[hash]',
  splitting: true,
  format: 'esm',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  loader: { '.css': 'empty' },
  define: { __TP_CATALOGUES__: JSON.stringify(catalogues) },
});

// One stylesheet, the screens' and the global one in the order in which the sources import them
// (depth first from the entry, areas included), as one bundle without areas would have them.
const cssFiles = [];
const seen = new Set();
(function walk(path) {
  if (seen.has(path)) return;
  seen.add(path);
  for (const imp of scripts.metafile.inputs[path]?.imports ?? []) {
    if (imp.path.endsWith('.css')) {
      if (!cssFiles.includes(imp.path)) cssFiles.push(imp.path);
    } else walk(imp.path);
  }
})(Object.keys(scripts.metafile.inputs).find((p) => p.endsWith('src/main.tsx')));
const styles = await build({
  ...common,
  stdin: { contents: cssFiles.map((p) => `@import ${JSON.stringify('./' + p)};`).join('\n'), resolveDir: root, loader: 'css' },
  outfile: join(assets, 'app.css'),
  write: false,
});
const css = styles.outputFiles.find((f) => f.path.endsWith('.css')).contents;
const cssName = `app-${hashOf(css)}.css`;
writeFileSync(join(assets, cssName), css);

// The first script and the chunks it imports at once, which the page names so that the browser
// fetches them side by side.
const outputs = scripts.metafile.outputs;
const entryPath = Object.keys(outputs).find((p) => outputs[p].entryPoint === 'src/main.tsx');
const first = [basename(entryPath), ...outputs[entryPath].imports.filter((i) => i.kind === 'import-statement').map((i) => basename(i.path))];

// The served sign-in page, from its module run here.
const served = await build({
  ...common,
  entryPoints: [join(root, 'src', 'screens', 'auth', 'served.tsx')],
  format: 'esm',
  platform: 'node',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  write: false,
  minify: false,
});
const { servedSignIn } = await import('data:text/javascript;base64,' + Buffer.from(served.outputFiles[0].contents).toString('base64'));
writeFileSync(join(dist, 'signin-form.html'), servedSignIn(trees));

// The brotli forms, at the highest quality (made once per build).
for (const name of readdirSync(assets)) {
  if (!/\.(js|css|json)$/.test(name)) continue;
  const data = readFileSync(join(assets, name));
  const br = brotliCompressSync(data, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
      [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
    },
  });
  if (br.length < data.length) writeFileSync(join(assets, name + '.br'), br);
}

const template = readFileSync(join(root, 'index.html'), 'utf8');
for (const marker of ['<!-- assets -->', '__TP_CATALOGUES__']) {
  if (!template.includes(marker)) {
    console.error(`index.html lacks the ${marker} marker`);
    process.exit(1);
  }
}
const tags = [
  `<link rel="stylesheet" href="/assets/${cssName}" />`,
  ...first.slice(1).map((n) => `<link rel="modulepreload" href="/assets/${n}" />`),
  `<script type="module" src="/assets/${first[0]}"></script>`,
].join('\n    ');
// The page's inline scripts (attribute-less "<script>"), minified: the program allows them by the
// hash of what it serves.
let page = template;
for (const [whole, code] of template.matchAll(/<script>([\s\S]*?)<\/script>/g)) {
  const { code: small } = await transform(code, { minify: true, target: 'es2015', legalComments: 'none' });
  page = page.replace(whole, `<script>${small.trim()}</script>`);
}
writeFileSync(join(dist, 'index.html'), page.replace('<!-- assets -->', tags).replace('__TP_CATALOGUES__', JSON.stringify(catalogues)));
// The bundler's account of what went into each script, for the size script (beside dist/, which
// the program compiles in whole), with the names of the catalogues and the stylesheet.
writeFileSync(join(root, 'dist-meta.json'), JSON.stringify({ ...scripts.metafile, catalogues, stylesheet: cssName, first }));
console.log(
  `front end built: ${first.length} first script(s), ${Object.keys(outputs).length - first.length} area chunk(s), assets/${cssName}, ${languages.length} catalogues`,
);
