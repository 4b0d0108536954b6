// A reviewer reads what a package changes in the words of its editors: a block by its type and its
// first text, a parameter by its label, a global block by its name, an image by its file name,
// never a key or an id; on the package page, and on opening an object directly, where he finds
// the changes with the stage's Approve and Reject instead of a disabled form. The author's
// comparison with the CMS names the same changes.
import { check, expect, expectAccessible, reportBody, test } from './fixtures.mjs';

const tag = (testInfo) => testInfo.project.name;

test('a reviewer reads block, global-block and image changes by name and approves from the object', async ({ page, tp, ed, screenshots }, testInfo) => {
  // Rex may read what he reviews, the media library included.
  const readers = await tp.api.must('POST', '/groups', { name: `Readers (${tag(testInfo)})`, description: '' }, 201);
  await tp.api.must('POST', `/groups/${readers.id}/members`, { user_id: ed.users.rex.id });
  await tp.api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { [`site:${ed.root.id}`]: ['read'], globals: ['read'] } });
  await tp.api.must('PUT', `/permissions/groups/${readers.id}/files`, { folders: { 0: ['read'] } });

  const { id, items } = await ed.pkg('mia', `Words (${tag(testInfo)})`, [
    { kind: 'page', op: 'update', id: ed.pageId('Page 1') },
    { kind: 'page', op: 'update', id: ed.pageId('Page 3') },
  ]);
  const [page1, page3] = items.map((i) => i.id);
  const mia = await ed.api('mia');
  const harbour = (await mia.get(`/packages/${id}/media?q=harbour`)).files.find((f) => f.name === 'harbour.png');

  // Page 1: the hero's headline and picture changed, a text added into the columns, one removed.
  const one = await mia.get(`/packages/${id}/items/${page1}`);
  const [hero, columns] = one.draft.blocks;
  const blocks = [
    { ...hero, params: { ...hero.params, title: 'Welcome home', image: harbour.id } },
    { ...columns, slots: { ...columns.slots, right: [{ id: 'n1', type: 'text', params: { body: 'Fresh words' }, slots: {} }] } },
  ];
  await mia.must('PUT', `/packages/${id}/items/${page1}`, { data: { ...one.draft, blocks }, rev: one.rev });
  // Page 3: the global block's headline overridden.
  const three = await mia.get(`/packages/${id}/items/${page3}`);
  const ref = three.draft.blocks[0];
  await mia.must('PUT', `/packages/${id}/items/${page3}`, { data: { ...three.draft, blocks: [{ ...ref, overrides: { b1: { title: 'Local hello' } } }] }, rev: three.rev });
  await mia.must('POST', `/packages/${id}/submit`);

  const expected = [
    [page1, 'li[data-op="changed"]', 'Changed Hero “Welcome home” at the top level'],
    [page1, 'li[data-param="title"]', 'Headline: Welcome → Welcome home'],
    [page1, 'li[data-param="image"]', 'Picture: empty → harbour.png'],
    [page1, 'li[data-op="added"]', 'Added Text “Fresh words” in “Right column” of Columns'],
    [page1, 'li[data-op="removed"]', 'Removed Text “First words” at the top level'],
    [page3, 'li[data-op="changed"]', 'Changed global block “Footer” at the top level'],
    [page3, 'li[data-param="b1.title"]', 'Headline: empty → Local hello'],
  ];
  // A block's row holds its parameters' rows: its own line is checked by its start.
  const shows = (locator, row, text) => (row.includes('data-op') ? expect(locator).toHaveText(new RegExp('^' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))) : expect(locator).toHaveText(text));
  // Keys and ids of the table above that must not reach the screen.
  const keys = /\b(h1|c1|t1|n1|g1|b1|b1\.title|image|body)\b|#\d/;

  await ed.signIn(page, 'rex');
  await page.goto(`${tp.url}/#/packages/${id}`);
  for (const [item, row, text] of expected) await shows(page.locator(`#item-${item} .chg-list ${row}`).first(), row, text);
  await expect(page.locator(`#item-${page1} li[data-param="image"] img`)).toHaveAttribute('src', /^\/media\//);
  for (const item of [page1, page3]) {
    const said = await page.locator(`#item-${item} .chg-list`).innerText();
    await check(`no keys or ids in the changes of item ${item}`, !keys.test(said), said);
  }

  // Opened directly, the object shows its changes and the stage's decision, not a disabled form.
  await page.goto(`${tp.url}/#/packages/${id}/items/${page1}`);
  const review = page.locator('.ed-review');
  await expect(review.getByRole('heading', { name: 'Changes to review' })).toBeVisible();
  for (const [item, row, text] of expected) if (item === page1) await shows(review.locator(`.chg-list ${row}`).first(), row, text);
  await expect(page.locator('.ed-form')).toHaveCount(0);
  await expect(page.locator('.ed-bar')).toHaveCount(0);
  await check('no disabled control beside the changes', (await page.locator('.ed-main :disabled').count()) === 0);
  await expectAccessible(page);
  await screenshots(page, 'editor-review', '.ed-review .chg-list');

  await review.getByRole('button', { name: 'Approve', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: /^Approve stage/ });
  await dialog.getByRole('button', { name: 'Approve' }).click();
  await expect(dialog).toBeHidden();
  await expect(review.getByRole('button', { name: 'Approve', exact: true })).toHaveCount(0);
  await check('the approval reached the package', (await mia.get(`/packages/${id}`)).package.state === 'ready');
});

