// Prints the size of the built script bundle and stylesheet, raw and gzipped (level 9).
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const assets = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist', 'assets');
let names;
try {
  names = readdirSync(assets).filter((n) => n.endsWith('.js') || n.endsWith('.css'));
} catch {
  console.error('no build found: run "npm run build" first');
  process.exit(1);
}
const kb = (n) => (n / 1024).toFixed(1) + ' KB';
let total = 0;
for (const name of names.sort()) {
  const data = readFileSync(join(assets, name));
  const gz = gzipSync(data, { level: 9 }).length;
  total += gz;
  console.log(`${name.padEnd(28)} ${kb(data.length).padStart(10)} raw ${kb(gz).padStart(10)} gzipped`);
}
console.log(`${'total'.padEnd(28)} ${''.padStart(14)} ${kb(total).padStart(10)} gzipped`);
