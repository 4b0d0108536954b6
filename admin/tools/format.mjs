// Prettier on the front end's files: the files named on the command line, every tracked file with
// --all (CI checks the whole tree so), or else those that differ from the branch point with main
// (committed or not).
//   node tools/format.mjs --write [--all | FILE...]   formats them in place
//   node tools/format.mjs --check [--all | FILE...]   fails on a file that is not formatted
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const [mode, ...named] = process.argv.slice(2);
if (mode !== '--write' && mode !== '--check') {
  console.error('usage: node tools/format.mjs --write|--check [FILE...]');
  process.exit(2);
}
const formatted = /\.(tsx?|mjs|js|css|json|html)$/;

const git = (...args) => execFileSync('git', args, { cwd: root, encoding: 'utf8' }).trim();

function changedFiles() {
  const top = git('rev-parse', '--show-toplevel');
  const base = git('merge-base', 'HEAD', 'main');
  const names = new Set([
    ...git('diff', '--name-only', '--diff-filter=ACMR', base, '--', '.').split('\n'),
    ...git('ls-files', '--others', '--exclude-standard', '--full-name', '--', '.').split('\n'),
  ]);
  return [...names].filter(Boolean).map((f) => relative(root, join(top, f)));
}

const all = named[0] === '--all';
const chosen = all ? git('ls-files', '--', '.').split('\n') : named.length ? named : changedFiles();
const files = chosen.filter((f) => formatted.test(f) && existsSync(join(root, f)));
if (!files.length) {
  console.log('format: no front-end files to look at');
  process.exit(0);
}
const prettier = join(root, 'node_modules', 'prettier', 'bin', 'prettier.cjs');
const run = spawnSync(process.execPath, [prettier, mode, '--ignore-unknown', ...files], { cwd: root, stdio: 'inherit' });
process.exit(run.status ?? 1);
