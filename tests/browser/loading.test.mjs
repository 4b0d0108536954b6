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

// A package titled `title` in a workspace of its own, with the root page as its object.
async function seedPackage(tp, title) {
  const api = tp.api;
  const pages = (await tp.cms.api('GET', '/api/v1/pages')).body;
  const root = pages.find((p) => !p.parent_id);
  const ws = await api.must('POST', '/workspaces', { name: `${title} ${Date.now()}`, mounts: [{ kind: 'page', ref: root.id }] }, 201);
  const { package: pkg } = await api.must('POST', `/workspaces/${ws.id}/packages`, { title }, 201);
  const added = await api.must('POST', `/packages/${pkg.id}/items`, { kind: 'page', id: root.id, op: 'update' }, 201);
  return { pkg, root, itemId: added.item ? added.item.id : added.id };
}

test('a first visit of each area fetches its script once', async ({ tp, page }) => {
  const { pkg, itemId } = await seedPackage(tp, 'Loading');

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

// The scripts that the served page names (the first script and its preloads); every other script
// belongs to an area.
async function firstScripts(url) {
  const html = await (await fetch(url + '/')).text();
  return new Set([...html.matchAll(/\/assets\/[^"]+\.js/g)].map((m) => m[0]));
}

// Holds every area script back until each of the API paths in `held.reads` has been asked for
// since the list was last emptied (at most 5 s), and writes down the order in `held.order`:
// 'read <path>' as one of `watched` is asked for, 'area' as a script is let through.
async function holdAreas(page, url, watched) {
  const first = await firstScripts(url);
  const held = { order: [], reads: [] };
  page.on('request', (r) => {
    const { pathname, search } = new URL(r.url());
    const path = pathname.replace(/^\/api\/v1/, '') + search;
    if (pathname.startsWith('/api/v1/') && watched.includes(path)) held.order.push('read ' + path);
  });
  await page.route(/\/assets\/.*\.js$/, async (route) => {
    if (first.has(new URL(route.request().url()).pathname)) return route.continue();
    const until = Date.now() + 5000;
    while (!held.reads.every((p) => held.order.includes('read ' + p)) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    held.order.push('area');
    await route.continue();
  });
  return held;
}

test('a first visit asks for the screen’s data while its area’s script is on its way, once', async ({ tp, page }) => {
  const { pkg, root, itemId: item } = await seedPackage(tp, 'Read ahead');

  // A signed-in start on the package page: the package is asked for before the package area's
  // script comes, and once.
  await tp.signIn(page);
  // The page keeps an answer read ahead for a few seconds of its own clock; on a busy machine the
  // area's script may take longer than that to run after the answer came. The page's clock stands
  // still (its timers run), so the answer is kept however slow the machine is.
  await page.clock.setFixedTime(Date.now());
  const pkgRead = `/packages/${pkg.id}`;
  const itemRead = `/packages/${pkg.id}/items/${item}`;
  const held = await holdAreas(page, tp.url, [pkgRead, itemRead, '/me/permissions']);
  held.reads = [pkgRead];
  await page.goto(`${tp.url}/#/packages/${pkg.id}`);
  await expect(page.getByRole('heading', { level: 1, name: 'Read ahead' })).toBeVisible();
  expect(held.order[0]).toBe('read ' + pkgRead);
  expect(held.order.filter((o) => o.startsWith('read'))).toEqual(['read ' + pkgRead]);
  expect(held.order).toContain('area');

  // From there into the editor, an area not seen yet: the object, the package and the person's
  // permissions are asked for before the editor's script comes, and the object and permissions
  // not again (the preview beside the form reads the package once more by itself).
  held.order.length = 0;
  held.reads = [itemRead, pkgRead, '/me/permissions'];
  await page.getByRole('link', { name: root.title }).first().click();
  await expect(page).toHaveURL(new RegExp(`#/packages/${pkg.id}/items/${item}$`));
  await expect(page.getByRole('heading', { level: 1, name: root.title })).toBeVisible();
  await expect(page.locator('main .loading')).toHaveCount(0);
  const { order } = held;
  expect(order.slice(0, order.indexOf('area')).sort()).toEqual(held.reads.map((p) => 'read ' + p).sort());
  expect(order.filter((o) => o === 'read ' + itemRead || o === 'read /me/permissions')).toHaveLength(2);
});
