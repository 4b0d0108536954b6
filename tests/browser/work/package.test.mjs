// The package page and its object picker: a member creates a package and fills it (a page to
// change, a new page with a layout below a mounted page, a collection item to delete, a new global
// block), comments, uploads and removes a private file; a right missing on a whole list is said
// once, an operation refused for one object is shown disabled with its reason, and a reviewer is
// offered no change at all (no upload either) while the private files stay readable.
import { openSync, closeSync, ftruncateSync, writeFileSync } from 'node:fs';
import { check, dialogShots, expect, expectAccessible, test } from './fixtures.mjs';

// The package of a test, made through the screen: the workspace page's dialog refuses a title of
// 201 characters at its field before it sends anything.
async function newPackage(page, url, work, title) {
  await page.goto(`${url}/#/workspaces/${work.ws.id}`);
  await page.getByRole('button', { name: 'New package' }).click();
  const dialog = page.getByRole('dialog', { name: 'New package' });
  await dialog.getByLabel('Title').fill('x'.repeat(201));
  await dialog.getByRole('button', { name: 'Create package' }).click();
  await expect(dialog.locator('.field-invalid').getByText('The title is too long (at most 200 characters).')).toBeVisible();
  await dialog.getByLabel('Title').fill(title);
  await dialog.getByRole('button', { name: 'Create package' }).click();
  await expect(page.getByRole('heading', { level: 1, name: title })).toBeVisible();
  return Number(/#\/packages\/(\d+)/.exec(page.url())[1]);
}

// A row of the picker by its object's title.
const row = (dialog, title) => dialog.locator('.picker-row').filter({ has: dialog.page().locator('strong', { hasText: new RegExp(`^${title}$`) }) });

test('the member fills a package through the object picker', { tag: '@phone' }, async ({ page, work, tp }, testInfo) => {
  await work.signIn(page, 'mia');
  const id = await newPackage(page, tp.url, work, `Spring issue (${testInfo.project.name})`);

  await page.getByRole('button', { name: 'Add objects' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add objects' });
  await expect(row(dialog, 'Home').first()).toBeVisible();

  // A right missing on every page is said once above the list; no row offers it.
  await expect(dialog.locator('.picker-missing')).toHaveText('You may not delete objects in this list.');
  await expect(dialog.getByRole('button', { name: /^Delete: / })).toHaveCount(0);
  const page1 = row(dialog, 'Page 1');

  await page1.getByRole('button', { name: 'Change: Page 1' }).click();
  await expect(dialog.getByText('Added: Page 1 (Change).')).toBeVisible();
  await row(dialog, 'Page 2').getByRole('button', { name: 'New page below: Page 2' }).click();
  await dialog.getByLabel('Layout').selectOption({ label: 'Layout 2' });
  await dialog.getByRole('button', { name: 'Add new page' }).click();
  await expect(dialog.getByText('Added: New page below “Page 2” (New).')).toBeVisible();

  await dialog.getByRole('button', { name: 'Articles' }).click();
  // Scrolling draws only the rows that come into view, not those already drawn. A row's date is
  // formatted each time the row is drawn, so the formatting calls count the rows drawn.
  await expect(row(dialog, 'Article 1')).toContainText('changed ');
  const drawn = await dialog.getByRole('region', { name: 'Articles' }).evaluate(async (list) => {
    const format = Object.getOwnPropertyDescriptor(Intl.DateTimeFormat.prototype, 'format');
    let calls = 0;
    Object.defineProperty(Intl.DateTimeFormat.prototype, 'format', {
      configurable: true,
      get() {
        const f = format.get.call(this);
        return (d) => (calls++, f(d));
      },
    });
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    list.scrollTop += 40;
    for (let i = 0; i < 3; i++) await frame();
    Object.defineProperty(Intl.DateTimeFormat.prototype, 'format', format);
    return calls;
  });
  await check('scrolling within the drawn rows draws none again', drawn === 0, drawn);
  await dialog.getByLabel('Search').fill('Article 3');
  await expect(dialog.getByText('1 of 12 shown')).toBeVisible();
  await row(dialog, 'Article 3').getByRole('button', { name: 'Delete: Article 3' }).click();
  await expect(dialog.getByText('Added: Article 3 (Deletion).')).toBeVisible();

  await dialog.getByRole('button', { name: 'Global blocks' }).click();
  await expect(row(dialog, 'Block 1').getByRole('button', { name: 'Delete: Block 1' })).toHaveCount(0);
  await expect(dialog.locator('.picker-missing')).toHaveText('You may not delete objects in this list.');
  await dialog.getByRole('button', { name: 'New global block' }).click();
  await expect(dialog.getByText('Added: New global block (New).')).toBeVisible();

  // A page already in the package is marked and opens its item; two chosen articles go in together.
  await dialog.getByRole('button', { name: 'Articles' }).click();
  await dialog.getByLabel('Search').fill('');
  await dialog.getByLabel('Choose Article 1', { exact: true }).check();
  await dialog.getByLabel('Choose Article 2', { exact: true }).check();
  await dialog.getByRole('button', { name: 'Change the 2 chosen objects' }).click();
  await expect(dialog.getByText('Added 2 objects: Article 1, Article 2.')).toBeVisible();
  await expect(row(dialog, 'Article 1').getByRole('link', { name: /^In the package \(.+\) — open: Article 1$/ })).toBeVisible();
  await dialog.getByRole('button', { name: 'Pages' }).click();
  await row(dialog, 'Page 1').getByRole('link', { name: /^In the package \(.+\) — open: Page 1$/ }).click();
  await expect(page).toHaveURL(new RegExp(`#/packages/${id}/items/\\d+$`));
  await expect(page.getByRole('heading', { level: 1, name: 'Page 1' })).toBeVisible();
  await page.goto(`${tp.url}/#/packages/${id}`);

  const items = page.locator('#package-items .pkg-item');
  await expect(items).toHaveCount(6);
  await expect(items.filter({ hasText: 'Page 1' })).toContainText('Change');
  await expect(items.filter({ hasText: 'Layout: Layout 2' })).toContainText('New');
  // A deletion's draft is empty; the item is still named after the entry.
  const deletion = items.filter({ hasText: 'Will be deleted when the package is published.' });
  await expect(deletion).toContainText('Articles');
  await expect(deletion.locator('strong')).toHaveText('Article 3');
  await expect(items.filter({ hasText: 'Global block' })).toContainText('New');
  await expect(page.locator('#package-activity')).toContainText('Mia Member added “Article 3” (Collection item, Deletion).');

  // Removing asks first; the item and the protocol follow.
  await deletion.getByRole('button', { name: /^Remove / }).click();
  await page.getByRole('dialog', { name: 'Remove from the package?' }).getByRole('button', { name: 'Remove' }).click();
  await expect(items).toHaveCount(5);
  await expect(page.locator('#package-activity')).toContainText('Mia Member removed “Article 3” (Collection item, Deletion).');
  await expectAccessible(page);
  await page.getByRole('button', { name: 'Add objects' }).click();
  await expect(row(dialog, 'Home')).toBeVisible();
  await expectAccessible(page);
  await dialogShots(page, testInfo, 'picker', (p) => p.getByRole('button', { name: 'Add objects' }).click(), 'dialog .picker-row');
});

test('the picker keeps its choices across its tabs until they are added', async ({ page, work, tp }, testInfo) => {
  await work.signIn(page, 'mia');
  const title = `Chosen across tabs (${testInfo.project.name})`;
  const pkg = await (await work.api('mia')).must('POST', `/workspaces/${work.ws.id}/packages`, { title }, 201);
  await page.goto(`${tp.url}/#/packages/${pkg.package.id}`);
  await page.getByRole('button', { name: 'Add objects' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add objects' });
  await dialog.getByLabel('Choose Page 3', { exact: true }).check();
  await dialog.getByRole('button', { name: 'Articles' }).click();
  await dialog.getByLabel('Choose Article 5', { exact: true }).check();
  await expect(dialog.getByRole('button', { name: 'Change the 2 chosen objects' })).toBeVisible();
  await dialog.getByRole('button', { name: 'Pages' }).click();
  await expect(dialog.getByLabel('Choose Page 3', { exact: true })).toBeChecked();
  // An object added on its own meanwhile is no longer counted.
  await row(dialog, 'Page 3').getByRole('button', { name: 'Change: Page 3' }).click();
  await expect(dialog.getByText('Added: Page 3 (Change).')).toBeVisible();
  await dialog.getByRole('button', { name: 'Change the chosen object' }).click();
  await expect(dialog.getByText('Added: Article 5.')).toBeVisible();
  await expect(dialog.getByRole('button', { name: /chosen object/ })).toHaveCount(0);
  const stored = await (await work.api('mia')).must('GET', `/packages/${pkg.package.id}`);
  await check('both objects went in once each', stored.items.map((i) => i.label).sort().join() === 'Article 5,Page 3', stored.items.map((i) => i.label));
  await dialogShots(
    page,
    testInfo,
    'picker-chosen',
    async (p) => {
      await p.getByRole('button', { name: 'Add objects' }).click();
      await dialog.getByLabel('Choose Page 4', { exact: true }).check();
      await dialog.getByRole('button', { name: 'Articles' }).click();
      await dialog.getByLabel('Choose Article 6', { exact: true }).check();
    },
    'dialog .picker-chosen',
  );
});

test('comments and private files', async ({ page, work, tp }, testInfo) => {
  await work.signIn(page, 'mia');
  const title = `Files and comments (${testInfo.project.name})`;
  const pkg = await (await work.api('mia')).must('POST', `/workspaces/${work.ws.id}/packages`, { title }, 201);
  await page.goto(`${tp.url}/#/packages/${pkg.package.id}`);
  await expect(page.getByRole('heading', { level: 1, name: title })).toBeVisible();

  // A comment: too long is refused at its field before sending, a good one appears with its entry.
  const field = page.getByLabel('New comment');
  await field.fill('y'.repeat(5001));
  await page.getByRole('button', { name: 'Comment', exact: true }).click();
  await expect(page.locator('#package-comments [role=alert]')).toHaveText('The comment is too long (at most 5,000 characters).');
  await field.fill('Please check the dates in the second paragraph.');
  await page.getByRole('button', { name: 'Comment', exact: true }).click();
  await expect(page.locator('.comment').filter({ hasText: 'Please check the dates' })).toContainText('Mia Member');
  await expect(page.locator('.comment').filter({ hasText: 'Please check the dates' })).toBeVisible();

  // An upload shows its progress (the upload is slowed down), then the file is listed.
  writeFileSync(testInfo.outputPath('brief.txt'), 'b'.repeat(3 << 20));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1 << 20 });
  await page.getByLabel('Upload a private file').setInputFiles(testInfo.outputPath('brief.txt'));
  await expect(page.locator('#package-files progress')).toBeVisible();
  await expect(page.locator('#package-files [role=status]')).toContainText('Uploading brief.txt');
  await expect(page.getByRole('cell', { name: /^brief\.txt/ })).toBeVisible({ timeout: 30000 });
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await expect(page.locator('#package-files')).toContainText('3 MiB');
  await expect(page.locator('#package-activity')).toContainText('Mia Member uploaded the private file brief.txt.');

  await page.getByRole('button', { name: 'Remove brief.txt' }).click();
  await page.getByRole('dialog', { name: 'Remove the file?' }).getByRole('button', { name: 'Remove' }).click();
  await expect(page.locator('#package-files')).toContainText('No private files.');

  // A file over 65 MiB is refused before a byte is sent.
  const big = testInfo.outputPath('huge.bin');
  const fd = openSync(big, 'w');
  ftruncateSync(fd, 65 * 1024 * 1024 + 1);
  closeSync(fd);
  const sent = [];
  page.on('request', (r) => r.url().includes('/assets') && sent.push(r.url()));
  await page.getByLabel('Upload a private file').setInputFiles(big);
  await expect(page.locator('#package-files [role=alert]')).toContainText('huge.bin is too large (65 MiB): at most 65 MiB can be uploaded.');
  await check('nothing was sent for the large file', sent.length === 0, sent);
});

test('a reviewer is offered no change, and reads the private files without an upload', async ({ page, work, tp }, testInfo) => {
  const mia = await work.api('mia');
  const title = `Reviewed (${testInfo.project.name})`;
  const view = await mia.must('POST', `/workspaces/${work.ws.id}/packages`, { title }, 201);
  const id = view.package.id;
  await mia.must('POST', `/packages/${id}/items`, { kind: 'page', op: 'update', id: work.pageId('Page 3') }, 201);
  await mia.must('POST', `/packages/${id}/comments`, { body: 'Ready for a look.' }, 201);
  // A private file whose long name makes the table wider than a phone.
  const name = `brief-${'x'.repeat(60)}-${testInfo.project.name}.txt`;
  const form = new FormData();
  form.append('file', new Blob(['brief'], { type: 'text/plain' }), name);
  const up = await fetch(`${mia.base}/api/v1/packages/${id}/assets`, { method: 'POST', headers: { 'X-TP-CSRF': '1', Cookie: mia.cookie }, body: form });
  expect(up.status).toBe(201);

  await page.setViewportSize({ width: 360, height: 780 });
  await work.signIn(page, 'rex');
  await page.goto(`${tp.url}/#/packages/${id}`);
  await expect(page.getByRole('heading', { level: 1, name: title })).toBeVisible();
  for (const name of ['Edit title and description', 'Add objects', /^Remove /, /^Reset /, 'Submit for review']) await expect(page.getByRole('button', { name })).toHaveCount(0);
  await expect(page.locator('#package-next .next-sentence')).toHaveText('Its authors are still editing this package; nothing waits for you.');
  // Someone who can never upload is offered no upload; the list stays, keyboard-scrollable.
  const files = page.locator('#package-files');
  await expect(files.getByRole('cell', { name })).toBeVisible();
  await expect(files.locator('input[type=file]')).toHaveCount(0);
  await expect(files.locator('.reason')).toHaveCount(0);
  await expect(files.getByRole('button')).toHaveCount(0);
  await expectAccessible(page, { include: '#package-files' });
  // A reviewer may still comment.
  await expect(page.getByRole('button', { name: 'Comment', exact: true })).toBeEnabled();

  // The member's table, with its buttons, passes as well.
  await work.signIn(page, 'mia');
  await page.reload();
  await expect(files.getByRole('button', { name: `Remove ${name}` })).toBeVisible();
  await expect(page.getByLabel('Upload a private file')).toBeEnabled();
  await expectAccessible(page, { include: '#package-files' });
});

test('viewing as a member disables every write button with that reason', async ({ page, work, tp }, testInfo) => {
  const mia = await work.api('mia');
  const view = await mia.must('POST', `/workspaces/${work.ws.id}/packages`, { title: `Viewed (${testInfo.project.name})` }, 201);
  await mia.must('POST', `/packages/${view.package.id}/items`, { kind: 'page', op: 'update', id: work.pageId('Page 4') }, 201);
  await tp.signIn(page);
  await page.goto(`${tp.url}/#/packages/${view.package.id}`);
  await page.evaluate(async (uid) => {
    await fetch('/api/v1/impersonate', { method: 'POST', headers: { 'X-TP-CSRF': '1', 'Content-Type': 'application/json' }, body: JSON.stringify({ user_id: uid }) });
  }, work.users.mia.id);
  await page.reload();
  await expect(page.getByRole('region', { name: /viewing/i }).or(page.locator('.view-banner'))).toBeVisible();
  const reason = 'You are viewing as Mia Member; nothing can be changed.';
  for (const name of ['Add objects', 'Submit for review', 'Comment']) {
    const button = page.getByRole('button', { name, exact: typeof name === 'string' });
    await expect(button).toBeDisabled();
    await expect(button).toHaveAccessibleDescription(reason);
  }
  await page.goto(`${tp.url}/#/workspaces/${work.ws.id}`);
  await expect(page.getByRole('button', { name: 'New package' })).toHaveAccessibleDescription(reason);
  await page.evaluate(() => fetch('/api/v1/impersonate', { method: 'DELETE', headers: { 'X-TP-CSRF': '1' } }));
});
