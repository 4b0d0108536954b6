// The bell, its panel and pop-ups, the notifications page and mentions: a comment that mentions a
// user, written in another browser, reaches that user at once; and every link the server writes
// into notifications and mails opens its screen.
import { dialogShots, expect, expectAccessible, test } from './fixtures.mjs';

test('a mention written elsewhere rings the bell, pops up and leads to the comment', { tag: '@phone' }, async ({ page, browser, work, tp, pkgAs, problems }, testInfo) => {
  const olivia = await work.api('olivia');
  await olivia.must('POST', '/notifications/read', { all: true });
  const title = `Mentions (${testInfo.project.name})`;
  const id = await pkgAs('mia', title);

  await work.signIn(page, 'olivia');
  await page.goto(`${tp.url}/#/`);
  const bell = page.getByRole('button', { name: /^Notifications/ });
  await expect(bell).toHaveAccessibleName('Notifications');

  // Mia writes in a browser of her own and picks Olivia from the suggestions by keyboard.
  const other = await browser.newContext();
  other.on('page', (p) => p.on('pageerror', (e) => problems.push(`page error (mia): ${e.message}`)));
  try {
    const mia = await other.newPage();
    await work.signIn(mia, 'mia');
    await mia.goto(`${tp.url}/#/packages/${id}`);
    const box = mia.getByRole('combobox', { name: 'New comment' });
    await box.fill('Please check the intro, @oli');
    const option = mia.getByRole('option', { name: /Olivia Owner/ });
    await expect(option).toHaveAttribute('aria-selected', 'true');
    await expect(mia.getByRole('listbox').getByRole('option')).toHaveCount(1);
    await box.press('Enter');
    await expect(box).toHaveValue('Please check the intro, @olivia ');
    await box.pressSequentially('thanks');
    await mia.getByRole('button', { name: 'Comment', exact: true }).click();
    await expect(mia.locator('#package-comments .comment')).toContainText(['Please check the intro, @olivia thanks']);
  } finally {
    await other.close();
  }

  // Olivia's count and pop-up arrive without a reload; the sentence names the author.
  const sentence = `Mia Member mentioned you in “${title}”`;
  await expect(bell).toHaveAccessibleName('Notifications, 1 unread');
  const toast = page.locator('.toast').filter({ hasText: sentence });
  await expect(toast).toBeVisible();

  // The pop-up opens the package at the comment.
  await toast.getByRole('link').click();
  await expect(page).toHaveURL(new RegExp(`#/packages/${id}/comment/\\d+$`));
  await expect(page.locator('.comment.is-focused')).toContainText('Please check the intro, @olivia thanks');

  // The panel lists it, unread, with the comment.
  await bell.click();
  const panel = page.getByRole('dialog', { name: 'Notifications' });
  await expect(panel.locator('.note-unread')).toContainText([sentence]);
  await expect(panel.locator('.note-unread').first()).toContainText('Please check the intro, @olivia thanks');
  await expectAccessible(page, { include: '.topbar' });
  await dialogShots(page, testInfo, 'notifications-panel', async (p) => p.getByRole('button', { name: /^Notifications/ }).click(), '.note-panel .note');
  await page.keyboard.press('Escape');

  // The page lists it as unread until everything is marked read.
  await page.goto(`${tp.url}/#/notifications`);
  await expect(page.locator('.note-unread')).toContainText([sentence]);
  await page.getByRole('button', { name: 'Mark all as read' }).click();
  await expect(page.locator('.note-unread')).toHaveCount(0);
  await expect(bell).toHaveAccessibleName('Notifications');
  await expect(page.getByRole('button', { name: 'Mark all as read' })).toBeDisabled();
  await expect(page.getByText('No unread notifications').first()).toBeVisible();
  await expectAccessible(page);
});

test('every link the server writes opens its screen, with and without the mails’ "/#/"', { tag: '@desktop' }, async ({ page, work, tp, pkgAs }) => {
  const id = await pkgAs('mia', 'Links to follow');
  const view = await (await work.api('mia')).must('POST', `/packages/${id}/comments`, { body: 'A comment to link to' }, 201);
  const cid = view.comments.at(-1).id;

  await tp.signIn(page);
  const rows = [
    [`package/${id}`, /#\/packages\/\d+$/, page.getByRole('heading', { level: 1, name: 'Links to follow' })],
    [`package/${id}/comment/${cid}`, /comment\/\d+$/, page.locator(`#comment-${cid}.is-focused`)],
    ['inbox', /#\/admin\/cms\/inbox$/, page.getByRole('heading', { level: 1, name: 'Schema inbox' })],
    ['settings/cms', /#\/admin\/cms$/, page.getByRole('heading', { level: 1, name: 'CMS connection' })],
    ['settings/notifications', /settings\/notifications$/, page.locator('#notification-prefs').getByRole('heading', { name: 'Notifications' })],
    ['translations', /translations$/, page.getByRole('heading', { level: 1, name: 'Translations' })],
  ];
  for (const [link, url, shown] of rows)
    for (const form of ['/#/', '/#']) {
      await test.step(`${form}${link}`, async () => {
        await page.goto('about:blank');
        await page.goto(tp.url + form + link);
        await expect(page).toHaveURL(url);
        await expect(shown).toBeVisible();
      });
    }
});
