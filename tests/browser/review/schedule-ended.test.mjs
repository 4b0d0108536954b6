// A planned publish that a change ends is never dropped in silence: the editor names it before the
// save, the package page no longer shows it as planned and its activity says why it ended, and the
// person who planned it is told in the notifications.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

test('a member’s save of a ready, scheduled package names the plan before, and ends it where all see', async ({ page, tp, review: r }, testInfo) => {
  const title = `Planned, then edited (${testInfo.project.name})`;
  const p = await r.readyPackage(title, { article: 'Article 10' }, { title: 'Article 10, planned' });
  const olivia = await r.work.api('olivia');
  await olivia.must('POST', '/notifications/read', { all: true });
  const at = Math.floor(Date.now() / 1000) + 2 * 86400;
  await olivia.must('POST', `/packages/${p.id}/schedule`, { at });

  await r.work.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${p.id}/items/${p.item}`);
  const field = page.getByLabel('Title', { exact: true });
  await expect(field).toBeEditable();
  const planned = await page.evaluate((s) => new Date(s * 1000).toLocaleString('en', { dateStyle: 'medium', timeStyle: 'short' }), at);
  await test.step('before the save the editor names the planned publish and who planned it', async () => {
    const note = page.getByText('Saving sends the package back to editing and cancels the publish planned for');
    await expect(note).toBeVisible();
    await expect(note).toContainText('by Olivia Owner');
    await check('the note names the planned time', (await note.textContent()).includes(planned), { planned, note: await note.textContent() });
  });

  await field.fill('Article 10, edited after planning');
  await page.keyboard.press('Control+s');
  await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();

  await test.step('the package page shows no plan and its activity says the planned publish ended and why', async () => {
    await page.goto(`${tp.url}/#/packages/${p.id}`);
    const activity = page.locator('#package-activity');
    await expect(activity).toContainText('by Olivia Owner was cancelled: Mia Member changed the package, which went back to editing.');
    await expect(page.getByText('Publish scheduled for')).toHaveCount(0);
    await expectAccessible(page);
  });

  await test.step('the planner is told in the notifications', async () => {
    const list = await olivia.must('GET', '/notifications');
    const mine = list.notifications.filter((n) => n.params?.title === title && n.type === 'publish_failed');
    await check('one notice of the ended plan', mine.length === 1 && mine[0].params.variant === 'schedule_ended', mine);
    await r.work.signIn(page, 'olivia');
    await page.goto(`${tp.url}/#/notifications`);
    await expect(page.getByText(`Mia Member changed “${title}”: it went back to editing and the publish you planned was cancelled`)).toBeVisible();
  });
});
