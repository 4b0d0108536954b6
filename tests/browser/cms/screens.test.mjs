// The three CMS screens at both widths on the seeded connection: each loads, its tabs lead to the
// others, and axe-core finds nothing serious or critical. (Read only: the worker's state is shared.)
import { expect, expectAccessible, test } from './fixtures.mjs';

const screens = [
  { path: '/#/admin/cms', heading: 'CMS connection', ready: '#cms-webhook' },
  { path: '/#/admin/cms/inbox', heading: 'Schema inbox', ready: 'tr[data-entry]' },
  { path: '/#/admin/cms/schema', heading: 'Schema and pages', ready: '#page-tree .tree-row' },
];

for (const s of screens) {
  test(`${s.heading} loads and is accessible`, { tag: '@phone' }, async ({ tp, page }) => {
    await tp.signIn(page);
    await page.goto(tp.url + s.path);
    await expect(page.getByRole('heading', { name: s.heading, level: 1 })).toBeVisible();
    await page.locator(s.ready).first().waitFor();
    await expect(page.getByRole('navigation', { name: 'CMS screens' }).getByRole('link', { name: /Schema inbox/ })).toContainText(/\d/);
    await expectAccessible(page);
  });
}

test('the notification links "settings/cms" and "inbox" lead to their screens', async ({ tp, page }) => {
  await tp.signIn(page);
  await page.goto(tp.url + '/#/settings/cms');
  await expect(page).toHaveURL(/#\/admin\/cms$/);
  await page.goto(tp.url + '/#/inbox');
  await expect(page).toHaveURL(/#\/admin\/cms\/inbox$/);
  await expect(page.getByRole('heading', { name: 'Schema inbox', level: 1 })).toBeVisible();
});
