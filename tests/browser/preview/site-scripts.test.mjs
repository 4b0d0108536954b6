// The site's own scripts in the item editor's preview: a page layout loads a script of the media
// library that marks the page, and the mark shows in the frame without a refusal in the console.
// The same file is no script for this origin's pages: fetched or loaded there, it comes as a
// download and does not run, nor does a file whose type is any other spelling that a browser would
// still take for a script (a list of types, text after the type, two fields).
import { check, expect, test } from './fixtures.mjs';

const panel = '[data-panel="preview"]';

test('a page layout’s script runs in the preview and nowhere else', { tag: '@desktop' }, async ({ tp, pv, page, problems }) => {
  // --- the site: a script in the media library, loaded by the default layout ---------------------
  const form = new FormData();
  form.append('file', new Blob(['document.body.setAttribute("data-site-script", "ran");'], { type: 'text/javascript' }), 'site.js');
  const res = await fetch(`${pv.cms.url}/api/v1/files`, { method: 'POST', headers: { Authorization: `Bearer ${pv.cms.token}` }, body: form });
  if (res.status !== 201) throw new Error(`upload: ${res.status} ${await res.text()}`);
  const script = `/media/${(await res.json())[0].path}`;
  const schema = (await pv.cms.api('GET', '/api/v1/schema')).body;
  const layouts = schema.page_layouts.map((l, i) =>
    i === 0 ? { ...l, html: `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Standard</title></head><body><main><h1>Standard layout</h1></main><script src="${script}"></script></body></html>` } : l,
  );
  await pv.cms.api('PUT', '/_fake/schema', { ...schema, version: `${schema.version}-site-script`, page_layouts: layouts });
  await tp.api.must('POST', '/cms/sync');

  // --- the editor's preview of a new page in that layout runs the script --------------------------
  const { id, items } = await pv.pkg('Site scripts', [{ kind: 'page', op: 'create', parent_id: pv.root.id }], 'olivia');
  await pv.signIn(page, 'olivia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${items[0].id}`);
  await page.getByLabel('Page layout', { exact: true }).selectOption({ label: 'Standard' });
  const doc = page.frameLocator(`${panel} iframe`);
  await expect(doc.getByRole('heading', { name: 'Standard layout' })).toBeVisible();
  await expect(doc.locator('body[data-site-script="ran"]')).toHaveCount(1);
  await check('the preview refused no script', !problems.some((p) => /Refused to execute script/.test(p)), problems);

  // --- this origin's pages get the same file as a download, and it does not run there -------------
  const got = await page.evaluate(async (url) => {
    const r = await fetch(url);
    return { type: r.headers.get('content-type'), disposition: r.headers.get('content-disposition'), vary: r.headers.get('vary') };
  }, script);
  await check('fetched by the editor’s page, the script is a download', got.type === 'application/octet-stream' && got.disposition === 'attachment' && got.vary === 'Sec-Fetch-Site', got);
  problems.allow(/Refused to execute script from .*site\.js.*MIME type \('application\/octet-stream'\)/);
  const ran = await page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = url;
        s.onload = () => resolve(document.body.getAttribute('data-site-script'));
        s.onerror = () => resolve(document.body.getAttribute('data-site-script') ?? 'refused');
        document.body.append(s);
      }),
    script,
  );
  await check('loaded into the editor’s page, the script does not run', ran === 'refused', ran);

  // --- nor does any spelling of a script type that a browser would still run ---------------------
  const spellings = [
    ['text/javascript'],
    ['text/plain, text/javascript'],
    ['text/javascript x'],
    ['text/javascript(x)'],
    ['text/javascript (x)'],
    ['application/octet-stream, text/javascript'],
    ['text/javascript,'],
    ['text/javascript, */*'],
    ['foo/bar, text/javascript; charset=utf-8'],
    ['text/plain', 'text/javascript'],
  ];
  const files = [];
  for (const [i, fields] of spellings.entries()) {
    const path = `/media/spelled/${i}/s.js`;
    const body = `document.documentElement.dataset.ran = (document.documentElement.dataset.ran ?? "") + " ${i}";`;
    await pv.cms.api('POST', '/_fake/faults', { method: 'GET', path, status: 200, body, headers: fields.map((v) => ['Content-Type', v]) });
    files.push(path);
  }
  problems.allow(/Refused to execute script from .*\/media\/spelled\/.*MIME type \('application\/octet-stream'\)/);
  problems.allow(/Failed to load module script: .*MIME type of "application\/octet-stream"/);
  const outcomes = await page.evaluate(async (urls) => {
    const load = (url, type) =>
      new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = url;
        if (type) s.type = type;
        s.onload = () => resolve('loaded');
        s.onerror = () => resolve('refused');
        document.body.append(s);
      });
    const out = [];
    for (const url of urls) out.push({ url, classic: await load(url), module: await load(`${url}?m`, 'module') });
    return { out, ran: document.documentElement.dataset.ran ?? '' };
  }, files);
  await check(
    'no spelling of a script type runs in the editor’s page',
    outcomes.ran === '' && outcomes.out.every((o) => o.classic === 'refused' && o.module === 'refused'),
    outcomes,
  );
});
