// Rich text typed at machine speed: every key lands where the caret is, in a filled, an emptied
// and a never-filled field, with Enter between paragraphs; the box shows what is stored. Undo and
// redo still replace the box. Pasted lines become paragraphs as typed ones do. The toolbar draws
// without emoji fonts; an override's label reads the global block's text, not its markup.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const tag = (testInfo) => testInfo.project.name;
const block = (page, id) => page.locator(`li.ed-block[data-block="${id}"]`);
const title = (page, id) => block(page, id).locator('.ed-block-head .ed-block-title').first();

async function openEditor(page, tp, pkgId, itemId) {
  await page.goto(`${tp.url}/#/packages/${pkgId}/items/${itemId}`);
  await expect(page.getByRole('heading', { name: 'Content' })).toBeVisible();
}

// Saves and waits for the answer: while the request is under way Save is disabled too, but the
// draft still counts as unsaved (leaving would ask first).
async function save(page) {
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Nothing has changed since the last save.')).toBeVisible();
}

const first = 'Boats leave every hour from pier 2. The quay closes at ten, and the last ferry waits for no one.';
const second = 'Tickets are sold on board; children under 6 travel free.';
const third = 'Bikes go on the lower deck.';

for (const delay of [0, 10]) {
  test(`rich text typed with ${delay} ms between keys is shown and saved as typed`, async ({ page, tp, ed }, testInfo) => {
    const { id, items } = await ed.pkg('mia', `Typing at ${delay} ms (${tag(testInfo)})`, [
      { kind: 'page', op: 'update', id: ed.root.id },
      { kind: 'page', op: 'update', id: ed.pageId('Page 3') },
    ]);
    const [home, withGlobal] = items.map((i) => i.id);
    const mia = await ed.api('mia');
    await ed.signIn(page, 'mia');
    await openEditor(page, tp, id, home);
    await title(page, 'f1').click();
    const story = block(page, 'f1').getByRole('textbox', { name: 'Story' });
    const typed = async (box, text, markup, stored) => {
      await page.keyboard.type(text, { delay });
      await expect(box).toHaveJSProperty('innerHTML', markup);
      await save(page);
      await check('what is saved is what is shown', (await stored()) === markup, await stored());
    };
    const storedStory = async () => (await mia.get(`/packages/${id}/items/${home}`)).draft.blocks[1].params.story;

    // A filled field: new paragraphs after its text.
    await story.click();
    await page.keyboard.press('Control+End');
    const filled = `<p>Body <em>kept</em> as it is</p><p>${first}</p><p>${second}</p>`;
    await typed(story, `\n${first}\n${second}`, filled, storedStory);

    // The same field emptied and typed anew keeps its first letter; undo and redo replace the box.
    await story.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    const anew = `<p>${third}</p><p>${first}</p>`;
    await page.keyboard.type(`${third}\n${first}`, { delay });
    await expect(story).toHaveJSProperty('innerHTML', anew);
    await page.getByRole('button', { name: 'Undo', exact: true }).click();
    await expect(story).toHaveJSProperty('innerHTML', filled);
    await page.getByRole('button', { name: 'Redo', exact: true }).click();
    await expect(story).toHaveJSProperty('innerHTML', anew);
    await save(page);
    await check('the emptied field is saved as typed anew', (await storedStory()) === anew, await storedStory());

    // A field that never held anything: the override of the global block's rich text.
    await openEditor(page, tp, id, withGlobal);
    await page.getByRole('button', { name: 'Global block: Footer', exact: true }).click();
    const override = page.getByRole('textbox', { name: 'Story (global: Quay 1)' });
    await override.click();
    await typed(override, `${second}\n${third}`, `<p>${second}</p><p>${third}</p>`, async () => (await mia.get(`/packages/${id}/items/${withGlobal}`)).draft.blocks[0].overrides?.b2?.story);
  });
}

test('pasted lines become paragraphs, the toolbar draws without emoji fonts, an override label shows text', { tag: '@phone' }, async ({ page, tp, ed, screenshots }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Toolbar (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 3') }]);
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, items[0].id);
  await page.getByRole('button', { name: 'Global block: Footer', exact: true }).click();
  const override = page.getByRole('textbox', { name: 'Story (global: Quay 1)' });
  await expect(override).toBeVisible();
  const labels = await page.locator('.ed-global label, .ed-global [aria-label]').evaluateAll((els) => els.map((e) => e.textContent + ' ' + (e.getAttribute('aria-label') ?? '')));
  await check('no markup in the override labels', !labels.some((l) => /<\/?[a-z]/i.test(l)), labels);

  // Pasted lines become paragraphs, as typed ones do.
  await override.click();
  await override.evaluate((el) => {
    const data = new DataTransfer();
    data.setData('text/plain', 'Pasted first line\nPasted second line');
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  const pasted = '<p>Pasted first line</p><p>Pasted second line</p>';
  await expect(override).toHaveJSProperty('innerHTML', pasted);
  await save(page);
  const mia = await ed.api('mia');
  const stored = async () => (await mia.get(`/packages/${id}/items/${items[0].id}`)).draft.blocks[0].overrides?.b2?.story;
  await check('the pasted lines are saved as shown', (await stored()) === pasted, await stored());

  const bar = page.getByRole('toolbar', { name: 'Formatting of Story (global: Quay 1)' });
  const faces = await bar.getByRole('button').evaluateAll((els) => els.map((b) => ({ name: b.getAttribute('aria-label') ?? b.textContent, text: b.textContent.trim(), icon: !!b.querySelector('svg') })));
  // Letters and digits draw in any font; anything else is an icon of the bundle.
  const odd = faces.filter((f) => !(f.icon ? f.text === '' : /^[A-Za-z0-9 ]+$/.test(f.text)));
  await check('every button is letters or an icon', odd.length === 0, odd);
  await check('every button has a name', faces.every((f) => f.name), faces);
  await expectAccessible(page);
  // The editor with the override's toolbar at both widths; a reload closes the block.
  await screenshots(page, 'editor-richtext', '.ed-rich-bar', async (p) => {
    const head = p.getByRole('button', { name: 'Global block: Footer', exact: true });
    await expect(head).toBeVisible();
    if ((await head.getAttribute('aria-expanded')) !== 'true') await head.click();
  });
});
