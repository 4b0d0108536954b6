// A preview document of the real server in a real frame: a fake CMS of its own renders a fixture
// page with markers for every preview, an item of a package is previewed through the API, and a
// parent page at the server's origin (the only intercepted address) frames "/preview/{token}".
// The document runs under the server's sandbox policy, loads the visual-editor script from the
// server by its integrity value and announces itself with "tc-ready"; a script altered in flight
// is blocked.
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { check, paths, startFakeCMS, test } from './lib/fixtures.mjs';

test('a preview document in a frame runs the visual-editor script by its integrity value', { tag: '@desktop' }, async ({ page, context, problems, freshServer }) => {
  // --- the fake CMS: one site of three pages, every preview answers the fixture page ------------
  const fake = await startFakeCMS('preview-token', ['-pages', '3', '-preview-page', join(paths.fixtures, 'visual-doc.html')]);
  try {
    const { url: base, api } = await freshServer();
    await api.must('POST', '/auth/setup', { username: 'admin', password: 'preview password 12', require_2fa: false });
    if (!api.cookie) await api.login('admin', 'preview password 12');
    await api.must('PUT', '/cms', { url: fake.url, token: 'preview-token', public_url: base });
    await api.must('POST', '/cms/sync');
    const pages = (await fake.api('GET', '/api/v1/pages')).body;
    const root = pages.find((p) => !p.parent_id);
    const child = pages.find((p) => p.parent_id === root.id);
    const ws = await api.must('POST', '/workspaces', { name: 'Site', mounts: [{ kind: 'page', ref: root.id }] }, 201);
    const pkg = (await api.must('POST', `/workspaces/${ws.id}/packages`, { title: 'Preview' }, 201)).package;
    const item = await api.must('POST', `/packages/${pkg.id}/items`, { kind: 'page', id: child.id, op: 'update' }, 201);
    const itemID = item.item ? item.item.id : item.id;

    // Every preview is a new document; a refusal stores none.
    const refused = await api.call('POST', `/packages/${pkg.id}/items/${itemID}/preview`, { rest: 'x'.repeat(301) });
    await check('a refused preview answers its code', refused.status === 400 && refused.body.code === 'preview.targetNotAllowed', refused.text);
    const preview = () => api.must('POST', `/packages/${pkg.id}/items/${itemID}/preview`, {});
    const first = await preview();
    await check('the item preview answers a document address, its status and target', /^\/preview\/[A-Za-z0-9_-]{22}$/.test(first.url) && first.status === 200 && first.target.id === child.id && first.note === '', first);

    // --- the document in a frame of a parent page at the server's origin -------------------------
    const parent = (url) => `<!doctype html><html><head><meta charset="utf-8"><title>parent</title></head>
<body style="margin:0"><iframe id="f" title="preview" style="border:0;display:block;width:1000px;height:900px" src="${url}"></iframe>
<script>
  window.msgs = [];
  const f = document.getElementById('f');
  addEventListener('message', (e) => { if (e.source === f.contentWindow && e.data && e.data.v === 2) window.msgs.push(e.data); });
</script></body></html>`;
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
    await check('the real document announces its blocks once', ready.length === 1 && ids === 'b1,b2,b3,g1,b1,b5,b6,b7', msgs);
    const docHeaders = await doc.allHeaders();
    await check('the document carries the sandbox policy', /sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox/.test(docHeaders['content-security-policy'] ?? '') &&
      docHeaders['x-frame-options'] === 'SAMEORIGIN', docHeaders);
    const frame = page.frames().find((f) => f.url().includes(first.url));
    await check('the frame runs in an opaque origin', (await frame.evaluate(() => window.origin)) === 'null');
    const body = await js.body();
    const integrity = 'sha384-' + createHash('sha384').update(body).digest('base64');
    const hash = createHash('sha256').update(body).digest('hex').slice(0, 12);
    const tag = await frame.evaluate(() => {
      const s = document.querySelector('script[integrity]');
      return s ? { src: s.getAttribute('src'), integrity: s.getAttribute('integrity'), crossorigin: s.getAttribute('crossorigin') } : null;
    });
    await check('the document loads the served script by its hash and integrity value', tag && tag.integrity === integrity && tag.src === `/preview-editor.js?v=${hash}` && tag.crossorigin === 'anonymous', tag);
    const jsHeaders = await js.allHeaders();
    await check('the script of the current version may be cached for a year', jsHeaders['cache-control'] === 'public, max-age=31536000, immutable' &&
      jsHeaders['access-control-allow-origin'] === '*', jsHeaders);

    // --- a script altered in flight is blocked ----------------------------------------------------
    alter = true;
    frameURL = (await preview()).url;
    await page.goto(`${base}/visual-parent`);
    const altered = page.frames().find((f) => f.url().includes(frameURL));
    await altered.waitForLoadState('load');
    await altered.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await check('a script altered in flight does not run: no tc-ready, no overlay', (await page.evaluate(() => window.msgs.length)) === 0 &&
      (await altered.evaluate(() => window.__tcVisual === undefined && !document.querySelector('tc-visual-editor'))));
    await check('the browser reports the integrity failure', problems.some((p) => /integrity/.test(p)), [...problems]);
    // The integrity failure above is the block working, not a fault.
    problems.allow(/Failed to find a valid digest in the 'integrity' attribute/);
  } finally {
    await fake.stop();
  }
});
