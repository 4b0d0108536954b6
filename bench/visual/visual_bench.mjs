// One redraw of the visual-editor overlay with a hovered and a selected block on a page of 1,000
// marked blocks, next to bare reads of bounding boxes in the same page and run: of the hovered and
// selected blocks' elements (what the redraw itself must read) and of all 1,000 blocks' elements,
// each once right after a one-element change to the page (so the read pays the page's layout, as
// the first read after any change does) and, for all blocks, once more on a clean layout.
// Each figure is the median of RUNS animation frames, timed inside the frame with
// performance.now(): a frame callback registered before the hover change, the overlay's own
// callback, and one registered after it run in this order in the same frame.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = await import(join(root, 'tests', 'browser', 'node_modules', 'playwright-core', 'index.mjs'));
const script = readFileSync(join(root, 'admin', 'visual', 'dist', 'preview-editor.js'));
const BLOCKS = 1000;
const RUNS = Number(process.env.RUNS || 200);

let body = '<!--tc-blocks:page.blocks-->\n';
const info = {};
for (let i = 0; i < BLOCKS; i++) {
  const path = `page.blocks/${i}`;
  body += `<!--tc-block:${path}:b${i}:text--><section class="b"><h2 data-tc-field="${path}/title">Block ${i}</h2>` +
    `<p data-tc-field="${path}/body">Some text of block ${i}, long enough to wrap on a narrow screen.</p>`;
  if (i % 10 === 0) body += `<div class="s"><!--tc-slot:${path}/slots/aside--><!--/tc-slot:${path}/slots/aside--></div>`;
  body += `</section><!--/tc-block:b${i}-->\n`;
  info[`b${i}`] = {
    own: true, type: 'text', label: `Block ${i}`, move: true, index: i, last: i === BLOCKS - 1,
    params: { title: { type: 'text', access: 'editable', value: `Block ${i}` }, body: { type: 'textarea', access: 'editable', value: 'x' } },
    slots: i % 10 === 0 ? { aside: { label: 'Aside', editable: true, max: 0, count: 0 } } : {},
  };
}
body += '<!--/tc-blocks:page.blocks-->';
const page = `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;font:15px sans-serif}.b{padding:8px 16px;margin:4px 24px;max-width:640px}.s{min-height:20px}</style></head>
<body>${body}<script src="/preview-editor.js"></script></body></html>`;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
await ctx.route('http://localhost:1/**', (route) => {
  const p = new URL(route.request().url()).pathname;
  if (p === '/preview-editor.js') return route.fulfill({ status: 200, contentType: 'text/javascript', body: script });
  return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: page });
});
const tab = await ctx.newPage();
await tab.goto('http://localhost:1/bench');
await tab.waitForFunction(() => !!document.querySelector('tc-visual-editor'));

const result = await tab.evaluate(async ([blocks, runs]) => {
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  postMessage({ type: 'tc-config', mode: 'edit', blocks, roots: {}, labels: {}, theme: 'light', selected: 'b2' }, '*');
  await frame();
  await frame();
  const sections = [...document.querySelectorAll('section.b')];
  const els = (i) => [sections[i], ...sections[i].querySelectorAll('*')];
  const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
  const redraw = [];
  const few = [];
  const all = [];
  const clean = [];
  let sink = 0;
  const read = (list) => {
    for (const e of list) sink += e.getBoundingClientRect().height;
  };
  const allEls = sections.flatMap((_, i) => els(i));
  for (let k = 0; k < runs; k++) {
    const hovered = k % 2 ? 3 : 4;
    // redraw: hover changes, the overlay redraws in the next frame between our two callbacks
    let t0 = 0;
    requestAnimationFrame(() => { t0 = performance.now(); });
    sections[hovered].querySelector('h2').dispatchEvent(new PointerEvent('pointerover', { bubbles: true, composed: true }));
    await new Promise((r) => requestAnimationFrame(() => { redraw.push(performance.now() - t0); r(); }));
    // bare reads after a change to the page of the same size (the overlay's own change)
    const probe = document.createElement('div');
    await new Promise((r) => requestAnimationFrame(() => {
      document.body.appendChild(probe);
      const t = performance.now();
      read([...els(hovered), ...els(2)]);
      few.push(performance.now() - t);
      probe.remove();
      r();
    }));
    await new Promise((r) => requestAnimationFrame(() => {
      document.body.appendChild(probe);
      const t = performance.now();
      read(allEls);
      all.push(performance.now() - t);
      probe.remove();
      r();
    }));
    await new Promise((r) => requestAnimationFrame(() => {
      const t = performance.now();
      read(allEls);
      clean.push(performance.now() - t);
      r();
    }));
  }
  return { redraw: median(redraw), few: median(few), all: median(all), clean: median(clean), n: allEls.length, sink };
}, [info, RUNS]);
await browser.close();

const f = (x) => (x * 1000).toFixed(1).padStart(10);
console.log(`page: ${BLOCKS} blocks (${result.n} marked elements, 100 empty slots), median of ${RUNS} frames each`);
console.log(`${'operation'.padEnd(58)} ${'µs'.padStart(10)}`);
console.log(`${'redraw with a hovered and a selected block'.padEnd(58)} ${f(result.redraw)}`);
console.log(`${'bare read after a change: the same two blocks\' elements'.padEnd(58)} ${f(result.few)}`);
console.log(`${'bare read after a change: all 1,000 blocks\' elements'.padEnd(58)} ${f(result.all)}`);
console.log(`${'bare read, clean layout: all 1,000 blocks\' elements'.padEnd(58)} ${f(result.clean)}`);
console.log(`\nratio redraw / bare read of the two blocks: ${(result.redraw / result.few).toFixed(2)}x`);
console.log(`ratio redraw / bare read of all blocks:     ${(result.redraw / result.all).toFixed(3)}x (after a change), ${(result.redraw / result.clean).toFixed(2)}x (clean layout)`);
