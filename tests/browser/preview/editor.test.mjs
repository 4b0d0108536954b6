// The preview in the item editor: the frame runs the visual editor in mode "edit" for the owner.
// Typing into a parameter in the frame changes the form and enables saving; Ctrl+Z in the frame
// undoes in the form; a drag into another list reorders the form. Messages that a script of the
// rendered page posts are checked like the form's own input: a table of refused ones changes
// nothing, and a message from another window is ignored. A reviewer's frame only picks.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const panel = '[data-panel="preview"]';

test('the visual editor in the item editor', { tag: '@desktop' }, async ({ tp, pv, page, browser, screenshots }) => {
  const { id, items } = await pv.pkg('Visual editing', [{ kind: 'page', op: 'update', id: pv.pageId('Page 1') }], 'olivia');
  const item = items[0].id;
  await pv.signIn(page, 'olivia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  const doc = page.frameLocator(`${panel} iframe`);
  await expect(doc.locator('tc-visual-editor[data-mode="edit"]')).toHaveCount(1);
  const save = page.getByRole('button', { name: 'Save', exact: true });
  await expect(save).toBeDisabled();
  await expectAccessible(page);
  await screenshots(page, 'preview-editor', `${panel} iframe`);
  await expect(doc.locator('tc-visual-editor[data-mode="edit"]')).toHaveCount(1);

  // --- a table of messages from a script of the rendered page: none changes the form ------------
  const post = (msg) => page.frames().find((f) => f.url().includes('/preview/')).evaluate((m) => parent.postMessage({ v: 2, ...m }, '*'), msg);
  const refused = [
    ['a read-only parameter', { type: 'tc-input', block: 'b1', param: 'note', value: 'changed' }],
    ['another object’s block', { type: 'tc-input', block: 'b7', param: 'text', value: 'changed' }],
    ['a global reference', { type: 'tc-input', block: 'g1', param: 'text', value: 'changed' }],
    ['100,001 characters', { type: 'tc-input', block: 'b1', param: 'title', value: 'x'.repeat(100001) }],
    ['a list refusing the type', { type: 'tc-move', id: 'b1', target: { parent: 'b2', slot: 'right' } }],
    ['a full list', { type: 'tc-move', id: 'b6', target: { parent: 'b2', slot: 'left' } }],
    ['a version other than 2', { type: 'tc-input', block: 'b1', param: 'title', value: 'changed', v: 1 }],
  ];
  for (const [, msg] of refused) await post(msg);
  // From another window (the editor's own page): ignored although the message itself is valid.
  await page.evaluate(() => window.postMessage({ v: 2, type: 'tc-input', block: 'b1', param: 'title', value: 'From elsewhere' }, '*'));
  // The messages arrive in order: once a valid one took effect, the others were handled.
  await post({ type: 'tc-input', block: 'b6', param: 'title', value: 'Scripted' });
  await expect(save).toBeEnabled();
  const block = (id) => page.locator(`[data-block="${id}"]`);
  const open = (id) => block(id).locator('.ed-block-title').first().click();
  await open('b6');
  await expect(block('b6').getByLabel('Title', { exact: true })).toHaveValue('Scripted');
  await open('b1');
  await expect(block('b1').getByLabel('Headline', { exact: true })).toHaveValue('Hello world');
  await expect(block('b1').getByLabel('Note', { exact: true })).toHaveValue('Locked text');
  await open('b2');
  await check('the refused messages moved no block into the columns', (await block('b2').locator('[data-block]').count()) === 1, refused.map(([what]) => what));
  await page.keyboard.press('Control+Z');
  await expect(save).toBeDisabled();

  // --- typing into a parameter in the frame changes the form and enables saving -------------------
  // A tall window keeps the whole marker page in the frame's view (a drag near its edge scrolls);
  // the phone width shows the frame unscaled, where the test's pointer arithmetic holds.
  await page.setViewportSize({ width: 1280, height: 1500 });
  await page.locator(panel).getByRole('button', { name: 'Phone', exact: true }).click();
  await expect(doc.locator('tc-visual-editor[data-mode="edit"]')).toHaveCount(1);
  await doc.locator('h1[data-tc-field="page.blocks/0/title"]').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' again');
  await expect(block('b1').getByLabel('Headline', { exact: true })).toHaveValue('Hello world again');
  await expect(save).toBeEnabled();
  // Ctrl+Z in the frame undoes in the form.
  await page.keyboard.press('Control+Z');
  await expect(block('b1').getByLabel('Headline', { exact: true })).toHaveValue('Hello world');
  await expect(save).toBeDisabled();

  // --- a drag into another list reorders the form ---------------------------------------------------
  await doc.locator('#twins small').click({ position: { x: 5, y: 5 } });
  const handle = doc.getByRole('button', { name: 'Move', exact: true });
  const target = doc.getByRole('button', { name: 'No blocks yet – add one' });
  const from = await handle.boundingBox();
  const to = await target.boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width / 2, to.y + 10, { steps: 12 });
  await page.mouse.move(to.x + to.width / 2, to.y + 20, { steps: 4 });
  await page.mouse.up();
  await expect(save).toBeEnabled();
  if (!(await block('b2').locator('[data-block="b3"]').isVisible())) await open('b2');
  await expect(block('b2').locator('[data-block="b5"]')).toHaveCount(1);
  await expect(save).toBeEnabled();

  // --- a reviewer's frame only picks --------------------------------------------------------------
  const other = await browser.newContext({ viewport: page.viewportSize() });
  const rex = await other.newPage();
  await pv.signIn(rex, 'rex');
  await rex.goto(page.url());
  await expect(rex.frameLocator(`${panel} iframe`).locator('tc-visual-editor[data-mode="pick"]')).toHaveCount(1);
  await other.close();
});

