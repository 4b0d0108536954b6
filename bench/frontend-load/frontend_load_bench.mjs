// A cold load of "/" up to an interactive sign-in form, in headless Chromium at 360 px with the CPU
// slowed down 4×, next to a page that only loads and parses a script of the same size (its code
// wrapped in a function that never runs), in the same run. Every load is cold: a new browser
// context (no cache, no storage) for each one. Both documents and both scripts are answered from
// memory at the program's origin, so the two differ only in what the page does; the front end's
// calls (the sign-in status) go to the real program.
//
//   node frontend_load_bench.mjs http://localhost:PORT     (a program with its first administrator)
// RUNS (default 9) loads of each, alternating; prints the median and the spread (min – max) of each
// and the ratio of the medians.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = await import(join(root, 'tests', 'browser', 'node_modules', 'playwright-core', 'index.mjs'));
const base = process.argv[2];
if (!base || !base.startsWith('http://localhost:')) {
  console.error('usage: node frontend_load_bench.mjs http://localhost:PORT');
  process.exit(2);
}
const RUNS = Number(process.env.RUNS || 9);
const CPU = 4;

// The front end as the program serves it, fetched once.
const html = await (await fetch(base + '/')).text();
const scriptPath = html.match(/<script[^>]+src="([^"]+\.js)"/)?.[1];
const stylePath = html.match(/<link[^>]+href="([^"]+\.css)"/)?.[1];
if (!scriptPath || !stylePath) throw new Error('no script or stylesheet in the page of ' + base);
const script = Buffer.from(await (await fetch(base + scriptPath)).arrayBuffer());
const style = Buffer.from(await (await fetch(base + stylePath)).arrayBuffer());
// The reference: the same bytes inside a function that is never called (parsed, not run), padded
// to the same size as the script.
let reference = 'function unused(){\n' + script.toString('utf8') + '\n}';
reference += ' '.repeat(Math.max(0, script.length - Buffer.byteLength(reference)));
const refPage = `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>reference</title>
<link rel="stylesheet" href="${stylePath}"><script type="module" src="/reference.js"></script></head><body><div id="app"></div></body></html>`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

async function load(kind) {
  const ctx = await browser.newContext({ viewport: { width: 360, height: 780 }, locale: 'en-US' });
  await ctx.route(`${base}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const type = (t) => ({ 'Content-Type': t, 'Cache-Control': 'no-store' });
    if (path === '/') return route.fulfill({ status: 200, headers: type('text/html; charset=utf-8'), body: kind === 'app' ? html : refPage });
    if (path === scriptPath) return route.fulfill({ status: 200, headers: type('text/javascript; charset=utf-8'), body: script });
    if (path === '/reference.js') return route.fulfill({ status: 200, headers: type('text/javascript; charset=utf-8'), body: reference });
    if (path === stylePath) return route.fulfill({ status: 200, headers: type('text/css; charset=utf-8'), body: style });
    return route.continue();
  });
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: CPU });
  await page.goto(base + '/', { waitUntil: 'commit' });
  let ms;
  if (kind === 'app') {
    // Interactive: the sign-in form's fields are there and enabled, its button can be pressed.
    const handle = await page.waitForFunction(
      () => {
        const input = document.querySelector('input[autocomplete="username"], input[name="login"]');
        const button = document.querySelector('form button[type="submit"]');
        return input && !input.disabled && button && !button.disabled ? performance.now() : false;
      },
      null,
      { polling: 'raf', timeout: 60000 },
    );
    ms = await handle.jsonValue();
  } else {
    await page.waitForLoadState('load');
    ms = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
  }
  await ctx.close();
  return ms;
}

await load('app'); // warm the browser process itself once
await load('reference');
const app = [];
const ref = [];
for (let i = 0; i < RUNS; i++) {
  app.push(await load('app'));
  ref.push(await load('reference'));
}
await browser.close();

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const f = (x) => x.toFixed(0).padStart(7);
const line = (name, xs) => console.log(`${name.padEnd(52)} ${f(median(xs))} ms   (${f(Math.min(...xs)).trim()} – ${f(Math.max(...xs)).trim()})`);
console.log(`script ${(script.length / 1024).toFixed(1)} KB, 360 px, CPU slowed ${CPU}×, ${RUNS} cold loads each, median (min – max)`);
line('"/" to an interactive sign-in form', app);
line('a page that loads and parses a script of that size', ref);
console.log(`\nratio: ${(median(app) / median(ref)).toFixed(2)}x`);
