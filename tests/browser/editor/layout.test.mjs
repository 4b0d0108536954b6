// The form's layout under the hand: a block opens and closes from anywhere on its header row (its
// summary line included) and from the keyboard; on a phone the document bar leaves a nested rich
// text's toolbar in view while the field is edited, and Save stays at hand.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const block = (page, id) => page.locator(`li.ed-block[data-block="${id}"]`);
const title = (page, id) => block(page, id).locator('.ed-block-head .ed-block-title').first();

async function openEditor(page, tp, ed, name, pageTitle) {
  const { id, items } = await ed.pkg('mia', name, [{ kind: 'page', op: 'update', id: pageTitle ? ed.pageId(pageTitle) : ed.root.id }]);
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${items[0].id}`);
  await expect(page.getByRole('heading', { name: 'Content' })).toBeVisible();
}

test('a block opens and closes from its whole header row and from the keyboard', async ({ page, tp, ed }, testInfo) => {
  await openEditor(page, tp, ed, `Header row (${testInfo.project.name})`, 'Page 1');
  const text = block(page, 't1');
  const head = text.locator('.ed-block-head');
  await expect(title(page, 't1')).toHaveAttribute('aria-expanded', 'false');
  const steps = [
    { how: 'a click on the summary line opens it', act: () => text.locator('.ed-block-line').click(), open: 'true' },
    { how: 'a click on the free space of the row closes it', act: async () => head.click({ position: { x: (await head.boundingBox()).width / 2, y: 8 } }), open: 'false' },
    { how: 'Enter on the title opens it', act: async () => (await title(page, 't1').focus(), page.keyboard.press('Enter')), open: 'true' },
    { how: 'Space on the title closes it', act: () => page.keyboard.press('Space'), open: 'false' },
  ];
  for (const s of steps) {
    await test.step(s.how, async () => {
      await s.act();
      await expect(title(page, 't1')).toHaveAttribute('aria-expanded', s.open);
    });
  }
  // The row's own buttons keep their own action.
  await text.getByRole('button', { name: 'Duplicate Text' }).click();
  await expect(title(page, 't1')).toHaveAttribute('aria-expanded', 'false');
});

test('on a phone the document bar leaves a nested field\'s toolbar in view', async ({ page, tp, ed, screenshots }, testInfo) => {
  await page.setViewportSize({ width: 360, height: 780 });
  await openEditor(page, tp, ed, `Phone bar (${testInfo.project.name})`);
  await title(page, 'f1').click();
  const story = block(page, 'f1').getByRole('textbox', { name: 'Story' });
  const toolbar = block(page, 'f1').getByRole('toolbar', { name: 'Formatting of Story' });
  const bar = page.locator('.ed-bar');
  // The field scrolled to just below the bar, its toolbar under it, as when a person scrolls to it.
  await story.scrollIntoViewIfNeeded();
  const covered = await story.evaluate((el) => {
    const below = document.querySelector('.ed-bar').getBoundingClientRect().bottom;
    document.scrollingElement.scrollBy(0, el.getBoundingClientRect().top - below - 4);
    const tools = el.closest('.ed-rich').querySelector('[role="toolbar"]').getBoundingClientRect();
    return tools.top < document.querySelector('.ed-bar').getBoundingClientRect().bottom;
  });
  await check('before the click the bar covers the toolbar', covered);

  await story.click();
  await page.keyboard.type(' more');
  await expect
    .poll(async () => {
      const [b, tb] = [await bar.boundingBox(), await toolbar.boundingBox()];
      return tb.y >= b.y + b.height - 1 && tb.y + tb.height <= 780;
    })
    .toBe(true);
  await expect(bar.getByRole('button', { name: 'Save', exact: true })).toBeInViewport();
  await expect(bar).toContainText('Unsaved changes');
  await expectAccessible(page);
  await screenshots(page, 'editor-phone-nested', '.ed-bar', async (p) => {
    if ((await title(p, 'f1').getAttribute('aria-expanded')) !== 'true') await title(p, 'f1').click();
    await block(p, 'f1').getByRole('textbox', { name: 'Story' }).click();
  });
});
