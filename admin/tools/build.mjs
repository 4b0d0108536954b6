// Builds the front end into dist/: index.html and, under assets/, one script bundle and one
// stylesheet whose names carry a hash of their content. Runs on Node.js 18 and newer.
import { build } from 'esbuild';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const watchless = process.argv.includes('--dev') ? { minify: false } : { minify: true };

rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'assets'), { recursive: true });

const result = await build({
  entryPoints: [join(root, 'src', 'main.tsx')],
  outdir: join(dist, 'assets'),
  entryNames: 'app-[hash]',
  bundle: true,
  format: 'esm',
  target: ['es2020', 'chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
  ...watchless,
});

const outputs = Object.keys(result.metafile.outputs).map((p) => basename(p));
const script = outputs.filter((n) => n.endsWith('.js'));
const style = outputs.filter((n) => n.endsWith('.css'));
if (script.length !== 1 || style.length !== 1) {
  console.error('expected one script and one stylesheet, got', outputs);
  process.exit(1);
}

const template = readFileSync(join(root, 'index.html'), 'utf8');
const tags =
  `<link rel="stylesheet" href="/assets/${style[0]}" />\n` +
  `    <script type="module" src="/assets/${script[0]}"></script>`;
if (!template.includes('<!-- assets -->')) {
  console.error('index.html lacks the <!-- assets --> marker');
  process.exit(1);
}
writeFileSync(join(dist, 'index.html'), template.replace('<!-- assets -->', tags));
// The bundler's account of what went into the bundle, for the size script (beside dist/, which
// the program compiles in whole).
writeFileSync(join(root, 'dist-meta.json'), JSON.stringify(result.metafile));
console.log(`front end built: assets/${script[0]}, assets/${style[0]}`);
