// The workspace page with 10,000 packages and the object picker with 10,000 collection items, each
// next to a static page that holds the same rows as plain list items, measured in the same run:
//  - time to first rows: from the start of the navigation (or the click that opens the picker) to
//    the first animation frame in which rows are in the document;
//  - frame time while scrolling: the list is scrolled by 120 px in each of 240 animation frames
//    (the virtual list inside its box, the static page as a whole); the median and the 95th
//    percentile of the times between frames.
// Every figure is the median of RUNS runs with the smallest and largest run beside it.
import { RUNS, apiClient, chromium, fmt, median, startCMS, startProgram } from '../common/browser_bench.mjs';

const ROWS = 10000;
const cms = await startCMS(['-items', String(ROWS)]);
const prog = await startProgram();
const api = apiClient(prog.base);
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

let browser;
try {
  await api('POST', '/auth/setup', { username: 'admin', password: 'bench password 123', require_2fa: false });
  await api('PUT', '/cms', { url: cms.url, token: 'bench-token', public_url: prog.base });
  await api('POST', '/cms/sync');
  const ws = await api('POST', '/workspaces', { name: 'Bench', mounts: [{ kind: 'collection', ref: 1 }] });
  const started = Date.now();
  let next = 0;
  const titles = [];
  for (let i = 0; i < ROWS; i++) titles.push(`Package ${String(i + 1).padStart(5, '0')} about the spring issue`);
  await Promise.all(
    Array.from({ length: 8 }, async () => {
      while (next < ROWS) {
        const i = next++;
        await api('POST', `/workspaces/${ws.id}/packages`, { title: titles[i] });
      }
    }),
  );
  const pkg = await api('POST', `/workspaces/${ws.id}/packages`, { title: 'Picker bench' });
  console.log(`seeded ${ROWS} packages in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const [name, value] = api.cookie().split('=');
  await ctx.addCookies([{ name, value, url: prog.base }]);
  // The first frame in which an element of `selector` is in the document, in ms of the page's clock.
  await ctx.addInitScript(() => {
    window.__waitRows = (selector, from) =>
      new Promise((resolve) => {
        const check = () => {
          if (document.querySelector(selector)) requestAnimationFrame(() => resolve(performance.now() - from));
          else requestAnimationFrame(check);
        };
        check();
      });
  });
  const scrollFrames = (selector) =>
    tabEval(
      async (sel) => {
        const box = sel ? document.querySelector(sel) : document.scrollingElement;
        const times = [];
        let last = await new Promise((r) => requestAnimationFrame(r));
        for (let i = 0; i < 240; i++) {
          box.scrollTop += 120;
          const now = await new Promise((r) => requestAnimationFrame(r));
          times.push(now - last);
          last = now;
        }
        return times;
      },
      selector,
    );
  let tab;
  const tabEval = (fn, arg) => tab.evaluate(fn, arg);

  const staticPage = (rows) =>
    `<!doctype html><html><head><meta charset="utf-8"><style>body{font:15px system-ui;margin:0}li{height:63px;border-bottom:1px solid #ddd;padding:8px 12px;box-sizing:border-box}</style></head><body><ul style="list-style:none;margin:0;padding:0">${rows}</ul></body></html>`;
  const pkgRows = titles.map((t) => `<li><a href="#">${t}</a><div>0 objects · admin · changed now</div><span>Editing</span></li>`).join('');
  const itemRows = Array.from({ length: ROWS }, (_, i) => `<li><strong>Article ${i + 1}</strong><div>changed today</div><button>Change</button><button>Delete</button></li>`).join('');
  await ctx.route('http://bench.invalid/**', (route) => {
    const body = route.request().url().endsWith('/items') ? staticPage(itemRows) : staticPage(pkgRows);
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
  });

  const figures = { wsFirst: [], wsFrame: [], wsP95: [], staticFirst: [], staticFrame: [], staticP95: [], pickFirst: [], pickFrame: [], pickP95: [], staticItemsFirst: [], staticItemsFrame: [], staticItemsP95: [] };
  for (let run = 0; run < RUNS; run++) {
    tab = await ctx.newPage();
    // The workspace page: the whole package list arrives in one answer.
    await tab.goto(`${prog.base}/#/workspaces/${ws.id}`, { waitUntil: 'commit' });
    figures.wsFirst.push(await tab.evaluate(() => window.__waitRows('.pkg-row', 0)));
    let f = await scrollFrames('.vlist');
    figures.wsFrame.push(median(f));
    figures.wsP95.push(pct(f, 0.95));
    // The static page with the same rows.
    await tab.goto('http://bench.invalid/packages', { waitUntil: 'commit' });
    figures.staticFirst.push(await tab.evaluate(() => window.__waitRows('li', 0)));
    f = await scrollFrames(null);
    figures.staticFrame.push(median(f));
    figures.staticP95.push(pct(f, 0.95));
    // The picker: from the click to the first frame with the collection's items.
    await tab.goto(`${prog.base}/#/packages/${pkg.package.id}`);
    await tab.getByRole('button', { name: 'Add objects' }).first().click({ noWaitAfter: true });
    const t0 = await tab.evaluate(() => performance.now());
    figures.pickFirst.push(await tab.evaluate((from) => window.__waitRows('.picker-row', from), t0));
    f = await scrollFrames('dialog .vlist');
    figures.pickFrame.push(median(f));
    figures.pickP95.push(pct(f, 0.95));
    await tab.goto('http://bench.invalid/items', { waitUntil: 'commit' });
    figures.staticItemsFirst.push(await tab.evaluate(() => window.__waitRows('li', 0)));
    f = await scrollFrames(null);
    figures.staticItemsFrame.push(median(f));
    figures.staticItemsP95.push(pct(f, 0.95));
    await tab.close();
  }
  console.log(`runs: ${RUNS}, rows: ${ROWS}; median (smallest–largest run)`);
  console.log(`workspace page   first rows ${fmt(figures.wsFirst)}   frame ${fmt(figures.wsFrame)}   p95 frame ${fmt(figures.wsP95)}`);
  console.log(`static packages  first rows ${fmt(figures.staticFirst)}   frame ${fmt(figures.staticFrame)}   p95 frame ${fmt(figures.staticP95)}`);
  console.log(`picker items     first rows ${fmt(figures.pickFirst)}   frame ${fmt(figures.pickFrame)}   p95 frame ${fmt(figures.pickP95)}`);
  console.log(`static items     first rows ${fmt(figures.staticItemsFirst)}   frame ${fmt(figures.staticItemsFrame)}   p95 frame ${fmt(figures.staticItemsP95)}`);
} finally {
  await browser?.close();
  prog.stop();
  cms.proc.kill();
}