// A body whose words stay while its link leads elsewhere, its bold becomes italic, its heading a
// level lower and its nested item a first-level one: the reviewer reads each of them, on the
// package page and in the object, and can open the markup of both.
test('a reviewer sees a link target, formatting, a heading level and list structure that changed', async ({ page, tp, ed, screenshots }, testInfo) => {
  const readers = await tp.api.must('POST', '/groups', { name: `Article readers (${tag(testInfo)})`, description: '' }, 201);
  await tp.api.must('POST', `/groups/${readers.id}/members`, { user_id: ed.users.rex.id });
  await tp.api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { 'collection:1': ['read'] } });

  const { id, items } = await ed.pkg('mia', `Report (${tag(testInfo)})`, [{ kind: 'item', op: 'update', id: ed.articleIds[2], collection: 1 }]);
  const item = items[0].id;
  const changed = reportBody
    .replace('https://example.org/good', 'https://evil.example/phish')
    .replace('<strong>act</strong>', '<em>act</em>')
    .replace(/h2>/g, 'h3>')
    .replace('<li>First point<ul><li>nested a</li></ul></li>', '<li>First point</li><li>nested a</li>');
  const mia = await ed.api('mia');
  await mia.must('PUT', `/packages/${id}/items/${item}`, { data: { data: { body: changed } } });
  await mia.must('POST', `/packages/${id}/submit`);

  const hidden = [
    ['link', 'Link “the report”: https://example.org/good → https://evil.example/phish'],
    ['format', '“act”: bold → italic'],
    ['block', '“Plan”: Heading 2 → Heading 3'],
    ['block', '“nested a”: Bulleted list item, level 2 → Bulleted list item'],
  ];
  const reads = async (body) => {
    for (const [aspect, text] of hidden) await expect(body.locator(`.chg-hidden li[data-aspect="${aspect}"]`).filter({ hasText: text })).toHaveText(text);
    // Both formattings are drawn; list items stand apart; the markup of both opens as text.
    await expect(body.locator('.chg-old .chg-rich-body strong')).toHaveText('act');
    await expect(body.locator('.chg-new .chg-rich-body em')).toHaveText('act');
    await expect(body.locator('.chg-new .chg-rich-body h3')).toHaveText('Plan');
    await expect(body.locator('.chg-old .chg-rich-body li')).toHaveText([/^First point/, 'nested a']);
    await expect(body.locator('.chg-new .chg-rich-body li')).toHaveText(['First point', 'nested a']);
    await expect(body.locator('.chg-new .chg-rich-body a')).toHaveCount(0);
    await body.getByText('Show the markup').click();
    await expect(body.locator('.chg-markup pre').last()).toHaveText(changed);
    await expect(body.locator('.chg-markup pre').first()).toHaveText(reportBody);
  };

  await ed.signIn(page, 'rex');
  await page.goto(`${tp.url}/#/packages/${id}`);
  await reads(page.locator(`#item-${item} .chg-list li[data-field="body"]`));
  await expectAccessible(page);

  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  const body = page.locator('.ed-review .chg-list li[data-field="body"]');
  await reads(body);
  await expectAccessible(page);
  await screenshots(page, 'review-richtext', '.ed-review .chg-hidden', async (p) => p.locator('.ed-review .chg-markup summary').click());
});

