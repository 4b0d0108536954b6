// Editing during review, as newsrooms set it up: the reviewers' group is also a member group of
// the workspace, and one reviewer (Dana) may also edit what she reviews. She gets the review in
// the object's view with the form one step away, saying what a save would do; the author's form
// says before a save that it sends the package back to editing and says after it that it did; the
// author's object view names the rejection and its reason; each word names its own cause (the
// word after a person's own save does not come back with another person's save or a
// rejection, and the author's package page names another person's save as it names a
// rejection); open package pages and object views of people who get no notification follow a
// resubmission within two seconds; a deletion under review offers the decision below what it
// deletes.
import { join } from 'node:path';
import { paths, sizes } from '../lib/fixtures.mjs';
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const review = (page) => page.locator('.ed-review');
const effect = (page) => page.locator('#ed-save-effect');
const title = (page) => page.locator('.ed-form input[data-key="page#title"]');

// The newsroom of one test: Dana (may edit pages, through the group "Editors") and Rex (may only
// read) form the reviewers' group "Copy desk", which is also a member group of the workspace;
// Omar is a member outside the review. Users and groups are made once per worker.
async function newsroom(tp, r, name) {
  const { users, password, root } = r.work;
  const person = async (username, display_name) =>
    (await tp.api.get('/users')).find((u) => u.username === username) ??
    tp.api.must('POST', '/users', { username, display_name, email: `${username}@example.org`, password, role: 'user' }, 201);
  const group = async (gname) => (await tp.api.get('/groups')).find((g) => g.name === gname) ?? tp.api.must('POST', '/groups', { name: gname, description: '' }, 201);
  const join = (g, u) => tp.api.call('POST', `/groups/${g.id}/members`, { user_id: u.id });
  const dana = await person('dana', 'Dana Desk');
  const omar = await person('omar', 'Omar Other');
  const desk = await group('Copy desk');
  await join(desk, dana);
  await join(desk, users.rex);
  await tp.api.must('PUT', `/permissions/groups/${desk.id}`, { areas: { [`site:${root.id}`]: ['read'], 'collection:1': ['read'] } });
  await join(await group('Editors'), dana);
  const ws = await r.work.workspace(name, {
    members: [{ user_id: users.mia.id }, { user_id: omar.id }, { group_id: desk.id }],
    chain: { after_reject: 'restart', stages: [{ name: 'Desk', rule: 'one', reviewers: [{ group_id: desk.id }] }] },
  });
  // A package of Mia's that changes the title of one page, submitted.
  const submitted = async (ptitle, pageTitle) => {
    const mia = await r.work.api('mia');
    const { package: pkg } = await mia.must('POST', `/workspaces/${ws.id}/packages`, { title: ptitle, description: '' }, 201);
    const item = await mia.must('POST', `/packages/${pkg.id}/items`, { kind: 'page', op: 'update', id: r.work.pageId(pageTitle) }, 201);
    await mia.must('PUT', `/packages/${pkg.id}/items/${item.id}`, { data: { title: `${pageTitle}: ${ptitle}` } });
    await mia.must('POST', `/packages/${pkg.id}/submit`);
    return { id: pkg.id, item: item.id, url: `${tp.url}/#/packages/${pkg.id}/items/${item.id}`, mia };
  };
  return { ws, dana, omar, desk, submitted };
}

// Pictures of what a reload would lose (the word after a save), in light and dark at both widths:
// the theme is switched in place, without a reload.
async function shotsInPlace(page, testInfo, name) {
  if (testInfo.project.name !== 'desktop' || process.env.TP_SCREENSHOTS === '0') return;
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    for (const [size, viewport] of Object.entries(sizes)) {
      await page.setViewportSize(viewport);
      await page.screenshot({ path: join(paths.shots, `${name}-${theme}-${size}.png`) });
    }
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await page.setViewportSize(sizes.desktop);
}

// Signs in as `name` and opens the address with the live stream connected.
async function openLive(page, r, name, url) {
  await r.work.signIn(page, name);
  const streamed = page.waitForResponse((res) => res.url().includes('/api/v1/notifications/stream'));
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await streamed;
}

