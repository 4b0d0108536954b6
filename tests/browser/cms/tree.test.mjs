// The page tree of a site with 10,000 pages: it renders only the rows in view, searches and
// collapses.
import { expect, test } from './fixtures.mjs';

test.use({ tpSeed: { connect: true, pages: 10000, items: 0 } });

test('the page tree renders only the rows in view, searches and collapses', { tag: '@desktop' }, async ({ tp, page }) => {
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/cms/schema');
  const tree = page.locator('#page-tree');
  await expect(tree.getByRole('status')).toHaveText('10,001 pages');
  const rows = tree.locator('.tree-row');
  expect(await rows.count()).toBeLessThan(60);

  // Scrolled to the end, the last page is there and the rendered rows stay few.
  await tree.locator('.tree-view').evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await expect(tree.getByText('Page 10000', { exact: true })).toBeVisible();
  expect(await rows.count()).toBeLessThan(60);

  await tree.getByRole('searchbox').fill('page-9999');
  await expect(tree.getByRole('status')).toHaveText('2 of 10,001 pages shown');
  await expect(tree.getByText('Page 9999', { exact: true })).toBeVisible();
  await tree.getByRole('searchbox').fill('');

  await tree.getByRole('button', { name: 'Collapse Home' }).click();
  await expect(rows).toHaveCount(1);
  await tree.getByRole('button', { name: 'Expand Home' }).click();
  await expect(tree.getByText('Page 1', { exact: true })).toBeVisible();
});
