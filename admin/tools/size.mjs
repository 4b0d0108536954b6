// Prints the size of the built script bundle and stylesheet, raw and gzipped (level 9), against
// the budget in size-budget.json, and what the script is made of: the share of each dependency,
// each screen folder (src/screens/<folder>), the text catalogues and the rest, from the bundler's
// metafile (dist-meta.json, written by the build). Exits 1 past the budget.
//   node tools/size.mjs            needs a build
//   node tools/size.mjs --if-built passes with a note when there is no build (for npm test)
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const assets = join(root, 'dist', 'assets');
const budget = JSON.parse(readFileSync(join(root, 'size-budget.json'), 'utf8'));

if (!existsSync(assets)) {
  if (process.argv.includes('--if-built')) {
    console.log('size: no build in dist/ (run "npm run build"), budget not checked');
    process.exit(0);
  }
  console.error('no build found: run "npm run build" first');
  process.exit(1);
}

const kb = (n) => (n / 1024).toFixed(1) + ' KB';
const names = readdirSync(assets).filter((n) => n.endsWith('.js') || n.endsWith('.css'));
const over = [];
for (const name of names.sort()) {
  const data = readFileSync(join(assets, name));
  const gz = gzipSync(data, { level: 9 }).length;
  const kind = name.endsWith('.js') ? 'script' : 'stylesheet';
  const limit = budget[kind];
  console.log(
    `${kind.padEnd(11)} ${name.padEnd(26)} ${kb(data.length).padStart(10)} raw (≤ ${limit.rawKB} KB) ` +
      `${kb(gz).padStart(9)} gzip -9 (≤ ${limit.gzipKB} KB)`,
  );
  if (data.length > limit.rawKB * 1024) over.push(`${kind} ${kb(data.length)} raw > ${limit.rawKB} KB`);
  if (gz > limit.gzipKB * 1024) over.push(`${kind} ${kb(gz)} gzipped > ${limit.gzipKB} KB`);
}

// Shares of the script by where its bytes came from.
const metaPath = join(root, 'dist-meta.json');
if (existsSync(metaPath)) {
  const meta = JSON.parse(readFileSync(metaPath, 'utf8'));
  const out = Object.entries(meta.outputs).find(([p]) => p.endsWith('.js'));
  if (out) {
    const groups = new Map();
    let total = 0;
    for (const [path, { bytesInOutput }] of Object.entries(out[1].inputs)) {
      const p = path.replace(/\\/g, '/');
      let group;
      const dep = p.match(/node_modules\/((?:@[^/]+\/)?[^/]+)/);
      const screen = p.match(/(?:^|\/)src\/screens\/([^/]+)\//);
      if (dep) group = `dependency ${dep[1]}`;
      else if (/(?:^|\/)src\/i18n\/[^/]+\.json$/.test(p)) group = 'catalogues (src/i18n)';
      else if (screen) group = `screens/${screen[1]}/`;
      else if (/(?:^|\/)src\/screens\/[^/]+$/.test(p)) group = 'screens/ (files at the top)';
      else if (/(?:^|\/)src\/ui\//.test(p)) group = 'ui/';
      else group = 'the rest of src/ (shell, api, router, ...)';
      groups.set(group, (groups.get(group) ?? 0) + bytesInOutput);
      total += bytesInOutput;
    }
    console.log(`\nshares of the script (minified bytes from each source, ${kb(total)} in all):`);
    for (const [group, bytes] of [...groups].sort((a, b) => b[1] - a[1])) {
      console.log(`  ${group.padEnd(44)} ${kb(bytes).padStart(10)} ${((100 * bytes) / total).toFixed(1).padStart(5)} %`);
    }
  }
} else {
  console.log('\n(no dist-meta.json: rebuild to see the shares)');
}

if (over.length) {
  console.error(`\nover the budget (size-budget.json):\n  ${over.join('\n  ')}`);
  process.exit(1);
}
console.log('\nwithin the budget (size-budget.json)');
