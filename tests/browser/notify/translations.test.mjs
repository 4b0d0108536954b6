// Translation jobs: publishing the German version of a page opens jobs for its English and French
// versions; a member of the workspace hears of them, starts a package for one (the editor opens on
// it) and marks the other as up to date with a note.
import { expect, expectAccessible, test } from './fixtures.mjs';

test('publishing the German page opens jobs that a member works on', { tag: '@desktop' }, async ({ page, browser, work, tp, publishPage, screenshots }) => {
  const version = (title, lang) => ({ id: work.pageId(title), lang, title, path: '/' + title.toLowerCase().replace(' ', '-') });
  const linked = await work.cms.api('PUT', '/_fake/translations', { kind: 'page', versions: [version('Page 4', 'de'), version('Page 5', 'en'), version('Page 6', 'fr')] });
  expect(linked.status).toBe(204);
  await (await work.api('mia')).must('POST', '/notifications/read', { all: true });

  // The administrator switches the feature on; a code that is no language is refused at its field.
  await tp.signIn(page);
  await page.goto(`${tp.url}/#/translations`);
  await expect(page.getByText('Translation jobs are off: choose a source language below.')).toBeVisible();
  await page.getByRole('combobox', { name: 'Source language' }).fill('deutsch');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.locator('.field-invalid')).toContainText('Invalid language code “deutsch”');
  await page.getByRole('combobox', { name: 'Source language' }).fill(' DE ');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Language versions whose DE source has changed.')).toBeVisible();

  await publishPage('Page 4', 'Seite 4 neu');

  // Mia hears of both jobs and sees them.
  const context = await browser.newContext();
  try {
    const mia = await context.newPage();
    await work.signIn(mia, 'mia');
    await mia.goto(`${tp.url}/#/translations`);
    await expect(mia.getByRole('button', { name: 'Notifications, 2 unread' })).toBeVisible();
    await expect(mia.locator('#sidenav a[href="#/translations"]')).toContainText('2');
    const jobs = mia.locator('.job');
    await expect(jobs).toHaveCount(2);
    const en = jobs.filter({ hasText: 'Page 5' });
    const fr = jobs.filter({ hasText: 'Page 6' });
    await expect(en).toContainText('EN');
    await expect(en).toContainText('Source DE: “Page 4”');
    await expect(fr).toContainText('FR');
    await expectAccessible(mia);
    await screenshots(mia, 'translations', '.job');

    // Dismissed with a note: the note's limit is checked at its field, then the job closes.
    await fr.getByRole('button', { name: 'Mark as up to date' }).click();
    const dialog = mia.getByRole('dialog', { name: 'Mark as up to date?' });
    await dialog.getByLabel('Note (optional)').fill('x'.repeat(501));
    await dialog.getByRole('button', { name: 'Mark as up to date' }).click();
    await expect(dialog.locator('.field-invalid')).toContainText('The note is too long (at most 500 characters).');
    await dialog.getByLabel('Note (optional)').fill('The French text still fits.');
    await dialog.getByRole('button', { name: 'Mark as up to date' }).click();
    await expect(dialog).toBeHidden();
    await expect(jobs).toHaveCount(1);
    await mia.getByRole('button', { name: /^Closed/ }).click();
    await expect(mia.locator('.job').filter({ hasText: 'Page 6' })).toContainText('Marked up to date by Mia Member');
    await expect(mia.locator('.job').filter({ hasText: 'Page 6' })).toContainText('The French text still fits.');
    await mia.getByRole('button', { name: /^Open/ }).click();

    // "Start a package" opens the editor on the English page.
    await mia.locator('.job').filter({ hasText: 'Page 5' }).getByRole('button', { name: 'Start a package in Magazine' }).click();
    await expect(mia).toHaveURL(/#\/packages\/\d+\/items\/\d+$/);
    await expect(mia.getByRole('heading', { level: 1 })).toContainText('Page 5');
    await mia.goto(`${tp.url}/#/translations`);
    await expect(mia.locator('.job').filter({ hasText: 'Page 5' })).toContainText('Being worked on in');
  } finally {
    await context.close();
  }
});
