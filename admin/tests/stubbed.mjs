// A module of src/ bundled for Node with some of its imports replaced: `stubs` maps an import as
// written ("./router") to the source that stands for it; imports matching `external` are left out
// of the bundle.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');

export async function loadStubbed(entry, stubs, external) {
  const out = await build({
    entryPoints: [join(src, entry)],
    bundle: true,
    write: false,
    format: 'esm',
    platform: 'neutral',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    logLevel: 'error',
    plugins: [
      {
        name: 'stubs',
        setup(b) {
          if (external) b.onResolve({ filter: external }, (a) => ({ path: a.path, external: true }));
          b.onResolve({ filter: /^\.\// }, (a) => (a.path in stubs ? { path: a.path, namespace: 'stub' } : undefined));
          b.onLoad({ filter: /.*/, namespace: 'stub' }, (a) => ({ contents: stubs[a.path], loader: 'js' }));
        },
      },
    ],
  });
  return import('data:text/javascript;base64,' + Buffer.from(out.outputFiles[0].text).toString('base64'));
}
