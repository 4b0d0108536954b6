// My tasks, the workspace list and a workspace: what waits for whom, the counters and marks, the
// package list with its filters, and "new package" refused with its reason in a frozen workspace.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

test('my tasks show reviews, publishes and my own packages', { tag: '@phone' }, async ({ page, work, tp, screenshots }, testInfo) => {
  // Four screens with screenshots in two themes and widths each.
  test.setTimeout(420_000);
  const mia = await work.api('mia');
  const title = `Summer issue (${testInfo.project.name})`;
  const view = await mia.must('POST', `/workspaces/${work.ws.id}/packages`, { title }, 201);
  const id = view.package.id;
  await mia.must('POST', `/packages/${id}/items`, { kind: 'item', op: 'update', id: work.itemId('Article 2'), collection: 1 }, 201);
  await mia.must('POST', `/packages/${id}/submit`, {});

  // The first reviewer finds it waiting for him at the first stage.
  await work.signIn(page, 'rex');
  await page.goto(`${tp.url}/#/`);
  const review = page.locator('#tasks-review .task-row').filter({ hasText: title });
  await expect(review).toContainText('Stage 1 of 2: Editing desk');
  await expect(review).toContainText('Review');
  await expect(page.locator('#tasks-mine')).toContainText('You have no open packages.');

  // The member finds her package among her open ones, in review.
  await page.context().clearCookies();
  await work.signIn(page, 'mia');
  await page.reload();
  await expect(page.locator('#tasks-mine .task-row').filter({ hasText: title })).toContainText('In review');
  await expect(page.locator('#tasks-review')).not.toContainText(title);
  await expectAccessible(page);
  await screenshots(page, 'tasks', '#tasks-mine');

  // The workspace list: role, counters.
  await page.goto(`${tp.url}/#/workspaces`);
  const card = page.locator('.ws-card').filter({ hasText: 'Magazine' });
  await expect(card).toContainText('Member');
  await expect(card.locator('.counts div').filter({ hasText: 'In review' }).locator('dd')).not.toHaveText('0');
  await expectAccessible(page);
  await screenshots(page, 'workspaces', '.ws-card');

  // The workspace: the state filter and the title search narrow the list.
  await page.goto(`${tp.url}/#/workspaces/${work.ws.id}`);
  await expect(page.locator('#ws-chain')).toContainText('Editing desk (one approval, 1 reviewer)');
  await expect(page.locator('#ws-mounts')).toContainText('Articles');
  await page.getByLabel('State').selectOption({ label: 'In review' });
  await page.getByLabel('Search titles').fill(title);
  await expect(page.locator('.pkg-row')).toHaveCount(1);
  await page.getByLabel('State').selectOption({ label: 'Editing' });
  await expect(page.locator('#ws-packages')).toContainText('No package matches the filter.');
  await page.getByLabel('Search titles').fill('');
  await page.getByLabel('State').selectOption({ label: 'All states' });
  await expectAccessible(page);
  await screenshots(page, 'workspace', '.pkg-row');
  await page.goto(`${tp.url}/#/packages/${id}`);
  await expect(page.locator('#package-items .pkg-item')).toHaveCount(1);
  await screenshots(page, 'package', '#package-items .pkg-item');
  await check('the package page names its workspace', (await page.locator('.pkg-sub').innerText()).includes('Magazine'));
});

test('a frozen workspace disables "new package" with its reason', async ({ page, work, tp }, testInfo) => {
  const ws = await work.workspace(`Frozen desk (${testInfo.project.name})`);
  await (await work.api('olivia')).must('POST', `/workspaces/${ws.id}/freeze`, { frozen: true });
  await work.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/workspaces/${ws.id}`);
  const button = page.getByRole('button', { name: 'New package' });
  await expect(button).toBeDisabled();
  await expect(button).toHaveAccessibleDescription(/^The workspace was frozen by Olivia Owner on /);
  await expect(page.locator('.page-head')).toContainText('Frozen by Olivia Owner since');
  await page.goto(`${tp.url}/#/workspaces`);
  await expect(page.locator('.ws-card').filter({ hasText: ws.name })).toContainText('Frozen by Olivia Owner');
});
