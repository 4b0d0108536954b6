// Builds the visual-editor script of the preview documents: the modules under src/ bundled into
// one self-contained script, dist/preview-editor.js, which the program compiles in and serves at
// "/preview-editor.js". Runs on Node.js 18 and newer with the front end's esbuild (admin/).
import { build } from 'esbuild';
import { mkdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, 'dist');
rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });
await build({
  entryPoints: [join(root, 'src', 'main.js')],
  outfile: join(dist, 'preview-editor.js'),
  bundle: true,
  format: 'iife',
  target: ['es2020', 'chrome100', 'firefox100', 'safari15'],
  legalComments: 'none',
  minify: !process.argv.includes('--dev'),
  charset: 'utf8',
  logLevel: 'warning',
});
console.log('visual editor built: visual/dist/preview-editor.js');
