// A rejected package in its author's lists: "My open packages" and the workspace's list say
// "Rejected" with the stage and who rejected it, until the package is submitted again; its
// protocol counts in the language's singular and plural.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

test('a rejected package says so in the author\'s lists until it is submitted again', { tag: '@phone' }, async ({ page, work, tp, screenshots }, testInfo) => {
  test.setTimeout(240_000);
  const mia = await work.api('mia');
  const make = async (title) => {
    const view = await mia.must('POST', `/workspaces/${work.ws.id}/packages`, { title }, 201);
    await mia.must('POST', `/packages/${view.package.id}/items`, { kind: 'item', op: 'update', id: work.itemId('Article 3'), collection: 1 }, 201);
    return view.package.id;
  };
  const rejected = `Autumn issue (${testInfo.project.name})`;
  const plain = `Winter issue (${testInfo.project.name})`;
  const id = await make(rejected);
  await make(plain);
  await mia.must('POST', `/packages/${id}/submit`, {});
  await (await work.api('rex')).must('POST', `/packages/${id}/approve`, {});
  await (await work.api('rita')).must('POST', `/packages/${id}/reject`, { comment: 'The headline claims too much.' });

  await work.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/`);
  const row = (list, title) => page.locator(list).filter({ hasText: title });
  await expect(row('#tasks-mine .task-row', rejected)).toContainText('Rejected: Legal');
  await expect(row('#tasks-mine .task-row', rejected)).toContainText('rejected by Rita Reviewer');
  await expect(row('#tasks-mine .task-row', plain)).toContainText('Editing');
  await check('only the rejected package is marked', !(await row('#tasks-mine .task-row', plain).innerText()).includes('Rejected'));
  await expectAccessible(page);
  await screenshots(page, 'tasks-rejected', '#tasks-mine .task-row');

  await page.goto(`${tp.url}/#/workspaces/${work.ws.id}`);
  await page.getByLabel('Search titles').fill(rejected);
  await expect(page.locator('.pkg-row')).toContainText('Rejected: Legal');
  await expectAccessible(page);
  await screenshots(page, 'workspace-rejected', '.pkg-row', async (p) => p.getByLabel('Search titles').fill(rejected));

  // The protocol counts the one object in the singular.
  await page.goto(`${tp.url}/#/packages/${id}`);
  const activity = page.locator('#package-activity');
  await expect(activity).toContainText('(round 1, 1 object).');
  await check('no plural after one', !/\b1 objects\b/.test(await activity.innerText()), await activity.innerText());

  // Submitted again it is in review: no longer "Rejected", here or in the workspace's list.
  await mia.must('POST', `/packages/${id}/submit`, {});
  await page.goto(`${tp.url}/#/`);
  await expect(row('#tasks-mine .task-row', rejected)).toContainText('In review');
  await expect(row('#tasks-mine .task-row', rejected)).not.toContainText('Rejected');
  await page.goto(`${tp.url}/#/workspaces/${work.ws.id}`);
  await page.getByLabel('Search titles').fill(rejected);
  await expect(page.locator('.pkg-row')).toContainText('In review');
  await expect(page.locator('.pkg-row')).not.toContainText('Rejected');
});
