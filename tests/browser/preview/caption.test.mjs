// The preview names the page it shows as the draft has it: the editor's preview and the public
// link page give the draft's title (the editor also the path its new slug gives the page); the
// live state beside it keeps the CMS's.
import { expect, expectAccessible, test } from './fixtures.mjs';

test('the preview names the page by its draft’s title and path', async ({ tp, pv, page, screenshots }) => {
  const { id, items } = await pv.pkg('Renamed page', [{ kind: 'page', op: 'update', id: pv.pageId('Page 2') }]);
  await tp.api.must('PUT', `/packages/${id}/items/${items[0].id}`, { data: { title: 'About the Harbour Times', slug: 'harbour-times' } });

  await tp.signIn(page);
  await page.goto(`${tp.url}/#/packages/${id}/items/${items[0].id}`);
  const docs = page.locator('.ed-panels .preview-doc');
  await expect(docs.first().locator('.preview-target')).toHaveText('About the Harbour Times · /harbour-times');
  await page.locator('.ed-panels').getByRole('button', { name: 'Draft and live side by side' }).click();
  await expect(docs.filter({ hasText: 'Live' }).locator('.preview-target')).toHaveText('Page 2 · /page-2');
  await expect(docs.filter({ hasText: 'Draft' }).locator('.preview-target')).toHaveText('About the Harbour Times · /harbour-times');
  await expectAccessible(page, { include: '.ed-panels' });
  await screenshots(page, 'preview-caption-draft', '.ed-panels .preview-target');

  // The public link page: the draft's title, no path.
  const link = await tp.api.must('POST', `/packages/${id}/links`, { label: 'Caption', days: 3, allow_comments: false }, 201);
  await page.goto(tp.url + link.url);
  await expect(page.locator('.preview-doc .preview-target')).toHaveText('About the Harbour Times');
});
