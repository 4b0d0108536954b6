// The editor keeps an edit safe and reachable: a block two sections deep opens with its ancestors
// (also from a link naming it), is edited and saved; a collapsed block shows a line of its text;
// focus follows blocks added and removed; leaving with unsaved changes asks whatever the way
// out, and staying keeps the edit; Ctrl+S saves what the form holds when it is pressed; the
// document bar stays in view; typed parameters get native inputs; rich text is edited as
// formatted text and an untouched value is saved as it was; the root page's empty address part
// is not marked required; a deletion shows the live values it will delete.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const tag = (testInfo) => testInfo.project.name;
const block = (page, id) => page.locator(`li.ed-block[data-block="${id}"]`);
const title = (page, id) => block(page, id).locator(':scope > .ed-block-head .ed-block-title');

async function openEditor(page, tp, pkgId, itemId, query = '') {
  await page.goto(`${tp.url}/#/packages/${pkgId}/items/${itemId}${query}`);
  await expect(page.getByRole('heading', { name: 'Content' })).toBeVisible();
}

test('a block two levels deep is opened, edited and saved; collapsed blocks show their text', { tag: '@phone' }, async ({ page, tp, ed, screenshots }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Deep edit (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.root.id }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, item);

  // Collapsed, each block shows its type and its first text.
  await expect(block(page, 's1').locator(':scope > .ed-block-head')).toContainText('Section');
  await expect(block(page, 's1').locator(':scope > .ed-block-head .ed-block-line')).toHaveText('Outer');
  await title(page, 's1').click();
  await expect(block(page, 's2').locator(':scope > .ed-block-head .ed-block-line')).toHaveText('Inner');
  await title(page, 's2').click();
  await expect(block(page, 't9').locator(':scope > .ed-block-head .ed-block-line')).toHaveText('Deep words');
  await title(page, 't9').click();
  // The ancestors stay open while the nested block is.
  for (const b of ['s1', 's2', 't9']) await expect(title(page, b)).toHaveAttribute('aria-expanded', 'true');
  await block(page, 't9').getByLabel('Body').fill('Deeper words');
  await expectAccessible(page);
  await title(page, 't9').click();
  await expect(block(page, 't9').locator(':scope > .ed-block-head .ed-block-line')).toHaveText('Deeper words');
  await expect(title(page, 's2')).toHaveAttribute('aria-expanded', 'true');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();

  const stored = await (await ed.api('mia')).get(`/packages/${id}/items/${item}`);
  const deep = stored.draft.blocks[0].slots.content[0].slots.content[0];
  await check('the draft holds the nested edit', deep.id === 't9' && deep.params.body === 'Deeper words', deep);

  // A link naming the block opens it with its ancestors and brings it into view.
  await page.goto('about:blank');
  await openEditor(page, tp, id, item, '?block=t9');
  await expect(block(page, 't9').getByLabel('Body')).toBeInViewport();
  await expect(title(page, 's1')).toHaveAttribute('aria-expanded', 'true');
  await check('the root page’s empty address part carries no required mark', (await page.getByLabel('Address part (slug)').getAttribute('aria-required')) === null);
  await screenshots(page, 'editor-nested', '.ed-form');
});

