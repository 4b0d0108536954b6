// The mirrored schema: release states set directly (hiding a released field asks first), page
// layouts by name only, the page tree.
import { expect, expectAccessible, test } from './fixtures.mjs';

// Release states and the fake's schema change here: a worker of this file's own.
test.use({ tpSeed: { connect: true, pages: 3, items: 2, name: 'cms-schema' } });

test('sites, collections and fields with their release state; hiding a released field asks first', async ({ tp, page, screenshots }) => {
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/cms/schema');
  const sites = page.locator('#areas-site');
  await expect(sites.locator('tr[data-key^="site:"]')).toContainText('Home');
  await expect(sites).toContainText('en');
  await expect(page.locator('#areas-collection tr[data-key="collection:1"]')).toContainText('articles');
  const title = page.locator('tr[data-key="collection:1#title"]');
  await expect(title).toContainText('new');

  await title.getByRole('button', { name: 'Release Title' }).click();
  await expect(page.getByRole('status').filter({ hasText: '“Title” is released.' })).toBeVisible();
  await expect(title).toContainText('released');
  // Releasing closes its inbox entry.
  const open = (await tp.api.get('/cms/inbox')).entries.map((e) => e.key);
  expect(open).not.toContain('collection:1#title');

  await title.getByRole('button', { name: 'Hide Title' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText('they lose them at once');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(title).toContainText('released');
  await title.getByRole('button', { name: 'Hide Title' }).click();
  await dialog.getByRole('button', { name: 'Hide' }).click();
  await expect(title).toContainText('hidden');
  // A new field is hidden at once, without a question.
  const body = page.locator('tr[data-key="collection:1#body"]');
  await body.getByRole('button', { name: 'Hide Body' }).click();
  await expect(body).toContainText('hidden');
  await expect(page.getByRole('dialog')).toHaveCount(0);

  await expect(page.locator('#page-tree').getByText('Page 3')).toBeVisible();
  await expectAccessible(page);
  await screenshots(page, 'cms-schema', '#page-tree .tree-row');
});

test('page layouts are shown by name, their markup never', async ({ tp, page, fake }) => {
  await fake.editSchema((s) => {
    s.page_layouts = [
      { id: 7, name: 'landing', label: 'Landing page', description: 'Wide hero', default: true, has_blocks: true, html: '<img src=x onerror="window.__layoutRan=1"><b>markup</b>' },
    ];
  });
  await tp.api.must('POST', '/cms/sync');
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/cms/schema');
  const layouts = page.locator('#layouts');
  await expect(layouts).toContainText('Landing page');
  await expect(layouts).toContainText('Wide hero');
  await expect(layouts.locator('img, b')).toHaveCount(0);
  expect(await page.evaluate(() => window.__layoutRan)).toBeUndefined();
});