// A body whose words look the same while a zero-width space went into a word, a no-break space
// took a space's place and a picture's address changed: every view of the change tells of each,
// with the words around it and both addresses; the markup names the invisible characters, and the
// outside picture is shown by its address, never fetched.
const unseenBefore = '<p>Plain closing words.</p><p>Page 6 of the report.</p><p><img src="https://example.org/a.png" alt="pic"></p>';
const unseenAfter = unseenBefore.replace('Plain', 'Pla\u200bin').replace('Page 6', 'Page\u00a06').replace('a.png', 'evil.png');
const unseen = [
  ['chars', 'Invisible or look-alike characters in “Plain closing”: Plain␣closing → Pla⟨U+200B⟩in␣closing'],
  ['chars', 'Invisible or look-alike characters in “Page 6 of”: Page␣6␣of → Page⟨U+00A0⟩6␣of'],
  ['object', 'Picture: https://example.org/a.png → https://example.org/evil.png'],
];

// The article holds the body above in the CMS and the changed one in a new package of Mia's.
async function unseenPackage(ed, title) {
  await ed.cmsItem(ed.articleIds[0], { body: unseenBefore });
  const { id, items } = await ed.pkg('mia', title, [{ kind: 'item', op: 'update', id: ed.articleIds[0], collection: 1 }]);
  const item = items[0].id;
  const mia = await ed.api('mia');
  await mia.must('PUT', `/packages/${id}/items/${item}`, { data: { data: { body: unseenAfter } } });
  return { id, item, mia };
}

// Requests to the picture's outside host.
function watchOutside(page) {
  const outside = [];
  page.on('request', (r) => new URL(r.url()).hostname === 'example.org' && outside.push(r.url()));
  return outside;
}

// The body's change as one view shows it.
async function readsUnseen(body) {
  await expect(body.locator('.chg-hidden li')).toHaveCount(unseen.length);
  for (const [aspect, text] of unseen) await expect(body.locator(`.chg-hidden li[data-aspect="${aspect}"]`).filter({ hasText: text })).toHaveText(text);
  await expect(body.getByText('only the markup changed')).toHaveCount(0);
  await expect(body.locator('.chg-new .chg-object')).toHaveText('Picture “pic”: https://example.org/evil.png');
  await expect(body.locator('img')).toHaveCount(0);
  await body.getByText('Show the markup').click();
  await expect(body.locator('.chg-markup pre').last()).toContainText('Pla⟨U+200B⟩in closing');
  await expect(body.locator('.chg-markup pre').last()).toContainText('Page⟨U+00A0⟩6');
}

test('a reviewer is told of an invisible character, a no-break space and a picture address in rich text', async ({ page, tp, ed, screenshots }, testInfo) => {
  const readers = await tp.api.must('POST', '/groups', { name: `Body readers (${tag(testInfo)})`, description: '' }, 201);
  await tp.api.must('POST', `/groups/${readers.id}/members`, { user_id: ed.users.rex.id });
  await tp.api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { 'collection:1': ['read'] } });
  const { id, item, mia } = await unseenPackage(ed, `Unseen (${tag(testInfo)})`);
  await mia.must('POST', `/packages/${id}/submit`);

  const outside = watchOutside(page);
  await ed.signIn(page, 'rex');
  await page.goto(`${tp.url}/#/packages/${id}`);
  await readsUnseen(page.locator(`#item-${item} .chg-list li[data-field="body"]`));
  await expectAccessible(page);

  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  await readsUnseen(page.locator('.ed-review .chg-list li[data-field="body"]'));
  await expectAccessible(page);
  await check('no request to the picture’s outside host', outside.length === 0, outside.join(', '));
  await screenshots(page, 'review-unseen', '.ed-review .chg-hidden', async (p) => p.locator('.ed-review .chg-markup summary').click());
});

test('the comparison with the CMS tells of an invisible character, a no-break space and a picture address', async ({ page, tp, ed, shotsInPlace }, testInfo) => {
  const { id, item } = await unseenPackage(ed, `Unseen compared (${tag(testInfo)})`);
  const outside = watchOutside(page);
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  await page.getByRole('button', { name: 'Compare with the CMS' }).click();
  await expect(page.getByRole('heading', { name: 'Compared with the CMS' })).toBeFocused();
  await readsUnseen(page.locator('.ed-diff li[data-field="body"]'));
  await expectAccessible(page);
  await check('no request to the picture’s outside host', outside.length === 0, outside.join(', '));
  await shotsInPlace(page, 'compare-unseen');
});