test('a new page is previewed and saved in the layout chosen in the editor', { tag: '@desktop' }, async ({ tp, pv, page }) => {
  const { id, items } = await pv.pkg('New page layout', [{ kind: 'page', op: 'create', parent_id: pv.root.id }], 'olivia');
  await pv.signIn(page, 'olivia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${items[0].id}`);
  const note = page.locator(`${panel} [data-note]`);
  await expect(note).toHaveAttribute('data-note', 'preview.newPage');
  await page.getByLabel('Page layout', { exact: true }).selectOption({ label: 'Standard' });
  await expect(note).toHaveAttribute('data-note', 'preview.newPageLayout');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Save', exact: true })).toBeDisabled();
  // The button is disabled from the click on, while the save is still on its way.
  const stored = async () => (await tp.api.must('GET', `/packages/${id}/items/${items[0].id}`)).layout_id;
  await expect.poll(stored, { message: 'the save stored the chosen layout' }).toBe(1);
});

test('the frame at desktop width: its toolbar off the text, clicks hit through the scale, a nested block opened, Ctrl+S saves', { tag: '@desktop' }, async ({ tp, pv, page, screenshots }) => {
  const { id, items } = await pv.pkg('Frame keys', [{ kind: 'page', op: 'update', id: pv.pageId('Page 1') }], 'olivia');
  const item = items[0].id;
  await pv.signIn(page, 'olivia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  const doc = page.frameLocator(`${panel} iframe`);
  await expect(doc.locator('tc-visual-editor[data-mode="edit"]')).toHaveCount(1);
  const frame = page.frames().find((f) => f.url().includes('/preview/'));
  const block = (id) => page.locator(`[data-block="${id}"]`);

  // "Desktop" lays the document out at the desktop width and shows it scaled to the panel.
  const width = await frame.evaluate(() => document.documentElement.clientWidth);
  await check('the desktop document is at least 1,200 CSS px wide', width >= 1200, width);
  await expect(page.locator(`${panel} .preview-scale`)).toContainText('1,280 px wide');

  // The selected block's toolbar lies off its text (the block starts at the top of the frame).
  await block('b1').locator('.ed-block-title').first().click();
  await expect(doc.locator('tc-visual-editor')).toHaveCount(1);
  await frame.waitForFunction(() => !!document.querySelector('tc-visual-editor').shadowRoot.querySelector('.bar.on'));
  const boxes = await frame.evaluate(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { l: r.left, t: r.top, r: r.right, b: r.bottom };
    };
    const texts = [...document.querySelectorAll('#hero [data-tc-field]')].map((e) => {
      const r = document.createRange();
      r.selectNodeContents(e);
      return box(r);
    });
    return { bar: box(document.querySelector('tc-visual-editor').shadowRoot.querySelector('.bar.on')), texts };
  });
  const meets = (a, b) => a.l < b.r && a.r > b.l && a.t < b.b && a.b > b.t;
  await check('the toolbar covers no text of the selected block', !boxes.texts.some((t) => meets(boxes.bar, t)), boxes);

  // Pointer positions hold in the scaled frame: a click where a block is drawn selects that block
  // (the point is computed here, so the browser's own mapping through the scale decides the hit).
  const scale = Number(await page.locator(`${panel} .preview-scale`).getAttribute('data-scale'));
  await check('the desktop frame is shown scaled down', scale > 0 && scale < 1, scale);
  const shown = await page.locator(`${panel} iframe`).boundingBox();
  const at = await frame.evaluate(() => {
    const r = document.querySelector('#single').getBoundingClientRect();
    return { x: r.left + 8, y: r.top + 6 };
  });
  await page.mouse.click(shown.x + at.x * scale, shown.y + at.y * scale);
  await expect(block('b6')).toHaveClass(/is-selected/);
  await expect(block('b1')).not.toHaveClass(/is-selected/);

  // The frame's settings button for a block inside a slot opens it with its parent in the form.
  await frame.evaluate(() => parent.postMessage({ v: 2, type: 'tc-settings', id: 'b3' }, '*'));
  await expect(block('b3').getByLabel('Text', { exact: true })).toBeInViewport();
  await expect(block('b2').locator('.ed-block-title').first()).toHaveAttribute('aria-expanded', 'true');

  // Ctrl+S typed inside the frame saves the draft (at the phone width, unscaled: the test tool's
  // pointer check does not follow a scaled frame; the browser's own pointer mapping does).
  await page.locator(panel).getByRole('button', { name: 'Phone', exact: true }).click();
  await expect(doc.locator('tc-visual-editor[data-mode="edit"]')).toHaveCount(1);
  await doc.locator('h1[data-tc-field="page.blocks/0/title"]').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' saved');
  await expect(block('b1').getByLabel('Headline', { exact: true })).toHaveValue('Hello world saved');
  await page.keyboard.press('Control+s');
  await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();
  const stored = await tp.api.must('GET', `/packages/${id}/items/${item}`);
  await check('the save from the frame moved the revision', stored.rev === 2, stored.rev);
  await check('the frame’s edit was saved', stored.draft.blocks[0].params.title === 'Hello world saved', stored.draft.blocks[0].params);
  await page.locator(panel).getByRole('button', { name: 'Desktop', exact: true }).click();
  await expectAccessible(page);
  await screenshots(page, 'preview-editor-desktop', `${panel} iframe`);
});

