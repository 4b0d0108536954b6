// A cold load of "/" up to an interactive sign-in form, in headless Chromium at 360 px with the CPU
// slowed down 4×, next to a page that only loads and parses as many bytes of script as the sign-in
// page fetches (its first scripts and its catalogue, wrapped in a function that never runs), in the
// same run. Every load is cold: a new browser context (no cache, no storage) for each one. Every
// file of the front end and the reference is answered from memory at the program's origin, so the
// two differ only in what the page does; the front end's calls (the sign-in status) go to the real
// program. A second program (an earlier build) may be given: its front end is loaded in the same
// run, alternating with the others.
//
//   node frontend_load_bench.mjs http://localhost:PORT [http://localhost:PORT2]
// RUNS (default 9) loads of each, alternating; prints the median and the spread (min – max) of each
// and the ratio of the medians.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = await import(join(root, 'tests', 'browser', 'node_modules', 'playwright-core', 'index.mjs'));
const [base, oldBase] = process.argv.slice(2);
if (!base || !base.startsWith('http://localhost:') || (oldBase && !oldBase.startsWith('http://localhost:'))) {
  console.error('usage: node frontend_load_bench.mjs http://localhost:PORT [http://localhost:PORT2]');
  process.exit(2);
}
const RUNS = Number(process.env.RUNS || 9);
const CPU = 4;

// A program's front end, its files fetched once and kept: the page, and what the sign-in page
// fetches before it can show the form (first scripts, stylesheet, the English catalogue).
async function frontEnd(origin) {
  const html = await (await fetch(origin + '/')).text();
  const files = new Map();
  const file = async (path) => {
    if (!files.has(path)) files.set(path, Buffer.from(await (await fetch(origin + path)).arrayBuffer()));
    return files.get(path);
  };
  const scripts = [...html.matchAll(/<(?:script[^>]+src|link[^>]+rel="modulepreload"[^>]+href)="([^"]+\.js)"/g)].map((m) => m[1]);
  const style = html.match(/<link[^>]+href="([^"]+\.css)"/)?.[1];
  const catalogue = html.match(/"en":"(\/assets\/i18n-en-[^"]+\.json)"/)?.[1];
  if (!scripts.length || !style) throw new Error('no script or stylesheet in the page of ' + origin);
  const code = [];
  for (const p of scripts) code.push((await file(p)).toString('utf8'));
  const texts = catalogue ? (await file(catalogue)).toString('utf8') : '';
  await file(style);
  const bytes = Buffer.byteLength(code.join('\n')) + Buffer.byteLength(texts);
  return { origin, html, file, style, code, texts, bytes };
}

const type = (path) =>
  path.endsWith('.js') ? 'text/javascript; charset=utf-8' : path.endsWith('.css') ? 'text/css; charset=utf-8' : path.endsWith('.json') ? 'application/json' : 'application/octet-stream';
const apps = [await frontEnd(base)];
if (oldBase) apps.push(await frontEnd(oldBase));
const fresh = apps[0];
// The reference: the sign-in page's scripts (their module imports and exports taken out) and its
// catalogue inside a function that is never called (parsed, not run), padded to the same size.
const unwrapped = fresh.code.map((c) => c.replace(/\bimport\s*(?:\{[^}]*\}\s*from\s*)?"[^"]+";?/g, '').replace(/\bexport\s*\{[^}]*\};?/g, ''));
let reference = 'function unused(){\n' + unwrapped.join('\n') + '\n;(' + (fresh.texts || '0') + ');\n}';
reference += ' '.repeat(Math.max(0, fresh.bytes - Buffer.byteLength(reference)));
const refPage = `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>reference</title>
<link rel="stylesheet" href="${fresh.style}"><script type="module" src="/reference.js"></script></head><body><div id="app"></div></body></html>`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

