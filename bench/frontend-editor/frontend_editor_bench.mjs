// The item editor with a page of 2,000 blocks, next to a static page that parses the same JSON
// (the item as the editor reads it) and draws its blocks as plain list items, in the same run:
//  - open: from the start of the navigation to the first animation frame in which the last block
//    is in the document (the static page: the same for its last list item);
//  - item asked for: when the editor's read of the item starts, from the start of the navigation
//    (the part of the open spent before the data is even asked for);
//  - keystroke: from one character typed into the page's title to the second animation frame after
//    it (the form has been drawn again with the change); the static page: one list item's text
//    changed, to the second frame after it.
// Every figure is the median of RUNS runs with the smallest and largest run beside it.
import { RUNS, apiClient, chromium, fmt, median, startCMS, startProgram } from '../common/browser_bench.mjs';

const BLOCKS = 2000;
const cms = await startCMS(['-pages', '1']);
const prog = await startProgram();
const api = apiClient(prog.base);

const cmsApi = async (method, path, body) => {
  const res = await fetch(cms.url + path, {
    method,
    headers: { Authorization: 'Bearer bench-token', 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
};

let browser;
try {
  const schema = await cmsApi('GET', '/api/v1/schema');
  const types = [
    { name: 'text', label: 'Text', description: '', icon: '', category: '', params: [{ name: 'body', label: 'Body', type: 'textarea', required: false }], slots: [] },
    { name: 'hero', label: 'Hero', description: '', icon: '', category: '', params: [{ name: 'title', label: 'Title', type: 'text', required: false }], slots: [] },
  ];
  await cmsApi('PUT', '/_fake/schema', { ...schema, version: '2', block_types: types });
  const pages = await cmsApi('GET', '/api/v1/pages');
  const root = pages.find((p) => !p.parent_id);
  const target = pages.find((p) => p.parent_id);
  const blocks = Array.from({ length: BLOCKS }, (_, i) =>
    i % 2 ? { id: `b${i}`, type: 'text', params: { body: `Paragraph ${i} of the long page, with a few words.` }, slots: {} } : { id: `b${i}`, type: 'hero', params: { title: `Heading ${i}` }, slots: {} },
  );
  await cmsApi('POST', '/api/v1/batch', { idempotency_key: 'bench-blocks', ops: [{ op: 'update', kind: 'page', id: target.id, data: { blocks } }] });

  await api('POST', '/auth/setup', { username: 'admin', password: 'bench password 123', require_2fa: false });
  await api('PUT', '/cms', { url: cms.url, token: 'bench-token', public_url: prog.base });
  await api('POST', '/cms/sync');
  const inbox = await api('GET', '/cms/inbox?limit=2000');
  const ids = inbox.entries.map((e) => e.id);
  if (ids.length) await api('POST', '/cms/inbox/resolve', { ids, action: 'release', grants: [] });
  const ws = await api('POST', '/workspaces', { name: 'Bench', mounts: [{ kind: 'page', ref: root.id }] });
  const pkg = await api('POST', `/workspaces/${ws.id}/packages`, { title: 'Long page' });
  const item = await api('POST', `/packages/${pkg.package.id}/items`, { kind: 'page', op: 'update', id: target.id });
  const itemJSON = JSON.stringify(await api('GET', `/packages/${pkg.package.id}/items/${item.id}`));

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const [name, value] = api.cookie().split('=');
  await ctx.addCookies([{ name, value, url: prog.base }]);
  await ctx.addInitScript(() => {
    // The first frame in which an element of `selector` is in the document, in ms since `from`.
    window.__waitFor = (selector, from) =>
      new Promise((resolve) => {
        const check = () => {
          if (document.querySelector(selector)) requestAnimationFrame(() => resolve(performance.now() - from));
          else requestAnimationFrame(check);
        };
        check();
      });
    // Runs `change` and answers the time to the second frame after it.
    window.__afterChange = (change) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        change();
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
      });
  });
  // The static page: the same JSON parsed and its blocks drawn as plain list items.
  const staticPage = `<!doctype html><html><head><meta charset="utf-8"><style>body{font:15px system-ui;margin:0}li{padding:8px 12px;border-bottom:1px solid #ddd}</style></head><body><input id="t"><ul id="l"></ul><script id="d" type="application/json">${itemJSON.replace(/</g, '\\u003c')}</script><script>
const item = JSON.parse(document.getElementById('d').textContent);
const ul = document.getElementById('l');
for (const b of item.draft.blocks) { const li = document.createElement('li'); li.dataset.block = b.id; li.textContent = b.type + ': ' + (b.params.title || b.params.body || ''); ul.appendChild(li); }
</script></body></html>`;
  await ctx.route('http://bench.invalid/**', (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: staticPage }));

  const last = `[data-block="b${BLOCKS - 1}"]`;
  const itemPath = `/api/v1/packages/${pkg.package.id}/items/${item.id}`;
  const figures = { open: [], asked: [], key: [], staticOpen: [], staticKey: [] };
  for (let run = 0; run < RUNS; run++) {
    const tab = await ctx.newPage();
    await tab.goto(`${prog.base}/#/packages/${pkg.package.id}/items/${item.id}`, { waitUntil: 'commit' });
    figures.open.push(await tab.evaluate((sel) => window.__waitFor(sel, 0), last));
    const asked = (path) => performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === path)?.startTime ?? NaN;
    figures.asked.push(await tab.evaluate(asked, itemPath));
    await tab.getByLabel('Title', { exact: true }).click();
    figures.key.push(
      await tab.evaluate(() =>
        window.__afterChange(() => {
          const input = document.activeElement;
          input.value += 'x';
          input.dispatchEvent(new InputEvent('input', { bubbles: true, data: 'x', inputType: 'insertText' }));
        }),
      ),
    );
    await tab.goto('http://bench.invalid/page', { waitUntil: 'commit' });
    figures.staticOpen.push(await tab.evaluate((sel) => window.__waitFor(sel, 0), last));
    figures.staticKey.push(
      await tab.evaluate(() =>
        window.__afterChange(() => {
          const li = document.querySelector('li');
          li.textContent += 'x';
        }),
      ),
    );
    await tab.close();
  }
  const ratio = (a, b) => (median(a) / median(b)).toFixed(1);
  console.log(`runs: ${RUNS}, blocks: ${BLOCKS}; median (smallest–largest run)`);
  console.log(`editor open        ${fmt(figures.open)}`);
  console.log(`static open        ${fmt(figures.staticOpen)}   editor/static ${ratio(figures.open, figures.staticOpen)}`);
  console.log(`item asked for at  ${fmt(figures.asked)}`);
  console.log(`editor keystroke   ${fmt(figures.key)}`);
  console.log(`static keystroke   ${fmt(figures.staticKey)}   editor/static ${ratio(figures.key, figures.staticKey)}`);
} finally {
  await browser?.close();
  prog.stop();
  cms.proc.kill();
}