// A site whose empty slot has no height of its own, followed by a block that opens with a heading:
// the marker of the empty slot takes room in the page and covers none of its text. The page the
// program serves is restyled in the frame so (the frame redraws on the change of size).
test('the marker of an empty slot takes room of its own and covers no text of the page', { tag: '@desktop' }, async ({ tp, pv, page }) => {
  const { id, items } = await pv.pkg('Slot marker room', [{ kind: 'page', op: 'update', id: pv.pageId('Page 1') }], 'olivia');
  await pv.signIn(page, 'olivia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${items[0].id}`);
  const doc = page.frameLocator(`${panel} iframe`);
  await expect(doc.locator('tc-visual-editor[data-mode="edit"]')).toHaveCount(1);
  const frame = page.frames().find((f) => f.url().includes('/preview/'));
  await frame.evaluate(() => {
    const style = document.createElement('style');
    style.textContent = '.slotbox { min-height: 0; } #cols { display: block; padding-bottom: 4px; } #glob { padding-top: 2px; } #glob h2 { margin: 0; font-size: 20px; }';
    document.head.append(style);
    document.getElementById('glob').innerHTML = '<h2 id="next-heading">Global footer</h2>';
    dispatchEvent(new Event('resize'));
  });
  const marker = doc.getByRole('button', { name: 'No blocks yet – add one' });
  await expect(marker).toBeVisible();
  await expect(doc.locator('#next-heading')).toBeVisible();
  // Boxes in the frame's own coordinates, read once the drawing has settled.
  const boxes = () =>
    frame.evaluate(() => {
      const rect = (e) => {
        const r = e.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      };
      const marker = document.querySelector('tc-visual-editor').shadowRoot.querySelector('button.empty');
      return { marker: rect(marker), heading: rect(document.getElementById('next-heading')), cols: rect(document.getElementById('cols')), inner: rect(document.getElementById('inner')) };
    });
  let [last, b] = [null, await boxes()];
  for (let i = 0; i < 20 && JSON.stringify(b) !== JSON.stringify(last); i++) {
    await page.waitForTimeout(100);
    [last, b] = [b, await boxes()];
  }
  const overlaps = (x, y) => x.top < y.bottom && y.top < x.bottom && x.left < y.right && y.left < x.right;
  await check('the marker covers not the next block’s heading', !overlaps(b.marker, b.heading), b);
  await check('the marker covers not the text before it', !overlaps(b.marker, b.inner), b);
  await check('the marker lies inside its own block', b.marker.top >= b.cols.top && b.marker.bottom <= b.cols.bottom, b);
  // The room is the empty slot's alone: no other list of the page gets one.
  await expect(doc.locator('tc-list-room')).toHaveCount(1);
});