test('focus follows the blocks: to a block added, to the neighbour of one removed, to an emptied list', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Focus (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, items[0].id);
  const top = page.locator('.ed-blocks[data-list="blocks"]');
  const focusedBlock = () => page.evaluate(() => document.activeElement?.closest('li.ed-block')?.getAttribute('data-block') ?? null);

  // Added at the end of the page: focus on the new block's title.
  await top.locator(':scope > .ed-add select[data-add-type="blocks"]').selectOption({ label: 'Text' });
  await top.locator(':scope > .ed-add').getByRole('button', { name: 'Add block', exact: true }).click();
  const added = await top.locator(':scope > ol > li.ed-block').last().getAttribute('data-block');
  await expect(title(page, added)).toBeFocused();

  // Removed: the next block takes focus, the previous one where none follows.
  await block(page, 't1').getByRole('button', { name: 'Remove Text' }).click();
  await expect.poll(focusedBlock).toBe(added);
  await expect(title(page, added)).toBeFocused();
  await block(page, added).getByRole('button', { name: 'Remove Text' }).click();
  await expect(title(page, 'c1')).toBeFocused();

  // The last block of a slot removed: focus on the emptied list.
  await title(page, 'c1').click();
  const left = page.locator('.ed-blocks[aria-label="Left column"]');
  await left.locator(':scope > .ed-add select').first().selectOption({ label: 'Text' });
  await left.locator(':scope > .ed-add').getByRole('button', { name: 'Add block', exact: true }).click();
  const inner = await left.locator(':scope > ol > li.ed-block').first().getAttribute('data-block');
  await expect(title(page, inner)).toBeFocused();
  await block(page, inner).getByRole('button', { name: 'Remove Text' }).click();
  await expect(left).toBeFocused();
});

test('leaving with unsaved changes asks, and staying keeps the edit', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Leaving (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}`);
  await page.getByRole('link', { name: 'Page 1' }).click();
  await expect(page.getByRole('heading', { name: 'Content' })).toBeVisible();
  const editor = page.url();
  await page.getByLabel('Title', { exact: true }).fill('Kept through Back');

  const asked = [];
  // Under load the browser may have closed a question before the answer reaches it ("No dialog
  // is showing"); what counts is that it was asked and where the page is afterwards.
  const answer = (accept) =>
    page.once('dialog', (d) => {
      asked.push(d.message());
      (accept ? d.accept() : d.dismiss()).catch(() => {});
    });
  const ways = [
    ['Back', () => page.goBack()],
    ['a link', () => page.getByRole('navigation', { name: 'Package' }).getByRole('link').click()],
    ['signing out', async () => {
      await page.locator('.user-button').click();
      await page.getByRole('menuitem', { name: 'Sign out' }).click();
    }],
  ];
  for (const [way, go] of ways) {
    await test.step(way, async () => {
      const before = asked.length;
      answer(false);
      await go();
      await expect.poll(() => asked.length).toBe(before + 1);
      await expect(page).toHaveURL(editor);
      await expect(page.getByLabel('Title', { exact: true })).toHaveValue('Kept through Back');
      await expect(page.getByText('Unsaved changes')).toBeVisible();
    });
  }
  await check('each way out said what leaving drops', asked.every((m) => /what you have not saved is dropped: the changes in the editor/.test(m)), asked);

  // Choosing to leave leaves, asked once.
  const before = asked.length;
  answer(true);
  await page.goBack();
  await expect(page).toHaveURL(`${tp.url}/#/packages/${id}`);
  await check('leaving asked once', asked.length === before + 1, asked);
});

// The guard reads the store itself: Back taken in the same task as a keystroke, before the
// screen has drawn it, still asks.
test('a way out taken before the screen has drawn the keystroke still asks', async ({ page, tp, ed }, testInfo) => {
  const { id } = await ed.pkg('mia', `Quick leave (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}`);
  await page.getByRole('link', { name: 'Page 1' }).click();
  const title = page.getByLabel('Title', { exact: true });
  await expect(title).toBeVisible();
  const editor = page.url();
  const asked = [];
  page.once('dialog', (d) => {
    asked.push(d.message());
    d.dismiss().catch(() => {});
  });
  await title.evaluate((el) => {
    el.value = 'Typed, then Back';
    el.dispatchEvent(new Event('input', { bubbles: true }));
    history.back();
  });
  await expect.poll(() => asked.length).toBe(1);
  await expect(page).toHaveURL(editor);
  await expect(title).toHaveValue('Typed, then Back');
});