async function load(kind, app = fresh) {
  const ctx = await browser.newContext({ viewport: { width: 360, height: 780 }, locale: 'en-US' });
  await ctx.route(`${app.origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const headers = (t) => ({ 'Content-Type': t, 'Cache-Control': 'no-store' });
    if (path === '/') return route.fulfill({ status: 200, headers: headers('text/html; charset=utf-8'), body: kind === 'app' ? app.html : refPage });
    if (path === '/reference.js') return route.fulfill({ status: 200, headers: headers(type(path)), body: reference });
    if (path.startsWith('/assets/')) return route.fulfill({ status: 200, headers: headers(type(path)), body: await app.file(path) });
    return route.continue();
  });
  // Every moment is taken in the page and reported through the console once the page is done:
  // asking the page from here while it loads (waitForFunction, evaluate) would run the driver's own
  // helper script on the page's main thread, about 350 ms under the 4× slowdown, in the middle of
  // the load being measured. The reference's moment is its load event (its script loaded and
  // parsed). The app's are taken at the first frame where each holds. Interactive: the sign-in
  // form's fields are there and enabled, its button can be pressed. A press of the sign-in page
  // that comes with the HTML is held for the script (which carries it out once it runs) by the
  // page's inline script from before the form is read (earlier builds kept the button disabled
  // until then), so a form whose submit would be lost never counts. Taken over: the script's own
  // form stands in the served one's place (at the same frame without one).
  await ctx.addInitScript((kind) => {
    const report = (marks) => console.debug('load-bench ' + JSON.stringify(marks));
    if (kind !== 'app') {
      addEventListener('load', () => report({ moment: performance.getEntriesByType('navigation')[0].loadEventStart }));
      return;
    }
    const marks = {};
    const frame = (now) => {
      const input = document.querySelector('input[autocomplete="username"], input[name="login"]');
      const button = document.querySelector('form button[type="submit"]');
      if (!marks.moment && input && !input.disabled && button && !button.disabled) marks.moment = now;
      if (marks.moment && !document.getElementById('signin-served')) {
        marks.taken = now;
        report(marks);
      } else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, kind);
  const page = await ctx.newPage();
  const reported = new Promise((resolve) =>
    page.on('console', (m) => {
      if (m.text().startsWith('load-bench ')) resolve(JSON.parse(m.text().slice('load-bench '.length)));
    }),
  );
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: CPU });
  await page.goto(app.origin + '/', { waitUntil: 'commit' });
  let timer;
  const marks = await Promise.race([
    reported,
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no moments from the ${kind} page within 60 s`)), 60000))),
  ]);
  clearTimeout(timer);
  const ms = marks.moment;
  if (kind === 'app') takeovers.get(app).push(marks.taken);
  await ctx.close();
  return ms;
}

// Per program, when the script had taken the sign-in page over.
const takeovers = new Map(apps.map((a) => [a, []]));
await load('app'); // warm the browser process itself once
await load('reference');
for (const list of takeovers.values()) list.length = 0;
const app = [];
const ref = [];
const old = [];
for (let i = 0; i < RUNS; i++) {
  app.push(await load('app'));
  ref.push(await load('reference'));
  if (apps[1]) old.push(await load('app', apps[1]));
}
await browser.close();

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const f = (x) => x.toFixed(0).padStart(7);
const line = (name, xs) => console.log(`${name.padEnd(60)} ${f(median(xs))} ms   (${f(Math.min(...xs)).trim()} – ${f(Math.max(...xs)).trim()})`);
console.log(`sign-in page's scripts and catalogue ${(fresh.bytes / 1024).toFixed(1)} KB, 360 px, CPU slowed ${CPU}×, ${RUNS} cold loads each, median (min – max)`);
line('"/" to an interactive sign-in form', app);
line('  ... and to the script having taken it over', takeovers.get(fresh));
line('a page that loads and parses as many bytes of script', ref);
if (old.length) {
  line(`the same with the second program (${(apps[1].bytes / 1024).toFixed(1)} KB)`, old);
  line('  ... and to its script having taken it over', takeovers.get(apps[1]));
}
console.log(`\nratio: ${(median(app) / median(ref)).toFixed(2)}x`);
if (old.length) console.log(`against the second program: ${(median(app) / median(old)).toFixed(2)}x`);
