// The preview panel of the package page: it steps through the items, each rendered by the real
// server through the fake CMS into a sandboxed frame that runs the visual-editor script; the
// render's note appears as a sentence, an item without a page of its own gets a page choice, a
// template failure (422) is marked as the site's error page, the live state goes beside the draft
// and the widths change the frame.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

test('the package page previews its items with their notes', async ({ tp, pv, page, screenshots }) => {
  const child = pv.pages.find((p) => p.title === 'Page 1');
  const other = pv.pages.find((p) => p.title === 'Page 2');
  const { id, items } = await pv.pkg('Preview panel', [
    { kind: 'page', op: 'update', id: child.id },
    { kind: 'page', op: 'create', parent_id: pv.root.id },
    { kind: 'page', op: 'delete', id: other.id },
    { kind: 'item', op: 'update', collection: 1, id: pv.items[0].id },
    { kind: 'global', op: 'update', id: pv.globalId },
  ]);
  await tp.signIn(page);
  await page.goto(`${tp.url}/#/packages/${id}`);
  // The preview is opened on demand (and stays open for this browser).
  await page.locator('details[data-section="preview"] > summary').click();
  const panel = page.locator('#package-preview');
  const frame = panel.locator('iframe').first();
  await expect(frame).toHaveAttribute('src', /^\/preview\/[A-Za-z0-9_-]{22}/);
  await check('the frame runs scripts only and sends no referrer', (await frame.getAttribute('sandbox')) === 'allow-scripts' && (await frame.getAttribute('referrerpolicy')) === 'no-referrer');
  // The document ran the visual-editor script, said it was ready and got its configuration: the
  // overlay's buttons carry the translated labels (without one they show the label's key).
  await expect(page.frameLocator('#package-preview iframe').locator('[aria-label="Remove link"]')).toHaveCount(1);

  // Each item's note as a sentence (the update of an existing page has none).
  const notes = [
    [0, null],
    [1, /^The page does not exist yet, so it is shown in place of its parent page/],
    [2, 'This object will be deleted; the preview shows its current state in the CMS.'],
    [3, 'Choose a page to show this object on: it has no page of its own.'],
  ];
  const select = panel.getByLabel(/^Item \d of 5$/);
  for (const [index, note] of notes) {
    await select.selectOption(String(index));
    if (note) await expect(panel.getByText(note)).toBeVisible();
    else await expect(panel.locator('[data-note]')).toHaveCount(0);
  }
  // The collection item has no detail page: nothing is rendered until a page of the workspace is chosen.
  await expect(panel.getByText('Nothing was rendered.')).toBeVisible();
  await panel.getByLabel('Page to show it on').selectOption(String(child.id));
  await expect(frame).toHaveAttribute('src', /^\/preview\//);
  await expect(panel.locator('[data-note]')).toHaveCount(0);

  // The CMS names no page that uses the global block: a chosen page without it shows it alone.
  await panel.getByRole('button', { name: 'Next item' }).click();
  await expect(panel.getByText('Choose a page to show this object on: it has no page of its own.')).toBeVisible();
  await panel.getByLabel('Page to show it on').selectOption(String(pv.pageId('Page 3')));
  await expect(panel.getByText('The chosen page does not use this global block, so its blocks are shown alone on that page.')).toBeVisible();
  await expect(panel.getByRole('button', { name: 'Next item' })).toBeDisabled();
  await expect(panel.getByText('This is the last item.')).toBeVisible();

  // Back to the first item: the site's template fails once (422), then renders again.
  await select.selectOption('0');
  await expect(frame).toHaveAttribute('data-status', '200');
  await pv.cms.api('POST', '/_fake/faults', { method: 'POST', path: `/api/v1/pages/${child.id}/preview`, times: 1, status: 422, body: '<!doctype html><title>Template error</title><p>Template error in hero.html</p>' });
  await panel.getByRole('button', { name: 'Render again' }).click();
  await expect(panel.getByText('The site’s template failed')).toBeVisible();
  await expect(panel.getByText('Error page of the site template')).toBeVisible();
  await expect(frame).toHaveAttribute('data-status', '422');
  await expect(page.frameLocator('#package-preview iframe').getByText('Template error in hero.html')).toBeVisible();
  await panel.getByRole('button', { name: 'Render again' }).click();
  await expect(frame).toHaveAttribute('data-status', '200');
  await expect(panel.getByText('The site’s template failed')).toHaveCount(0);

  // Draft and live side by side; a new page has no live state and says why.
  await panel.getByRole('button', { name: 'Draft and live side by side' }).click();
  await expect(panel.locator('iframe')).toHaveCount(2);
  await expect(panel.locator('figcaption').filter({ hasText: 'Live' })).toBeVisible();
  await select.selectOption('1');
  await expect(panel.getByRole('button', { name: 'Draft and live side by side' })).toBeDisabled();
  await expect(panel.getByText('This object does not exist live yet.')).toBeVisible();

  // Widths.
  await select.selectOption('0');
  await panel.getByRole('button', { name: 'Phone' }).click();
  await expect(frame).toHaveAttribute('style', /width: 390px/);
  await panel.getByRole('button', { name: 'Tablet' }).click();
  await expect(frame).toHaveAttribute('style', /width: 768px/);

  await expectAccessible(page);
  await screenshots(page, 'preview-package', '#package-preview iframe');
});