test('a reviewer who may also edit reviews in the object’s view; the form is one step away and says what a save does', { tag: '@phone' }, async ({ page, tp, review: r, screenshots }, testInfo) => {
  const n = await newsroom(tp, r, `Edit desk (${testInfo.project.name})`);
  const p = await n.submitted('Fixed on the desk', 'Page 4');
  await openLive(page, r, 'dana', p.url);

  await expect(review(page).getByRole('heading', { name: 'Changes to review' })).toBeVisible();
  await expect(review(page).getByRole('button', { name: 'Approve', exact: true })).toBeEnabled();
  await expect(review(page).getByRole('button', { name: 'Reject', exact: true })).toBeEnabled();
  await expect(page.locator('.ed-form')).toHaveCount(0);
  const says = 'The package is in review: saving a change sends it back to editing and makes you one of its authors, who may not approve it.';
  await expect(review(page).locator('#ed-review-effect')).toHaveText(says);
  await expectAccessible(page);
  await screenshots(page, 'editor-review-may-edit', '.ed-review .review-foot');

  // One step to the form, which says the same before anything is saved, and one step back.
  const toForm = async (pg) => {
    await review(pg).getByRole('button', { name: 'Edit the object' }).click();
    await expect(title(pg)).toBeEditable();
  };
  await toForm(page);
  await expect(effect(page)).toContainText(says);
  await expect(review(page)).toHaveCount(0);
  await expectAccessible(page);
  await screenshots(page, 'editor-review-may-edit-form', '#ed-save-effect', toForm);
  if (!(await title(page).isVisible())) await toForm(page);
  await effect(page).getByRole('button', { name: 'Back to the review' }).click();
  await review(page).getByRole('button', { name: 'Approve', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: /^Approve stage/ });
  await dialog.getByRole('button', { name: 'Approve' }).click();
  await expect(dialog).toBeHidden();
  const pkg = (await p.mia.get(`/packages/${p.id}`)).package;
  await check('the approval made the package ready', pkg.state === 'ready', pkg.state);
});

test('the author’s form says before a save that it ends the round, and after it that it did', async ({ page, tp, review: r, screenshots }, testInfo) => {
  const n = await newsroom(tp, r, 'Author desk');
  const p = await n.submitted('Typo after submitting', 'Page 5');
  await openLive(page, r, 'mia', p.url);

  await expect(effect(page)).toHaveText('The package is in review: saving a change sends it back to editing, and it must be submitted again.');
  await expect(review(page)).toHaveCount(0);
  await expect(page.locator('.ed-bar').getByRole('button', { name: 'Save' })).toBeDisabled();
  await expectAccessible(page);
  await screenshots(page, 'editor-author-in-review', '#ed-save-effect');

  await title(page).fill('Page 5: typo fixed');
  await page.locator('.ed-bar').getByRole('button', { name: 'Save' }).click();
  const after = page.locator('.alert').filter({ hasText: 'The package went back to editing' });
  await expect(after).toContainText('it must be submitted again before it can be published');
  await expect(page.locator('.ed-state')).toHaveText(/^Saved at .+; back in editing$/);
  await expect(effect(page)).toHaveCount(0);
  expect((await p.mia.get(`/packages/${p.id}`)).package.state).toBe('editing');
  await expectAccessible(page);
  await shotsInPlace(page, testInfo, 'editor-author-reopened');
});

test('the author’s object view names the rejection and its reason', async ({ page, tp, review: r, screenshots }) => {
  const n = await newsroom(tp, r, 'Rejecting desk');
  const p = await n.submitted('Rejected at the desk', 'Page 6');
  await (await r.work.api('dana')).must('POST', `/packages/${p.id}/reject`, { comment: 'The headline promises too much.' });

  await openLive(page, r, 'mia', p.url);
  const rejection = page.locator('.alert').filter({ hasText: 'Dana Desk rejected stage “Desk”; the package is back in editing.' });
  await expect(rejection).toContainText('“The headline promises too much.”');
  await expect(title(page)).toBeEditable();
  await expectAccessible(page);
  await screenshots(page, 'editor-author-rejected', '.ed-form');
});

// The word after her own save lasts until the package is submitted again; the next way back to
// editing (the author's save, then a rejection) is not hers, and Dana's open view says no more
// than its own cause.
test('the word after one’s own save does not come back with another person’s save or a rejection', async ({ page, tp, review: r }) => {
  const n = await newsroom(tp, r, 'Cause desk');
  const p = await n.submitted('Saved by two', 'Page 2');
  await openLive(page, r, 'dana', p.url);
  await review(page).getByRole('button', { name: 'Edit the object' }).click();
  await title(page).fill('Page 2: fixed on the desk');
  await page.locator('.ed-bar').getByRole('button', { name: 'Save' }).click();
  const mine = page.locator('.alert').filter({ hasText: 'Your save changed the package' });
  await expect(mine).toBeVisible();

  // The form says what a save does while the package is in review, and not in editing: the
  // steps below wait for the view to follow each of them.
  await p.mia.must('POST', `/packages/${p.id}/submit`);
  await expect(effect(page)).toBeVisible();
  await expect(mine).toHaveCount(0);
  await p.mia.must('PUT', `/packages/${p.id}/items/${p.item}`, { data: { title: 'Page 2: fixed by the author' } });
  await expect(effect(page)).toHaveCount(0);
  await expect(mine).toHaveCount(0);

  await p.mia.must('POST', `/packages/${p.id}/submit`);
  await expect(effect(page)).toBeVisible();
  await (await r.work.api('rex')).must('POST', `/packages/${p.id}/reject`, { comment: 'Not yet.' });
  await expect(page.locator('.alert').filter({ hasText: 'Rex Reviewer rejected stage “Desk”; the package is back in editing.' })).toContainText('“Not yet.”');
  await expect(mine).toHaveCount(0);
  await expect(page.locator('.ed-state')).not.toContainText('back in editing');
});

