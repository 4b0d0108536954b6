// The public page behind a preview link in the window of a phone (and of a desktop), for a package
// whose page has a long title: nothing scrolls sideways, the preview is drawn to the window's
// width, the items are named in an outsider's words, and every control of the comment form is on
// the screen and works there.
import { check, expect, expectAccessible, test, watch } from './fixtures.mjs';

test('the public preview page fits the window', { tag: '@phone' }, async ({ tp, pv, browser, problems, screenshots }, testInfo) => {
  const page1 = pv.pages.find((p) => p.title === 'Page 1');
  const { id, items } = await pv.pkg(`Window-wide link (${testInfo.project.name})`, [
    { kind: 'page', op: 'update', id: page1.id },
    { kind: 'item', op: 'update', collection: 1, id: pv.items[1].id },
  ]);
  // A page whose title is longer than a phone is wide: its item's label must wrap.
  const long = 'Opening hours and holiday closures of the harbour office';
  const draft = await tp.api.must('GET', `/packages/${id}/items/${items[0].id}`);
  await tp.api.must('PUT', `/packages/${id}/items/${items[0].id}`, { data: { ...draft.draft, title: long }, rev: draft.rev });
  const link = await tp.api.must('POST', `/packages/${id}/links`, { label: 'On the road', allow_comments: true }, 201);
  const outside = await browser.newContext({ viewport: testInfo.project.use.viewport, locale: 'en-GB' });
  await watch(outside, problems);
  const pub = await outside.newPage();
  await pub.goto(tp.url + link.url);
  const frame = pub.locator('.preview-viewport iframe');
  await expect(pub.frameLocator('.preview-viewport iframe').getByText('Hello world')).toBeVisible();

  const width = await pub.evaluate(() => ({ page: document.documentElement.scrollWidth, window: innerWidth }));
  await check('nothing scrolls sideways', width.page <= width.window, width);
  // Inside the window from edge to edge (a control scrolled into view first).
  const inside = async (what, locator) => {
    await locator.scrollIntoViewIfNeeded();
    const box = await locator.boundingBox();
    await check(`${what} is inside the window`, !!box && box.x >= 0 && box.x + box.width <= width.window, { box, window: width.window });
  };
  await inside('the preview', frame);
  await inside('the item with the long title', pub.getByRole('button', { name: new RegExp(long) }));
  // The items are named in an outsider's words, not the package page's internal labels.
  await expect(pub.getByRole('button', { name: `${long} · Page · changed` })).toBeVisible();
  await expect(pub.getByRole('button', { name: /· Entry · changed$/ })).toBeVisible();
  const form = pub.locator('form').filter({ has: pub.getByLabel('Your name') });
  const controls = [
    ['the name', form.getByLabel('Your name')],
    ['the comment', form.getByLabel('Comment')],
    ['“Send comment”', form.getByRole('button', { name: 'Send comment' })],
  ];
  for (const [what, control] of controls) await inside(what, control);

  // The form works where it stands: a refusal beside its field, then a comment sent.
  await form.getByRole('button', { name: 'Send comment' }).click();
  await expect(form.getByText('Please enter your name.')).toBeVisible();
  await form.getByLabel('Your name').fill('Paula Phone');
  await form.getByLabel('Comment').fill('Reads well on the phone.');
  await form.getByRole('button', { name: 'Send comment' }).click();
  await expect(form.getByText('Thank you – your comment was sent.')).toBeVisible();
  const after = await pub.evaluate(() => document.documentElement.scrollWidth <= innerWidth);
  await check('nothing scrolls sideways after sending', after);
  await expectAccessible(pub);
  await screenshots(pub, 'preview-public-long-title', '.preview-viewport iframe');
  await outside.close();
});
