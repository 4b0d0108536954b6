// A preview document of the real server in a real frame: the fake CMS program (TP_FAKECMS)
// renders a fixture page with markers for every preview, an item of a package is previewed
// through the API, and a parent page at the server's origin (the only intercepted address)
// frames "/preview/{token}". The document runs under the server's sandbox policy, loads the
// visual-editor script from the server by its integrity value and announces itself with
// "tc-ready"; a script altered in flight is blocked.
//
// Usage: TP_URL=http://localhost:PORT TP_FAKECMS=.../fakecms node preview.mjs   (fresh server)
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { base, check, finish, start } from './lib/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fakeBin = process.env.TP_FAKECMS;
if (!fakeBin) {
  console.error('TP_FAKECMS must name the fake CMS program');
  process.exit(2);
}

// --- the fake CMS: one site of three pages, every preview answers the fixture page --------------
const fake = spawn(fakeBin, ['-pages', '3', '-token', 'preview-token', '-preview-page', join(here, 'fixtures', 'visual-doc.html')], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = createInterface({ input: fake.stdout });
const cmsURL = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('the fake CMS did not start')), 20000);
  lines.on('line', (l) => {
    const at = l.indexOf('http://');
    if (at >= 0) {
      clearTimeout(timer);
      resolve(l.slice(at));
    }
  });
});
const stopFake = () => fake.stdin.end();

// --- the API, as a script with a session cookie -------------------------------------------------
let cookie = '';
async function api(method, path, body) {
  const res = await fetch(base + '/api/v1' + path, {
    method,
    headers: { 'X-TP-CSRF': '1', 'Content-Type': 'application/json', Cookie: cookie },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const set = res.headers.get('set-cookie');
  if (set && set.startsWith('tp_session=')) cookie = set.split(';')[0];
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, body: json, text };
}
function must(name, res, status) {
  if (res.status !== status) {
    check(name, false, res.text);
    stopFake();
    process.exit(1);
  }
  return res.body;
}

must('setup', await api('POST', '/auth/setup', { username: 'admin', password: 'preview password 12', require_2fa: false }), 200);
if (!cookie) must('sign-in', await api('POST', '/auth/login', { username: 'admin', password: 'preview password 12' }), 200);
must('connect the CMS', await api('PUT', '/cms', { url: cmsURL, token: 'preview-token', public_url: base }), 200);
must('schema sync', await api('POST', '/cms/sync'), 200);
const pages = await (await fetch(cmsURL + '/api/v1/pages', { headers: { Authorization: 'Bearer preview-token' } })).json();
const root = pages.find((p) => !p.parent_id);
const child = pages.find((p) => p.parent_id === root.id);
const ws = must('workspace', await api('POST', '/workspaces', { name: 'Site', mounts: [{ kind: 'page', ref: root.id }] }), 201);
const pkg = must('package', await api('POST', `/workspaces/${ws.id}/packages`, { title: 'Preview' }), 201).package;
const item = must('item', await api('POST', `/packages/${pkg.id}/items`, { kind: 'page', id: child.id, op: 'update' }), 201);
const itemID = item.item ? item.item.id : item.id;

// Every preview is a new document; a refusal stores none.
const refused = await api('POST', `/packages/${pkg.id}/items/${itemID}/preview`, { rest: 'x'.repeat(301) });
check('a refused preview answers its code', refused.status === 400 && refused.body.code === 'preview.targetNotAllowed', refused.text);
async function preview() {
  return must('preview', await api('POST', `/packages/${pkg.id}/items/${itemID}/preview`, {}), 200);
}
const first = await preview();
check('the item preview answers a document address, its status and target', /^\/preview\/[A-Za-z0-9_-]{22}$/.test(first.url) && first.status === 200 && first.target.id === child.id && first.note === '', first);

// --- the document in a frame of a parent page at the server's origin -----------------------------
const parent = (url) => `<!doctype html><html><head><meta charset="utf-8"><title>parent</title></head>
<body style="margin:0"><iframe id="f" title="preview" style="border:0;display:block;width:1000px;height:900px" src="${url}"></iframe>
<script>
  window.msgs = [];
  const f = document.getElementById('f');
  addEventListener('message', (e) => { if (e.source === f.contentWindow && e.data && e.data.v === 2) window.msgs.push(e.data); });
</script></body></html>`;
const { context, page, problems, close } = await start();
let frameURL = first.url;
let alter = false;
await context.route(`${base}/visual-parent`, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: parent(frameURL) }));
await context.route(`${base}/preview-editor.js*`, async (route) => {
  if (!alter) return route.continue();
  const res = await route.fetch();
  return route.fulfill({ response: res, body: Buffer.concat([await res.body(), Buffer.from('\n;')]) });
});

const docResponse = page.waitForResponse((r) => r.url() === base + first.url);
const scriptResponse = page.waitForResponse((r) => r.url().startsWith(base + '/preview-editor.js'));
await page.goto(`${base}/visual-parent`);
const doc = await docResponse;
const js = await scriptResponse;
await page.waitForFunction(() => window.msgs.some((m) => m.type === 'tc-ready'), null, { timeout: 10000 }).catch(() => {});
const msgs = await page.evaluate(() => window.msgs);
const ready = msgs.filter((m) => m.type === 'tc-ready');
const ids = ready.length ? ready[0].blocks.map((b) => b.id).join(',') : '';
check('the real document announces its blocks once', ready.length === 1 && ids === 'b1,b2,b3,g1,b1,b5,b6,b7', msgs);
const docHeaders = await doc.allHeaders();
check('the document carries the sandbox policy', /sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox/.test(docHeaders['content-security-policy'] ?? '') &&
  docHeaders['x-frame-options'] === 'SAMEORIGIN', docHeaders);
const frame = page.frames().find((f) => f.url().includes(first.url));
check('the frame runs in an opaque origin', (await frame.evaluate(() => window.origin)) === 'null');
const body = await js.body();
const integrity = 'sha384-' + createHash('sha384').update(body).digest('base64');
const hash = createHash('sha256').update(body).digest('hex').slice(0, 12);
const tag = await frame.evaluate(() => {
  const s = document.querySelector('script[integrity]');
  return s ? { src: s.getAttribute('src'), integrity: s.getAttribute('integrity'), crossorigin: s.getAttribute('crossorigin') } : null;
});
check('the document loads the served script by its hash and integrity value', tag && tag.integrity === integrity && tag.src === `/preview-editor.js?v=${hash}` && tag.crossorigin === 'anonymous', tag);
const jsHeaders = await js.allHeaders();
check('the script of the current version may be cached for a year', jsHeaders['cache-control'] === 'public, max-age=31536000, immutable' &&
  jsHeaders['access-control-allow-origin'] === '*', jsHeaders);

// --- a script altered in flight is blocked --------------------------------------------------------
alter = true;
frameURL = (await preview()).url;
await page.goto(`${base}/visual-parent`);
const altered = page.frames().find((f) => f.url().includes(frameURL));
await altered.waitForLoadState('load');
await altered.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
check('a script altered in flight does not run: no tc-ready, no overlay', (await page.evaluate(() => window.msgs.length)) === 0 &&
  (await altered.evaluate(() => window.__tcVisual === undefined && !document.querySelector('tc-visual-editor'))));
check('the browser reports the integrity failure', problems.some((p) => /integrity/.test(p)), problems);

// The integrity failure above is the block working, not a fault.
const kept = problems.filter((p) => !/Failed to find a valid digest in the 'integrity' attribute/.test(p));
problems.length = 0;
problems.push(...kept);
await close();
stopFake();
finish(problems);