// The author's open package page says who changed what when another person's save sends the
// package back to editing; her own save leaves the sentence of editing.
test('the author’s package page names another person’s save that sent the package back to editing', async ({ page, tp, review: r }) => {
  const n = await newsroom(tp, r, 'Changed desk');
  const p = await n.submitted('Changed on the desk', 'Page 1');
  await openLive(page, r, 'mia', `${tp.url}/#/packages/${p.id}`);
  const next = page.locator('#package-next .next-sentence');
  await expect(page.locator('#package-next')).toContainText('In review');

  const dana = await r.work.api('dana');
  await dana.must('PUT', `/packages/${p.id}/items/${p.item}`, { data: { title: 'Page 1: the desk’s title' } });
  await expect(next).toHaveText(
    'Dana Desk changed “Page 1: the desk’s title” after the package was submitted; it went back to editing. Submit it again when the changes are done.',
  );
  await expect(page.locator('#package-next')).toHaveClass(/next-warning/);
  await expectAccessible(page);

  await p.mia.must('POST', `/packages/${p.id}/submit`);
  await expect(page.locator('#package-next')).toContainText('In review');
  await p.mia.must('PUT', `/packages/${p.id}/items/${p.item}`, { data: { title: 'Page 1: the author’s title' } });
  await expect(next).toHaveText('When the changes are done, submit the package for review.');
});

test('open package pages and object views follow a resubmission within two seconds', async ({ browser, page, tp, review: r }) => {
  const n = await newsroom(tp, r, 'Follow desk');
  const p = await n.submitted('Rejected, then resubmitted', 'Page 3');
  await (await r.work.api('dana')).must('POST', `/packages/${p.id}/reject`, { comment: 'Shorter, please.' });

  // A member outside the review has the package page open and the reviewer who may not edit the
  // object its view; neither gets a notification of the resubmission. The author has her object
  // open too.
  const contexts = [await browser.newContext(), await browser.newContext()];
  try {
    const [omar, rex] = await Promise.all(contexts.map((c) => c.newPage()));
    await openLive(omar, r, 'omar', `${tp.url}/#/packages/${p.id}`);
    await expect(omar.locator('.pkg-sub')).toContainText('Editing');
    await openLive(rex, r, 'rex', p.url);
    await expect(review(rex).locator('.alert')).toContainText('Dana Desk rejected stage “Desk”');
    await openLive(page, r, 'mia', p.url);
    await expect(title(page)).toBeEditable();

    await p.mia.must('POST', `/packages/${p.id}/submit`);
    const soon = { timeout: 2000 };
    await expect(omar.locator('.pkg-sub')).toContainText('In review', soon);
    await expect(review(rex).getByRole('button', { name: 'Approve', exact: true })).toBeVisible(soon);
    await expect(effect(page)).toContainText('The package is in review', soon);
  } finally {
    for (const c of contexts) await c.close();
  }
});

test('a reviewer approves a deletion from the object’s view, below what it deletes', async ({ page, tp, review: r }) => {
  const n = await newsroom(tp, r, 'Deleting desk');
  const mia = await r.work.api('mia');
  const { package: pkg } = await mia.must('POST', `/workspaces/${n.ws.id}/packages`, { title: 'An article goes', description: '' }, 201);
  const item = await mia.must('POST', `/packages/${pkg.id}/items`, { kind: 'item', op: 'delete', collection: 1, id: r.work.itemId('Article 3') }, 201);
  await mia.must('POST', `/packages/${pkg.id}/submit`);

  await openLive(page, r, 'rex', `${tp.url}/#/packages/${pkg.id}/items/${item.id}`);
  await expect(page.getByRole('alert').filter({ hasText: 'Marked for deletion' })).toBeVisible();
  await expect(page.getByLabel('Title', { exact: true })).toHaveValue('Article 3');
  await page.locator('.review-foot').getByRole('button', { name: 'Approve', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: /^Approve stage/ });
  await dialog.getByRole('button', { name: 'Approve' }).click();
  await expect(dialog).toBeHidden();
  await expect(page.locator('.review-foot')).toHaveCount(0);
  expect((await mia.get(`/packages/${pkg.id}`)).package.state).toBe('ready');
  await expectAccessible(page);
});