// Saving reads the store itself too: a change made in one go (a paste, an autofill) with Ctrl+S
// in the same task, before the screen has drawn it, is saved; a second Ctrl+S right after it
// sends nothing more.
test('Ctrl+S right after a change made in one go saves it, once', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Quick save (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 2') }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  const field = page.getByLabel('Title', { exact: true });
  await expect(field).toBeEditable();
  const saves = [];
  page.on('request', (req) => req.method() === 'PUT' && req.url().endsWith(`/packages/${id}/items/${item}`) && saves.push(req.url()));
  await field.evaluate((el) => {
    el.value = 'Pasted, then saved';
    el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
    for (let i = 0; i < 2; i++) el.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
  });
  await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();
  const stored = await (await ed.api('mia')).get(`/packages/${id}/items/${item}`);
  await check('the draft holds the pasted title', stored.draft.title === 'Pasted, then saved', stored.draft);
  await check('one save was sent', saves.length === 1, saves);
});

test('the document bar stays in view, typed parameters have native inputs, rich text is formatted', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Typed (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.root.id }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, item);
  await title(page, 'f1').click();
  const facts = block(page, 'f1');

  const inputs = [
    ['Day', 'date', '2026-12-16'],
    ['Starts', 'datetime-local', '2026-12-16T10:30'],
    ['Doors', 'time', '10:30'],
    ['Website', 'url', 'https://example.org/'],
    ['Contact', 'email', 'desk@example.org'],
    ['Tint', 'color', '#336699'],
    ['Seats', 'number', '3'],
  ];
  for (const [label, type, value] of inputs) {
    const input = facts.getByLabel(label, { exact: true });
    await expect(input, label).toHaveAttribute('type', type);
    await expect(input, label).toHaveValue(value);
  }

  // Rich text: formatted, no markup in sight; bold from the toolbar is saved as <strong>.
  const story = facts.getByRole('textbox', { name: 'Story' });
  await expect(story).toHaveText('Body kept as it is');
  await expect(story.locator('em, i')).toHaveText('kept');
  await check('no markup is shown', !(await facts.textContent()).includes('<p>'));
  await story.click();
  await story.evaluate((el) => {
    const text = el.querySelector('p').firstChild;
    const r = document.createRange();
    r.setStart(text, 0);
    r.setEnd(text, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await facts.getByRole('toolbar', { name: 'Formatting of Story' }).getByRole('button', { name: 'Bold', exact: true }).click();
  await expect(story.locator('strong, b')).toHaveText('Body');
  await expectAccessible(page);

  // The document bar and Save stay in view at the last block.
  await block(page, 'f1').getByRole('textbox', { name: 'Embed', exact: true }).scrollIntoViewIfNeeded();
  await page.mouse.wheel(0, 5000);
  await expect(page.locator('.ed-bar')).toBeInViewport();
  await expect(page.getByRole('button', { name: 'Save', exact: true })).toBeInViewport();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();

  const stored = await (await ed.api('mia')).get(`/packages/${id}/items/${item}`);
  const params = stored.draft.blocks[1].params;
  await check('bold is saved as <strong>, the rest cleaned', params.story === '<p><strong>Body</strong> <em>kept</em> as it is</p>', params.story);
  await check('an untouched rich-text value is saved byte for byte', params.embed === '<b>Raw</b>  <em>markup</em>', params.embed);
  await check('untouched typed values are unchanged', params.when === '2026-12-16T10:30' && params.count === 3, params);
});

test('a deletion shows the live values it will delete', async ({ page, tp, ed }, testInfo) => {
  // The article's live body is set here: other files of the worker change it in the CMS.
  const body = `Live words (${tag(testInfo)})`;
  await ed.cmsItem(ed.articleId, { body });
  const { id, items } = await ed.pkg('mia', `Deleting (${tag(testInfo)})`, [{ kind: 'item', op: 'delete', id: ed.articleId, collection: 1 }]);
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, items[0].id);
  await expect(page.getByRole('alert').filter({ hasText: 'Marked for deletion' })).toBeVisible();
  const name = page.getByLabel('Title', { exact: true });
  await expect(name).toHaveValue(/^Article \d+$/);
  await expect(name).toBeDisabled();
  await expect(page.getByRole('textbox', { name: 'Body' })).toHaveText(body);
});
