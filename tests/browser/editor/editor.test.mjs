// The item editor: a member edits a page (its title, a block parameter, blocks added, dragged into
// a slot and removed, undo and redo) and saves; read-only reasons; two people saving one item (the
// merge view) and seeing each other; the comparison with the CMS; language versions; the media
// picker, and its reason for a member who may see no folder of the library.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const tag = (testInfo) => testInfo.project.name;

async function openEditor(page, tp, pkgId, itemId) {
  await page.goto(`${tp.url}/#/packages/${pkgId}/items/${itemId}`);
  await expect(page.getByRole('heading', { name: 'Content' })).toBeVisible();
}

const block = (page, id) => page.locator(`li.ed-block[data-block="${id}"]`);

test('a member edits a page, its blocks, undoes and redoes, and saves', { tag: '@phone' }, async ({ page, tp, ed, screenshots }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Homepage refresh (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  // The package page links to the editor.
  await page.goto(`${tp.url}/#/packages/${id}`);
  await page.getByRole('link', { name: 'Page 1' }).click();
  await expect(page).toHaveURL(new RegExp(`#/packages/${id}/items/${item}$`));
  await expect(page.getByRole('heading', { name: 'Content' })).toBeVisible();

  await page.getByLabel('Title', { exact: true }).fill('Page one, revised');
  await page.getByRole('button', { name: 'Hero', exact: true }).click();
  await block(page, 'h1').getByLabel('Headline').fill('Hello harbour');

  // A text block added at the end, then dragged into the left column.
  const top = page.locator('.ed-blocks[data-list="blocks"]').first();
  await page.locator('select[data-add-type="blocks"]').selectOption('text');
  await top.getByRole('button', { name: 'Add block' }).last().click();
  await expect(page.locator('.ed-blocks[data-list="blocks"] > .ed-block-list > li.ed-block')).toHaveCount(4);
  const added = page.locator('.ed-blocks[data-list="blocks"] > .ed-block-list > li.ed-block').nth(3);
  const addedId = await added.getAttribute('data-block');
  await check('a new block has an id of 8 random bytes', /^[0-9a-f]{16}$/.test(addedId ?? ''), addedId);

  await page.getByRole('button', { name: 'Columns', exact: true }).click();
  // The left column allows text only: a hero is not offered there, but is in the right one.
  const leftTypes = await page.locator('select[data-add-type="blocks.1.slots.left"] option').allTextContents();
  const rightTypes = await page.locator('select[data-add-type="blocks.1.slots.right"] option').allTextContents();
  await check('the left slot offers only its allowed type', !leftTypes.includes('Hero') && leftTypes.includes('Text'), leftTypes);
  await check('the right slot offers a hero', rightTypes.includes('Hero'), rightTypes);

  // Dragging is for a mouse; on the narrow screen the block stays where it was added.
  const drags = testInfo.project.name === 'desktop';
  if (drags) {
    await block(page, addedId).locator('.ed-block-head').dragTo(page.locator('.ed-blocks[data-list="blocks.1.slots.left"] .ed-drop').first());
    await expect(page.locator(`.ed-blocks[data-list="blocks.1.slots.left"] li.ed-block[data-block="${addedId}"]`)).toBeVisible();
  }

  // Removing the original text block; undo brings it back, redo removes it again.
  await block(page, 't1').getByRole('button', { name: 'Remove Text' }).click();
  await expect(block(page, 't1')).toHaveCount(0);
  await page.getByRole('button', { name: 'Undo' }).click();
  await expect(block(page, 't1')).toHaveCount(1);
  await page.keyboard.press('Control+y');
  await expect(block(page, 't1')).toHaveCount(0);
  await expect(page.getByText('Unsaved changes')).toBeVisible();
  await expectAccessible(page);

  await page.keyboard.press('Control+s');
  await expect(page.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();
  await expect(page.getByText('Unsaved changes')).toHaveCount(0);

  const client = await ed.api('mia');
  const stored = await client.get(`/packages/${id}/items/${item}`);
  const blocks = stored.draft.blocks;
  await check('the title was saved', stored.draft.title === 'Page one, revised', stored.draft.title);
  await check('the hero parameter was saved', blocks[0].params.title === 'Hello harbour', blocks[0]);
  if (drags) await check('the added block is in the left column', blocks[1].slots.left.map((b) => b.id).join() === addedId, blocks[1]);
  else await check('the added block is at the end', blocks.at(-1).id === addedId, blocks.map((b) => b.id));
  await check('the removed block is gone', !blocks.some((b) => b.id === 't1'), blocks.map((b) => b.id));
  await check('the save counted one revision', stored.rev === 2, stored.rev);

  await screenshots(page, 'editor', '.ed-form');
});

test('read-only fields and items say why', async ({ browser, tp, ed }, testInfo) => {
  const p1 = ed.pageId('Page 1');
  const own = await ed.pkg('mia', `Reasons (${tag(testInfo)})`, [
    { kind: 'page', op: 'update', id: p1 },
    { kind: 'item', op: 'delete', id: ed.articleId, collection: 1 },
  ]);
  const [pageItem, deletion] = own.items.map((i) => i.id);
  const cases = [
    { name: 'a group rule', user: 'mia', item: pageItem, field: 'Title for search engines', text: 'Read-only: a rule of the group(s) Editors makes this field read-only.' },
    { name: 'a deletion', user: 'mia', item: deletion, text: 'When the package is published, this object is deleted in the CMS.' },
    { name: 'a frozen workspace', user: 'mia', item: pageItem, frozen: true, text: 'This object cannot be changed here: The workspace is frozen.' },
  ];
  for (const c of cases) {
    await test.step(c.name, async () => {
      const context = await browser.newContext();
      const p = await context.newPage();
      await ed.signIn(p, c.user);
      if (c.frozen) await tp.api.must('POST', `/workspaces/${ed.ws.id}/freeze`, { frozen: true });
      try {
        await openEditor(p, tp, own.id, c.item);
        if (c.field) {
          await expect(p.getByLabel(c.field)).toBeDisabled();
          await expect(p.getByText(c.text)).toBeVisible();
          // The rule's hidden field is not there at all; the others are editable.
          await expect(p.getByLabel('Do not index')).toHaveCount(0);
          await expect(p.getByLabel('Title', { exact: true })).toBeEnabled();
        } else {
          await expect(p.getByText(c.text)).toBeVisible();
          await expect(p.getByRole('button', { name: 'Save' })).toBeDisabled();
        }
      } finally {
        if (c.frozen) await tp.api.must('POST', `/workspaces/${ed.ws.id}/freeze`, { frozen: false });
        await context.close();
      }
    });
  }

  // A reviewer is offered no form at all: he reads the object's changes.
  const context = await browser.newContext();
  const p = await context.newPage();
  await ed.signIn(p, 'rex');
  await p.goto(`${tp.url}/#/packages/${own.id}/items/${pageItem}`);
  await expect(p.getByRole('heading', { name: 'Changes to review' })).toBeVisible();
  await expect(p.getByRole('button', { name: 'Save' })).toHaveCount(0);
  await expect(p.locator('.ed-form')).toHaveCount(0);
  await context.close();
});

test('two editors see each other, and the later save is merged', async ({ browser, page, tp, ed, shotsInPlace }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Shared edit (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 2') }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, item);
  const other = await browser.newContext();
  try {
    const o = await other.newPage();
    await ed.signIn(o, 'olivia');
    await openEditor(o, tp, id, item);

    // Presence: olivia starts editing; both see the other within a report interval.
    await o.getByLabel('Title', { exact: true }).fill('Title by Olivia');
    await expect(page.locator('.ed-presence li', { hasText: 'Olivia Owner' })).toContainText('editing', { timeout: 20000 });
    await expect(o.locator('.ed-presence li', { hasText: 'Mia Member' })).toBeVisible({ timeout: 20000 });

    // Olivia saves first; mia changed another field and the same slug.
    await o.getByLabel('Address part (slug)').fill('olivias-slug');
    await o.getByRole('button', { name: 'Save' }).click();
    await expect(o.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();

    await page.getByLabel('Description').fill('Description by Mia');
    await page.getByLabel('Address part (slug)').fill('mias-slug');
    await page.getByRole('button', { name: 'Save' }).click();
    const merge = page.getByRole('dialog', { name: 'Saved by someone else in the meantime' });
    await expect(merge).toBeVisible();
    await expect(merge.locator('[data-merge="taken"]')).toContainText('Title by Olivia');
    await expect(merge.locator('[data-merge="kept"]')).toContainText('Description by Mia');
    await expect(merge.getByRole('group', { name: 'Address part (slug)' })).toContainText('olivias-slug');
    await expectAccessible(page);
    await shotsInPlace(page, 'editor-merge');
    await merge.getByRole('radio', { name: /^By Olivia Owner/ }).check();
    await merge.getByRole('button', { name: 'Save merged version' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();

    const stored = await (await ed.api('mia')).get(`/packages/${id}/items/${item}`);
    await check('the other person’s field was taken', stored.draft.title === 'Title by Olivia', stored.draft.title);
    await check('the own field was kept', stored.draft.description === 'Description by Mia', stored.draft.description);
    await check('the chosen side of a field both changed was saved', stored.draft.slug === 'olivias-slug', stored.draft.slug);
    await check('the merged save came on top of the other', stored.rev === 3, stored.rev);
  } finally {
    await other.close();
  }
});

test('the comparison with the CMS: a global block override and a change made in the CMS', async ({ page, tp, ed, shotsInPlace }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Compare (${tag(testInfo)})`, [
    { kind: 'page', op: 'update', id: ed.pageId('Page 3') },
    { kind: 'page', op: 'update', id: ed.pageId('Page 4') },
  ]);
  const [withGlobal, changedOutside] = items.map((i) => i.id);
  await ed.signIn(page, 'mia');

  await openEditor(page, tp, id, withGlobal);
  await page.getByRole('button', { name: 'Global block: Footer', exact: true }).click();
  await page.getByLabel('Headline (global: Global hello)').fill('Local hello');
  await page.getByRole('button', { name: 'Save' }).click();
  // Saved: the button waits for the next change (the passing "Saved" note is checked elsewhere).
  await expect(page.getByRole('button', { name: 'Save' })).toBeDisabled();
  await page.getByRole('button', { name: 'Compare with the CMS' }).click();
  // The comparison opens below the form: it comes into view below the document bar, its heading
  // focused; closed, the focus goes back to the button.
  const diffTitle = page.getByRole('heading', { name: 'Compared with the CMS' });
  await expect(diffTitle).toBeFocused();
  await expect(diffTitle).toBeInViewport();
  const [barBox, titleBox] = [await page.locator('.ed-bar').boundingBox(), await diffTitle.boundingBox()];
  await check('the heading is not under the document bar', titleBox.y >= barBox.y + barBox.height, { barBox, titleBox });
  await page.locator('.ed-diff').getByRole('button', { name: 'Close' }).click();
  await expect(page.getByRole('button', { name: 'Compare with the CMS' })).toBeFocused();
  await page.getByRole('button', { name: 'Compare with the CMS' }).click();
  // The reference had no override of b1's title before: the change goes from nothing to the text,
  // named as the editor names them (the parameter's label, the global block's name), no keys.
  await expect(page.locator('.ed-diff li[data-param="b1.title"]')).toHaveText('Headline: empty → Local hello');
  await expect(page.locator('.ed-diff li[data-op="changed"]')).toContainText('Changed global block “Footer” at the top level');
  const said = await page.locator('.ed-diff').innerText();
  await check('no keys or ids in the comparison', !/b1|g1|#\d/.test(said), said);

  // A change made in the CMS after the page was added shows as such.
  await ed.cmsPage(ed.pageId('Page 4'), { title: `Renamed in the CMS (${tag(testInfo)})` });
  await openEditor(page, tp, id, changedOutside);
  await page.getByRole('button', { name: 'Compare with the CMS' }).click();
  await expect(page.getByText(/The object was changed in the CMS on/)).toBeVisible();
  await expect(page.locator('.ed-diff li[data-field="title"]')).toContainText(`Renamed in the CMS (${tag(testInfo)})`);
  await expectAccessible(page);
  await shotsInPlace(page, 'editor-diff');
});

test('a language version is viewed side by side and added', async ({ page, tp, ed, screenshots }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Languages (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, items[0].id);
  const de = page.locator('.ed-translations li[data-lang="de"]');
  await de.getByRole('button', { name: 'View side by side' }).click();
  const dialog = page.getByRole('dialog', { name: 'DE: Page 2' });
  await expect(dialog.getByRole('row', { name: /Title/ }).first()).toContainText('Page 2');
  await expectAccessible(page);
  await dialog.getByRole('button', { name: 'Close' }).click();
  await screenshots(page, 'editor-languages', '.ed-translations');

  await de.getByRole('button', { name: 'Add to package' }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'Page 2' })).toBeVisible();
  const view = await (await ed.api('mia')).get(`/packages/${id}`);
  await check('the language version is an item of the package', view.items.some((i) => i.cms_id === ed.pageId('Page 2')), view.items.map((i) => i.label));
});

test('the media picker chooses a library image and an uploaded private file', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Pictures (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, item);

  const sharing = page.locator('.field', { has: page.getByText('Sharing image', { exact: true }) });
  await sharing.getByRole('button', { name: 'Choose…' }).click();
  const picker = page.getByRole('dialog', { name: 'Choose a file' });
  await picker.getByRole('button', { name: 'Choose harbour.png' }).click();
  await expect(sharing.locator('img')).toHaveAttribute('src', /^\/media\//);

  await page.getByRole('button', { name: 'Hero', exact: true }).click();
  const picture = block(page, 'h1').locator('.field', { has: page.getByText('Picture', { exact: true }) });
  await picture.getByRole('button', { name: 'Choose…' }).click();
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
  await picker.locator('input[type="file"]').setInputFiles({ name: `note-${tag(testInfo)}.png`, mimeType: 'image/png', buffer: png });
  await expect(picture).toContainText(`note-${tag(testInfo)}.png`);
  await expect(picture).toContainText('private');
  await expectAccessible(page);

  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();
  const stored = await (await ed.api('mia')).get(`/packages/${id}/items/${item}`);
  await check('the library image is the sharing image', typeof stored.draft.og_image_file_id === 'number' && stored.draft.og_image_file_id > 0, stored.draft.og_image_file_id);
  await check('the private upload is the hero picture', typeof stored.draft.blocks[0].params.image === 'number', stored.draft.blocks[0].params);
});

// A member whose groups have no rule for any folder of the library sees why the picker lists
// nothing, while the library holds files; one who may read a folder and finds nothing is told
// only that.
test('the media picker says why it lists nothing to a member who may see no folder', async ({ page, tp, ed }, testInfo) => {
  const api = tp.api;
  const nina = await api.must('POST', '/users', { username: `nina-${tag(testInfo)}`, display_name: 'Nina Newcomer', email: `nina-${tag(testInfo)}@example.org`, password: 'editor screens password 1', role: 'user' }, 201);
  const writers = await api.must('POST', '/groups', { name: `Writers ${tag(testInfo)}`, description: '' }, 201);
  await api.must('POST', `/groups/${writers.id}/members`, { user_id: nina.id });
  await api.must('PUT', `/permissions/groups/${writers.id}`, { areas: { [`site:${ed.root.id}`]: ['read', 'edit', 'create'] } });
  const before = { owners: [{ user_id: ed.users.olivia.id }], members: [{ user_id: ed.users.mia.id }] };
  await api.must('PUT', `/workspaces/${ed.ws.id}/team`, { owners: before.owners, members: [...before.members, { user_id: nina.id }] });
  try {
    const library = await (await ed.api('mia')).get('/files?folder=0');
    await check('the library holds files', library.files.length > 0, library.files.length);
    const cases = [
      // who, search, the reason shown
      [`nina-${tag(testInfo)}`, '', true],
      ['mia', 'no-such-file', false],
    ];
    for (const [who, search, reason] of cases) {
      const { id, items } = await ed.pkg(who, `Media for ${who}`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
      await ed.signIn(page, who);
      await openEditor(page, tp, id, items[0].id);
      const sharing = page.locator('.field', { has: page.getByText('Sharing image', { exact: true }) });
      await sharing.getByRole('button', { name: 'Choose…' }).click();
      const picker = page.getByRole('dialog', { name: 'Choose a file' });
      if (search) {
        await picker.getByRole('searchbox').fill(search);
        await picker.getByRole('button', { name: 'Search', exact: true }).click();
      }
      await expect(picker.getByText(reason ? 'You may not see any folder of the library; ask an administrator.' : 'No files found.')).toBeVisible();
      await expect(picker.getByText(reason ? 'No files found.' : 'You may not see any folder of the library')).toHaveCount(0);
      if (reason) await expectAccessible(page);
    }
  } finally {
    await api.must('PUT', `/workspaces/${ed.ws.id}/team`, before);
  }
});

test('the merge dialog shows rich text formatted, not as markup', async ({ page, tp, ed, shotsInPlace }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Merge rich (${tag(testInfo)})`, [{ kind: 'item', op: 'update', id: ed.articleIds[1], collection: 1 }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, item);
  await (await ed.api('olivia')).must('PUT', `/packages/${id}/items/${item}`, { data: { data: { body: '<p>Taken <strong>bold</strong> words</p><ul><li>one</li></ul>' } } });
  await page.getByLabel('Title', { exact: true }).fill(`Title by Mia (${tag(testInfo)})`);
  await page.getByRole('button', { name: 'Save' }).click();
  const merge = page.getByRole('dialog', { name: 'Saved by someone else in the meantime' });
  await expect(merge.locator('[data-merge="taken"] .chg-rich-body strong')).toHaveText('bold');
  await expect(merge.locator('[data-merge="taken"] .chg-rich-body li')).toHaveText('one');
  await check('no markup shown as text', !(await merge.innerText()).includes('<'), await merge.innerText());
  await expectAccessible(page);
  await shotsInPlace(page, 'editor-merge-rich');
});

// Both changed the body: each side is drawn formatted with the words only it has highlighted, and
// keeping one's own names the sentence of the other person that it drops.
test('the merge dialog marks both sides of a rich text and names what a choice drops', async ({ page, tp, ed, shotsInPlace }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Merge both (${tag(testInfo)})`, [{ kind: 'item', op: 'update', id: ed.articleIds[1], collection: 1 }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, item);
  const body = page.getByRole('textbox', { name: 'Body' });
  await body.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Mia adds this.');
  await (await ed.api('olivia')).must('PUT', `/packages/${id}/items/${item}`, { data: { data: { body: '<p>text and an appended sentence.</p>' } } });
  await page.getByRole('button', { name: 'Save' }).click();
  const merge = page.getByRole('dialog', { name: 'Saved by someone else in the meantime' });
  const both = merge.locator('.ed-merge-choice');
  await expect(both.locator('label').first().locator('mark')).toHaveText(['Mia adds this.']);
  await expect(both.locator('label').last().locator('mark')).toHaveText(['and an appended sentence.']);
  await expect(both.locator('.chg-drops')).toHaveText([
    'This choice drops what only “By Olivia Owner” has: “and an appended sentence.”',
    'This choice drops what only “Yours” has: “Mia adds this.”',
  ]);
  await expect(both.getByRole('radio', { name: /^Yours/ })).toHaveAccessibleDescription('This choice drops what only “By Olivia Owner” has: “and an appended sentence.”');
  await check('no markup shown as text', !(await merge.innerText()).includes('<'), await merge.innerText());
  await expectAccessible(page);
  await shotsInPlace(page, 'editor-merge-both');
});
