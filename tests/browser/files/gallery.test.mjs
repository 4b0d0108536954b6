import { check, expect, expectAccessible, png, shotsInPlace, test, uploadFile } from './fixtures.mjs';

const fileDialog = (page) => page.getByRole('dialog');
const card = (page, name) => page.getByRole('button', { name: `Open ${name}`, exact: true });

async function openFolder(page, name) {
  await page.getByRole('navigation', { name: 'Folders' }).getByRole('link', { name, exact: true }).click();
  await expect(page.locator('#gallery-folder')).toContainText(name);
}

test('an editor uploads, renames, moves, replaces and deletes files and works on a folder', { tag: '@phone' }, async ({ page, gallery, tp }, testInfo) => {
  const p = testInfo.project.name;
  await gallery.signIn(page, 'eddie');
  await page.goto(tp.url + '/#/files');

  // The first readable folder opens; its ancestor without rights is shown greyed on the way to it,
  // a folder outside every mount of the editor's workspaces not at all.
  const nav = page.getByRole('navigation', { name: 'Folders' });
  await expect(page.locator('#gallery-folder')).toHaveText('Media / Pictures');
  // The root is greyed too: the editor has no rights there.
  await expect(nav.locator('.folder-closed')).toHaveText([/^Media library\s*no access$/, /^Media\s*no access$/]);
  await expect(nav.getByRole('link', { name: 'Media library' })).toHaveCount(0);
  await expect(nav).not.toContainText('Hidden');
  await expect(card(page, 'cover.png')).toBeVisible();

  // A folder for this run, below Pictures.
  const shoot = `Shoot ${p}`;
  await page.getByRole('button', { name: 'New folder' }).click();
  await page.getByRole('dialog').getByLabel('Folder name').fill('  ');
  await page.getByRole('dialog').getByRole('button', { name: 'Create' }).click();
  await expect(page.getByRole('dialog').locator('.field-error')).toContainText('Enter a folder name (up to 100 characters');
  await page.getByRole('dialog').getByLabel('Folder name').fill(shoot);
  await page.getByRole('dialog').getByRole('button', { name: 'Create' }).click();
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await openFolder(page, shoot);
  await expect(page.getByText('This folder holds no files.')).toBeVisible();

  // Two files at once, each with its own progress line.
  await page.getByLabel('Upload files').setInputFiles([
    { name: `a-${p}.png`, mimeType: 'image/png', buffer: png },
    { name: `b-${p}.txt`, mimeType: 'text/plain', buffer: Buffer.from('some text') },
  ]);
  const queue = page.getByRole('list', { name: 'Uploads' });
  await expect(queue.locator('.upload-done')).toHaveCount(2);
  await expect(queue.locator('progress')).toHaveCount(2);
  await expect(card(page, `a-${p}.png`)).toBeVisible();
  await expect(card(page, `b-${p}.txt`)).toBeVisible();
  await expectAccessible(page);

  // Rename with a refused name first (shown at the field), then a good one with its alternative text.
  await card(page, `a-${p}.png`).click();
  const dlg = fileDialog(page);
  await dlg.getByLabel('File name').fill('bad/name.png');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await expect(dlg.locator('.field-error')).toContainText('Enter a file name (up to 200 characters');
  await dlg.getByLabel('File name').fill(`renamed-${p}.png`);
  await dlg.getByLabel('Alternative text').fill(`A single pixel (${p})`);
  await dlg.getByRole('button', { name: 'Save' }).click();
  await expect(dlg.getByText('The changes are saved in the CMS.')).toBeVisible();
  await expect(dlg.getByRole('heading', { name: `renamed-${p}.png` })).toBeVisible();
  await expect(card(page, `renamed-${p}.png`)).toBeAttached();

  // Move: only folders where the editor may create are offered (not Media, not the root).
  await dlg.getByRole('tab', { name: 'Move' }).click();
  const options = await dlg.getByLabel('Move to folder').locator('option').allTextContents();
  await check('move targets are the creatable folders', options.includes('Media / Pictures / Events') && options.includes('Press kit') && !options.includes('Media') && !options.includes('Media library') && !options.includes(`Media / Pictures / ${shoot}`), options);
  await dlg.getByLabel('Move to folder').selectOption({ label: 'Media / Pictures / Events' });
  await dlg.getByRole('button', { name: 'Move the file' }).click();
  await expect(dlg.getByText('The file was moved to Media / Pictures / Events.')).toBeVisible();
  await expect(card(page, `renamed-${p}.png`)).toHaveCount(0);

  // Replace: another extension is refused naming the one expected, the same one goes through.
  await dlg.getByRole('tab', { name: 'Replace' }).click();
  await dlg.getByLabel('Choose the new content').setInputFiles({ name: 'photo.jpg', mimeType: 'image/jpeg', buffer: png });
  await expect(dlg.getByRole('alert')).toContainText('must have the same extension as the current one (.png)');
  await dlg.getByLabel('Choose the new content').setInputFiles({ name: 'other.png', mimeType: 'image/png', buffer: Buffer.concat([png, Buffer.from('  ')]) });
  await expect(dlg.getByText('The content was replaced by other.png.')).toBeVisible();
  const moved = (await (await gallery.api('eddie')).get(`/files?folder=${gallery.folders.events.id}`)).files.find((f) => f.alt === `A single pixel (${p})`);
  await check('the moved file kept its text and took the new content', moved?.size === png.length + 2, moved);
  await dlg.getByRole('button', { name: 'Close' }).click();

  // An unused file: the usage is shown, then it is deleted.
  await card(page, `b-${p}.txt`).click();
  await fileDialog(page).getByRole('tab', { name: 'Usage and deletion' }).click();
  await expect(fileDialog(page).getByText('The file is not used anywhere.')).toBeVisible();
  await fileDialog(page).getByRole('button', { name: 'Delete the file' }).click();
  await fileDialog(page).getByRole('button', { name: 'Delete', exact: true }).click();
  await expect(fileDialog(page)).toHaveCount(0);
  await expect(card(page, `b-${p}.txt`)).toHaveCount(0);

  // The folder, now empty: renamed, then deleted; the gallery goes back to its parent.
  await page.getByRole('button', { name: 'Rename or move' }).click();
  await page.getByRole('dialog').getByLabel('Folder name').fill(`${shoot} done`);
  await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  await expect(page.locator('#gallery-folder')).toHaveText(`Media / Pictures / ${shoot} done`);
  await expect(nav.getByRole('link', { name: `${shoot} done` })).toBeVisible();
  await page.getByRole('button', { name: 'Delete folder' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect(page.locator('#gallery-folder')).toHaveText('Media / Pictures');
  await expect(nav.getByRole('link', { name: `${shoot} done` })).toHaveCount(0);
});

test('refusals: a file in an open draft, a workspace mount, a file over 256 MiB', async ({ page, gallery, tp }) => {
  await gallery.signIn(page, 'eddie');
  await page.goto(tp.url + '/#/files/' + gallery.folders.pictures.id);

  // The cover is used by the draft of an open package: the usage names it, and so does the refusal.
  await card(page, 'cover.png').click();
  const dlg = fileDialog(page);
  await dlg.getByRole('tab', { name: 'Usage and deletion' }).click();
  await expect(dlg.getByRole('link', { name: 'Spring cover' })).toHaveAttribute('href', `#/packages/${gallery.pkg.id}`);
  await dlg.getByRole('button', { name: 'Delete the file' }).click();
  await expect(dlg.getByText('still used at the places above')).toBeVisible();
  await dlg.getByRole('button', { name: 'Delete', exact: true }).click();
  await expect(dlg.getByRole('alert')).toContainText('still in use and cannot be deleted');
  await expect(dlg.getByRole('link', { name: 'Spring cover' })).toBeVisible();
  await dlg.getByRole('button', { name: 'Close' }).click();

  // A CMS without the usage call: the usage view explains it.
  await tp.cms.api('POST', '/_fake/faults', { method: 'POST', path: '/api/v1/files/usage', times: 1, status: 404, body: '{"error":"not found","code":"common.notFound"}' });
  await card(page, 'unused.txt').click();
  await fileDialog(page).getByRole('tab', { name: 'Usage and deletion' }).click();
  await expect(fileDialog(page).getByRole('alert')).toContainText('cannot tell yet where files are used');
  await fileDialog(page).getByRole('button', { name: 'Close' }).click();

  // A file over 256 MiB dropped on the zone is refused before anything is sent.
  const sent = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/v1/files') sent.push(r.url());
  });
  await page.locator('[data-testid="drop-zone"]').evaluate((zone) => {
    const file = new File(['x'], 'huge.mp4', { type: 'video/mp4' });
    Object.defineProperty(file, 'size', { value: 300 * 1024 * 1024 });
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', { value: { files: [file] } });
    zone.dispatchEvent(drop);
  });
  const queue = page.getByRole('list', { name: 'Uploads' });
  await expect(queue.locator('.upload-failed')).toContainText('huge.mp4');
  await expect(queue.getByRole('alert')).toContainText('huge.mp4 is too large (300 MiB): at most 256 MiB can be uploaded.');
  await check('nothing was sent for the large file', sent.length === 0, sent);

  // The folder that a workspace mounts cannot be deleted; the refusal names the workspace.
  await page.goto(tp.url + '/#/files/' + gallery.folders.press.id);
  await expect(page.locator('#gallery-folder')).toHaveText('Press kit');
  await page.getByRole('button', { name: 'Delete folder' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByRole('dialog').getByRole('alert')).toContainText('the file mount of the workspace “Press”');
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

  // A folder with a subfolder is not empty.
  await page.goto(tp.url + '/#/files/' + gallery.folders.pictures.id);
  await expect(page.locator('#gallery-folder')).toHaveText('Media / Pictures');
  await page.getByRole('button', { name: 'Delete folder' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByRole('dialog').getByRole('alert')).toContainText('The folder is not empty');
});

test('a reader sees the files and every change disabled with the right it needs', async ({ page, gallery, tp }) => {
  await gallery.signIn(page, 'rhea');
  await page.goto(tp.url + '/#/files');
  await expect(page.locator('#gallery-folder')).toHaveText('Media / Pictures');
  await expect(card(page, 'cover.png')).toBeVisible();
  const needs = (right) => `Needs the right “${right}” in this folder.`;
  await expect(page.getByLabel('Upload files')).toBeDisabled();
  await expect(page.locator('.drop-zone .reason')).toContainText(needs('create'));
  await expect(page.locator('.drop-zone .reason')).toContainText('folder mount of a workspace in which you have a role');
  for (const [name, right] of [
    ['New folder', 'create'],
    ['Rename or move', 'edit'],
    ['Delete folder', 'delete'],
  ]) {
    const button = page.getByRole('button', { name, exact: true });
    await expect(button).toBeDisabled();
    await expect(button).toHaveAccessibleDescription(new RegExp(needs(right)));
  }
  // The reader only sees Pictures and what lies below it: no move target anywhere.
  await card(page, 'cover.png').click();
  const dlg = fileDialog(page);
  await expect(dlg.getByRole('button', { name: 'Save' })).toHaveAccessibleDescription(new RegExp(needs('edit')));
  await expect(dlg.getByLabel('File name')).toBeDisabled();
  await dlg.getByRole('tab', { name: 'Usage and deletion' }).click();
  await expect(dlg.getByRole('button', { name: 'Delete the file' })).toHaveAccessibleDescription(new RegExp(needs('delete')));
  await dlg.getByRole('tab', { name: 'Replace' }).click();
  await expect(dlg.getByLabel('Choose the new content')).toBeDisabled();
  await expectAccessible(page);
});

test('screenshots of the gallery, an upload in progress and the usage view', { tag: '@desktop' }, async ({ page, gallery, tp, screenshots }, testInfo) => {
  test.setTimeout(300_000);
  const api = await gallery.api('eddie');
  // Enough files for the grid to look like one.
  const folder = await api.must('POST', '/file-folders', { name: 'Screens', parent_id: gallery.folders.pictures.id }, 201);
  for (const name of ['harbour.png', 'market.png', 'notes.txt', 'brochure.pdf']) await uploadFile(api, folder.id, name, name.endsWith('.png') ? png : 'content');
  await gallery.signIn(page, 'eddie');
  await page.goto(tp.url + '/#/files/' + folder.id);
  await screenshots(page, 'files-gallery', '.file-grid');

  // An upload held back by the browser's network layer stays in progress for the picture.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/v1/files', async (route) => {
    if (route.request().method() === 'POST') await held;
    await route.continue();
  });
  await page.getByLabel('Upload files').setInputFiles([
    { name: 'first.png', mimeType: 'image/png', buffer: png },
    { name: 'second.png', mimeType: 'image/png', buffer: png },
  ]);
  await expect(page.getByRole('list', { name: 'Uploads' }).locator('.upload-waiting')).toHaveCount(1);
  await shotsInPlace(page, testInfo, 'files-upload');
  release();
  await expect(page.getByRole('list', { name: 'Uploads' }).locator('.upload-done')).toHaveCount(2);
  await page.unroute('**/api/v1/files');

  await page.goto(tp.url + '/#/files/' + gallery.folders.pictures.id);
  await card(page, 'cover.png').click();
  await fileDialog(page).getByRole('tab', { name: 'Usage and deletion' }).click();
  await expect(fileDialog(page).getByRole('link', { name: 'Spring cover' })).toBeVisible();
  await shotsInPlace(page, testInfo, 'files-usage');
});
