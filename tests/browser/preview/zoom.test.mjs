// The size the preview draws the site's page at. It opens at the desktop width, on a phone at
// the phone's. Without a choice the page is drawn at half its size or more, the panel scrolling
// sideways where it is narrower, never the window; a page cut off beside the form says how much
// and offers the wide view, the preview's bar keeping to one row. A click in the frame selects the
// block drawn under the pointer at every zoom and in the wide view, where the form folds aside
// until it is asked back. Draft and live are stacked where two would be drawn smaller than that.
// The zoom chosen is kept for the person across a reload.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const panel = '[data-panel="preview"]';

async function openEditor(tp, pv, page, title) {
  const { id, items } = await pv.pkg(title, [{ kind: 'page', op: 'update', id: pv.pageId('Page 1') }], 'olivia');
  await pv.signIn(page, 'olivia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${items[0].id}`);
  await expect(page.frameLocator(`${panel} iframe`).locator('tc-visual-editor[data-mode="edit"]')).toHaveCount(1);
  return page.frames().find((f) => f.url().includes('/preview/'));
}

// The scale the first document is drawn at, taken from the drawn frame itself (1,280 CSS px wide
// at the desktop width), not from what the panel says of it.
const drawnScale = async (page, px = 1280) => (await page.locator(`${panel} iframe`).first().boundingBox()).width / px;

test('the preview opens at the desktop width, on a phone at the phone width, drawn at half its size or more', { tag: '@phone' }, async ({ tp, pv, page, screenshots }) => {
  await openEditor(tp, pv, page, 'Zoom default');
  const phone = page.viewportSize().width <= 600;
  const [device, px] = phone ? ['Phone', 390] : ['Desktop', 1280];
  await expect(page.locator(panel).getByRole('button', { name: device, exact: true })).toHaveAttribute('aria-pressed', 'true');
  await expect(page.locator(`${panel} iframe`)).toHaveAttribute('style', new RegExp(`width: ${px}px`));
  const scale = await drawnScale(page, px);
  await check(`the ${device} page is drawn at 50 % or more`, scale >= 0.5 - 0.005, scale);
  const sizes = await page.locator(`${panel} .preview-viewport`).evaluate((el) => ({
    scrolls: el.scrollWidth > el.clientWidth,
    panel: el.clientWidth,
    page: document.documentElement.scrollWidth,
    window: innerWidth,
  }));
  // A panel narrower than the drawn page scrolls sideways itself; the window does not.
  await check('the panel scrolls sideways where the drawn page is wider', sizes.scrolls === px * scale > sizes.panel + 1, sizes);
  await check('the page is no wider than the window', sizes.page <= sizes.window, sizes);
  if (!phone) await expect(page.locator(`${panel} .preview-scale`)).toContainText('shown at 50%');
  // The phone's page fits its screen: nothing is cut off.
  else await expect(page.locator(`${panel} .preview-cut`)).toHaveCount(0);
  // The wide view is offered where the preview stands beside the form.
  await expect(page.locator(panel).getByRole('button', { name: 'Wide view', exact: true })).toBeVisible({ visible: page.viewportSize().width > 1100 });
  await expectAccessible(page);
  await screenshots(page, 'preview-zoom', `${panel} iframe`, (p) => p.frameLocator(`${panel} iframe`).locator('tc-visual-editor').waitFor({ state: 'attached' }));
});

test('a page cut off beside the form says how much and opens the wide view in one click, the bar on one row', { tag: '@desktop' }, async ({ tp, pv, page, screenshots }) => {
  await openEditor(tp, pv, page, 'Zoom cut off');
  const cut = page.locator(`${panel} .preview-cut`);
  const toolbar = page.locator(`${panel} .preview-toolbar`);
  // One row: the bar is no taller than its tallest control.
  const oneRow = () => toolbar.evaluate((bar) => bar.getBoundingClientRect().height <= Math.max(...[...bar.children].map((c) => c.getBoundingClientRect().height)) + 1);
  for (const width of [1280, 1440]) {
    await page.setViewportSize({ width, height: 800 });
    await expect.poll(() => drawnScale(page)).toBeCloseTo(0.5, 2);
    // The share said is the share of the drawn page its room cuts off.
    const share = await page.locator(`${panel} .preview-viewport`).first().evaluate((el) => 1 - el.clientWidth / el.scrollWidth);
    await check(`${width} px: the drawn page is cut off`, share > 0.05, share);
    await expect(cut).toContainText(`${Math.round(share * 100)}% of the page’s width is cut off beside the form.`);
    await check(`${width} px: the preview's bar is one row`, await oneRow());
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await expectAccessible(page);
  await screenshots(page, 'preview-cut', `${panel} iframe`, (p) => p.frameLocator(`${panel} iframe`).locator('tc-visual-editor').waitFor({ state: 'attached' }));
  // One click: the form folds aside, the page is drawn at nearly its size and nothing is cut off.
  await cut.getByRole('button', { name: 'Open the wide view' }).click();
  await expect(page.locator('.ed-main')).toBeHidden();
  await expect.poll(() => drawnScale(page)).toBeGreaterThan(0.9);
  await expect(cut).toHaveCount(0);
  await check('the wide view\'s bar is one row', await oneRow());
  // A chosen size that no room holds is still said, without the offer.
  await page.locator(panel).getByLabel('Zoom', { exact: true }).selectOption('1');
  await expect(cut).toContainText('of the page’s width is cut off: scroll sideways to see the rest.');
  await page.locator(panel).getByLabel('Zoom', { exact: true }).selectOption('fit');
  await page.locator(panel).getByRole('button', { name: 'Show the form again', exact: true }).click();
  await expect(page.locator('.ed-main')).toBeVisible();
  await expect(cut.getByRole('button', { name: 'Open the wide view' })).toBeVisible();
});

test('a click in the frame selects the block under the pointer at every zoom and in the wide view', { tag: '@desktop' }, async ({ tp, pv, page, screenshots }) => {
  const frame = await openEditor(tp, pv, page, 'Zoom clicks');
  const block = (id) => page.locator(`[data-block="${id}"]`);
  const viewport = page.locator(`${panel} .preview-viewport`);
  // Clicks where the element is drawn: the point is computed from the drawn frame, so the
  // browser's own mapping through the scale (and the sideways scroll) decides what is hit.
  // The form opening the last block selected may still move the page: the point is taken once
  // two reads a moment apart agree.
  const clickOn = async (selector) => {
    await frame.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), selector);
    const measure = async () => {
      const at = await frame.evaluate((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { x: r.left + 8, y: r.top + 6 };
      }, selector);
      const box = await page.locator(`${panel} iframe`).boundingBox();
      const scale = box.width / 1280;
      return { scale, point: { x: box.x + at.x * scale, y: box.y + at.y * scale } };
    };
    let last = null;
    let now = await measure();
    for (let i = 0; i < 20 && JSON.stringify(now) !== JSON.stringify(last); i++) {
      await page.waitForTimeout(100);
      [last, now] = [now, await measure()];
    }
    const { scale, point } = now;
    const room = await viewport.boundingBox();
    await check(`the point lies in the panel (${selector})`, point.x > room.x && point.x < room.x + room.width && point.y > room.y && point.y < room.y + room.height, { point, room });
    await page.mouse.click(point.x, point.y);
    return scale;
  };
  const cases = [
    // zoom, element, its block, the least scale the document is drawn at
    ['fit', '#single', 'b6', 0.5],
    ['1', '#twins', 'b5', 1],
    ['0.5', '#hero', 'b1', 0.5],
    ['0.75', '#single', 'b6', 0.75],
  ];
  let before = null;
  for (const [zoom, selector, id, least] of cases) {
    await page.locator(panel).getByLabel('Zoom', { exact: true }).selectOption(zoom);
    const scale = await clickOn(selector);
    await check(`zoom ${zoom} draws at ${least} or more`, scale >= least - 0.005, scale);
    await expect(block(id)).toHaveClass(/is-selected/);
    if (before && before !== id) await expect(block(before)).not.toHaveClass(/is-selected/);
    before = id;
  }

  // The wide view: the form and the main navigation fold aside, the preview takes their room.
  await page.locator(panel).getByLabel('Zoom', { exact: true }).selectOption('fit');
  const narrow = await drawnScale(page);
  await page.locator(panel).getByRole('button', { name: 'Wide view', exact: true }).click();
  await expect(page.locator('.ed-main')).toBeHidden();
  await expect(page.locator('#sidenav')).toBeHidden();
  await expect.poll(() => drawnScale(page)).toBeGreaterThan(narrow + 0.2);
  await clickOn('#twins');
  await expect(block('b5')).toHaveClass(/is-selected/);
  await expect(block('b6')).not.toHaveClass(/is-selected/);
  await expectAccessible(page);
  // The document bar brings the form back, its heading focused.
  await page.getByRole('button', { name: 'Show the form', exact: true }).click();
  await expect(page.locator('.ed-main')).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Content' })).toBeFocused();
  // So does the frame's "open in the form".
  await page.locator(panel).getByRole('button', { name: 'Wide view', exact: true }).click();
  await expect(page.locator('.ed-main')).toBeHidden();
  await frame.evaluate(() => parent.postMessage({ v: 2, type: 'tc-settings', id: 'b6' }, '*'));
  await expect(block('b6').getByLabel('Title', { exact: true })).toBeInViewport();
  // The wide view is offered beside a form only: the pictures at phone width show the usual view.
  await screenshots(page, 'preview-wide', `${panel} iframe`, async (p) => {
    await p.frameLocator(`${panel} iframe`).locator('tc-visual-editor').waitFor({ state: 'attached' });
    const wide = p.locator(panel).getByRole('button', { name: 'Wide view', exact: true });
    if (await wide.isVisible()) await wide.click();
  });
});

