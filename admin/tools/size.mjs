// Prints what a browser fetches, raw, gzipped (level 9) and in the brotli form that the build wrote
// beside each file (the raw size where there is none), against the budget (gzip) in
// size-budget.json: the first load of the sign-in page (stylesheet, the first scripts and the
// largest of the catalogues, since a person fetches one), each area's first visit (its chunk and
// the chunks it needs that the first load did not bring), each chunk, the catalogues, and the
// whole front end as one person can fetch it (every script, the stylesheet, one catalogue); then
// what the scripts are made of (each dependency, each screen folder and the rest) from the
// bundler's metafile (dist-meta.json, written by the build). Exits 1 past the budget.
//   node tools/size.mjs            needs a build
//   node tools/size.mjs --if-built passes with a note when there is no build (for npm test)
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const assets = join(root, 'dist', 'assets');
const budget = JSON.parse(readFileSync(join(root, 'size-budget.json'), 'utf8'));
const metaPath = join(root, 'dist-meta.json');

if (!existsSync(assets) || !existsSync(metaPath)) {
  if (process.argv.includes('--if-built')) {
    console.log('size: no build in dist/ (run "npm run build"), budget not checked');
    process.exit(0);
  }
  console.error('no build found: run "npm run build" first');
  process.exit(1);
}

const meta = JSON.parse(readFileSync(metaPath, 'utf8'));
const kb = (n) => (n / 1024).toFixed(1) + ' KB';
const sizes = new Map();
const files = new Set(readdirSync(assets));
for (const name of files) {
  if (name.endsWith('.br')) continue;
  const data = readFileSync(join(assets, name));
  const br = files.has(name + '.br') ? readFileSync(join(assets, name + '.br')).length : data.length;
  sizes.set(name, { raw: data.length, gz: gzipSync(data, { level: 9 }).length, br });
}
const sum = (names) =>
  [...names].reduce((a, n) => ({ raw: a.raw + sizes.get(n).raw, gz: a.gz + sizes.get(n).gz, br: a.br + sizes.get(n).br }), { raw: 0, gz: 0, br: 0 });
const over = [];
const line = (label, s, limit) => {
  console.log(
    `${label.padEnd(44)} ${kb(s.raw).padStart(10)} raw ${kb(s.gz).padStart(9)} gzip -9 ${kb(s.br).padStart(9)} brotli${limit ? ` (≤ ${limit} KB gzip)` : ''}`,
  );
  if (limit && s.gz > limit * 1024) over.push(`${label.trim()}: ${kb(s.gz)} gzipped > ${limit} KB`);
};

// The chunks a script needs at once (its static imports, and theirs).
const outputs = meta.outputs;
const byName = new Map(Object.keys(outputs).map((p) => [basename(p), p]));
function closure(name, out = new Set()) {
  if (out.has(name)) return out;
  out.add(name);
  for (const i of outputs[byName.get(name)].imports) if (i.kind === 'import-statement') closure(basename(i.path), out);
  return out;
}

const catalogues = Object.entries(meta.catalogues).map(([lang, path]) => [lang, basename(path)]);
const largest = catalogues.reduce((a, b) => (sizes.get(b[1]).gz > sizes.get(a[1]).gz ? b : a));
const first = closure(meta.first[0]);
console.log('first load of the sign-in page (stylesheet, first scripts, one catalogue):');
line(`  stylesheet ${meta.stylesheet}`, sizes.get(meta.stylesheet), budget.stylesheet.gzipKB);
line(`  first scripts (${first.size} files)`, sum(first));
line(`  catalogue, the largest (${largest[0]})`, sizes.get(largest[1]));
line('  in all', sum([meta.stylesheet, ...first, largest[1]]), budget.firstLoad.gzipKB);

// An area is a chunk that the sources fetch with import(): src/areas/<name>.ts.
console.log('\nfirst visit of each area (its chunks that the first load did not bring):');
for (const [path, out] of Object.entries(outputs)) {
  const area = out.entryPoint?.match(/src\/areas\/([^/]+)\.ts$/)?.[1];
  if (!area) continue;
  const extra = [...closure(basename(path))].filter((n) => !first.has(n));
  line(`  ${area} (${extra.length} files)`, sum(extra), budget.area.gzipKB);
}

console.log('\ncatalogues:');
for (const [lang, name] of catalogues) line(`  ${lang} ${name}`, sizes.get(name), budget.catalogue.gzipKB);

// The whole front end as one person can fetch it: every script, the stylesheet and one catalogue
// (the largest; nobody fetches all five).
const scripts = [...sizes.keys()].filter((n) => n.endsWith('.js'));
const whole = sum([...scripts, meta.stylesheet, largest[1]]);
console.log('');
line(`whole front end (${scripts.length} scripts, stylesheet, one catalogue)`, whole);
if (whole.raw > budget.whole.rawKB * 1024) over.push(`whole front end ${kb(whole.raw)} raw > ${budget.whole.rawKB} KB`);

// Shares of the scripts by where their bytes came from.
const groups = new Map();
let total = 0;
for (const name of scripts) {
  for (const [path, { bytesInOutput }] of Object.entries(outputs[byName.get(name)].inputs)) {
    const p = path.replace(/\\/g, '/');
    let group;
    const dep = p.match(/node_modules\/((?:@[^/]+\/)?[^/]+)/);
    const screen = p.match(/(?:^|\/)src\/screens\/([^/]+)\//);
    if (dep) group = `dependency ${dep[1]}`;
    else if (screen) group = `screens/${screen[1]}/`;
    else if (/(?:^|\/)src\/screens\/[^/]+$/.test(p)) group = 'screens/ (files at the top)';
    else if (/(?:^|\/)src\/ui\//.test(p)) group = 'ui/';
    else group = 'the rest of src/ (shell, api, router, ...)';
    groups.set(group, (groups.get(group) ?? 0) + bytesInOutput);
    total += bytesInOutput;
  }
}
console.log(`\nshares of the scripts (minified bytes from each source, ${kb(total)} in all):`);
for (const [group, bytes] of [...groups].sort((a, b) => b[1] - a[1])) {
  console.log(`  ${group.padEnd(44)} ${kb(bytes).padStart(10)} ${((100 * bytes) / total).toFixed(1).padStart(5)} %`);
}

if (over.length) {
  console.error(`\nover the budget (size-budget.json):\n  ${over.join('\n  ')}`);
  process.exit(1);
}
console.log('\nwithin the budget (size-budget.json)');
