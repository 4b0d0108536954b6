// What the browser fetches: the sign-in page brings the catalogue of its language and no other,
// a change of language fetches the new one and keeps what a form holds, and each area's script is
// fetched when one of its screens is first shown, with no console error.
import { expect, test } from './lib/fixtures.mjs';

// The catalogues ("/assets/i18n-<lang>-<hash>.json") and scripts that a page asks for.
function watch(page) {
  const seen = { catalogues: [], scripts: [] };
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    const lang = /^\/assets\/i18n-([a-z]+)-[0-9A-F]+\.json$/.exec(path)?.[1];
    if (lang) seen.catalogues.push(lang);
    if (/^\/assets\/.*\.js$/.test(path)) seen.scripts.push(path);
  });
  return seen;
}

test.describe('in German', () => {
  test.use({ locale: 'de-DE' });

  test('the sign-in page loads the German catalogue alone; a switch loads the new one and keeps the form', async ({ tp, page }) => {
    const seen = watch(page);
    await page.goto(tp.url + '/');
    await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();
    expect([...new Set(seen.catalogues)]).toEqual(['de']);

    await page.getByLabel('Benutzername oder E-Mail-Adresse').fill('someone');
    await page.getByLabel('Sprache').selectOption('fr');
    await expect(page.getByRole('heading', { name: 'Connexion' })).toBeVisible();
    expect([...new Set(seen.catalogues)]).toEqual(['de', 'fr']);
    await expect(page.getByLabel('Nom d’utilisateur ou adresse e-mail')).toHaveValue('someone');
  });
});

test('a first visit of each area fetches its script once', async ({ tp, page }) => {
  const api = tp.api;
  const pages = (await tp.cms.api('GET', '/api/v1/pages')).body;
  const root = pages.find((p) => !p.parent_id);
  const ws = await api.must('POST', '/workspaces', { name: `Loading ${Date.now()}`, mounts: [{ kind: 'page', ref: root.id }] }, 201);
  const { package: pkg } = await api.must('POST', `/workspaces/${ws.id}/packages`, { title: 'Loading' }, 201);
  const added = await api.must('POST', `/packages/${pkg.id}/items`, { kind: 'page', id: root.id, op: 'update' }, 201);
  const itemId = added.item ? added.item.id : added.id;

  await tp.signIn(page);
  const seen = watch(page);
  await page.goto(tp.url + '/#/');
  await expect(page.locator('main h1').first()).toBeVisible();
  const start = seen.scripts.length;
  expect(start).toBeGreaterThan(0);

  // Each route leads to an area not seen before: its first visit fetches at least one script.
  const areas = [
    ['/files', 'files'],
    ['/translations', 'translations'],
    ['/help', 'help'],
    ['/account', 'account'],
    [`/packages/${pkg.id}`, 'package'],
    [`/packages/${pkg.id}/items/${itemId}`, 'editor'],
    ['/admin/users', 'rights'],
    ['/admin/security', 'system'],
    ['/admin/sso', 'identity'],
    ['/admin/cms', 'cms'],
  ];
  for (const [path, area] of areas) {
    const before = seen.scripts.length;
    await page.goto(tp.url + '/#' + path);
    await expect(page.locator('main h1').first(), area).toBeVisible();
    await expect(page.locator('main .loading'), area).toHaveCount(0);
    expect(seen.scripts.length, `the ${area} area fetched its script`).toBeGreaterThan(before);
  }
  // Back to an area already here: nothing is fetched again.
  const before = seen.scripts.length;
  await page.goto(tp.url + '/#/files');
  await expect(page.locator('main h1').first()).toBeVisible();
  expect(seen.scripts.slice(before)).toEqual([]);
  expect(new Set(seen.scripts).size).toBe(seen.scripts.length);
});