test('draft and live are stacked where two would be drawn below half their size', { tag: '@desktop' }, async ({ tp, pv, page }) => {
  await openEditor(tp, pv, page, 'Zoom side by side');
  await page.locator(panel).getByRole('button', { name: 'Draft and live side by side' }).click();
  const figures = page.locator(`${panel} figure`);
  await expect(figures).toHaveCount(2);
  await expect(page.locator(`${panel} iframe`)).toHaveCount(2);
  const cases = [
    // width, px, side by side in the editor's panel at 1,280 px
    ['Desktop', 1280, false],
    ['Phone', 390, true],
  ];
  for (const [name, px, beside] of cases) {
    await page.locator(panel).getByRole('button', { name, exact: true }).click();
    await expect(page.locator(`${panel} iframe`).first()).toHaveAttribute('style', new RegExp(`width: ${px}px`));
    const [a, b] = [await figures.nth(0).boundingBox(), await figures.nth(1).boundingBox()];
    await check(`${name}: the two documents ${beside ? 'side by side' : 'stacked'}`, beside ? Math.abs(a.y - b.y) < 1 && b.x > a.x : b.y >= a.y + a.height, { a, b });
    for (const i of [0, 1]) {
      const w = (await page.locator(`${panel} iframe`).nth(i).boundingBox()).width;
      await check(`${name}: document ${i + 1} drawn at 50 % or more`, w >= px * 0.5 - 1, w);
    }
  }
});

test('the zoom chosen is kept for the person across a reload', { tag: '@desktop' }, async ({ tp, pv, page }) => {
  await openEditor(tp, pv, page, 'Zoom kept');
  const zoom = page.locator(panel).getByLabel('Zoom', { exact: true });
  await zoom.selectOption('1');
  await expect.poll(() => drawnScale(page)).toBeCloseTo(1, 2);
  await page.reload();
  await expect(zoom).toHaveValue('1');
  await expect.poll(() => drawnScale(page)).toBeCloseTo(1, 2);
  await expect(page.locator(`${panel} .preview-scale`)).toContainText('shown at 100%');
  // Another person in the same browser has a choice of his own.
  await pv.signIn(page, 'rex');
  await page.reload();
  await expect(zoom).toHaveValue('fit');
});
