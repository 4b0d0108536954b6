// The reviewer's road and the publisher's after a blocked check: a reviewer opens an object from
// the package page by its title, rejects the stage there and is told who rejected which stage; a
// check with a blocker names the blocker at the top in place of the invitation to publish; the
// conflict dialog tells the only reviewer of the last stage that resolving makes her an author and
// leaves that stage with nobody to approve it, and the package page open in another browser shows
// the package back in editing at once.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const next = (page) => page.locator('#package-next');
const sentence = (page) => next(page).locator('.next-sentence');

// Rejects the stage "Desk" from the object's review view with the reason given.
async function rejectAtDesk(page, review, reason) {
  await review.getByRole('button', { name: 'Reject', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Reject at stage “Desk”' });
  await dialog.getByLabel('What must change').fill(reason);
  await dialog.getByRole('button', { name: 'Reject' }).click();
  await expect(dialog).toBeHidden();
}

// Signs in as `name` and loads the page afresh (a new session needs a new page load).
async function open(page, r, name, url) {
  await r.work.signIn(page, name);
  if (page.url() === url) await page.reload();
  else await page.goto(url);
}

test('a reviewer opens an object by its title, rejects the stage there and is told so', async ({ page, tp, review: r, screenshots }) => {
  const readers = await tp.api.must('POST', '/groups', { name: 'Object readers', description: '' }, 201);
  for (const u of ['rex', 'rita']) await tp.api.must('POST', `/groups/${readers.id}/members`, { user_id: r.work.users[u].id });
  await tp.api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { [`site:${r.work.root.id}`]: ['read'], 'collection:1': ['read'] } });
  const p = await r.draftPackage('Opened by its title', { page: 'Page 3' }, { meta_title: 'Read by the reviewer' });
  const mia = await r.work.api('mia');
  await mia.must('POST', `/packages/${p.id}/submit`);

  await open(page, r, 'rex', `${tp.url}/#/packages/${p.id}`);
  await page.locator(`#item-${p.item} .item-main`).getByRole('link', { name: 'Page 3' }).click();
  await expect(page).toHaveURL(`${tp.url}/#/packages/${p.id}/items/${p.item}`);
  const review = page.locator('.ed-review');
  await expect(review.getByRole('heading', { name: 'Changes to review' })).toBeVisible();

  await rejectAtDesk(page, review, 'The search title says too little.');
  await expect(review.locator('.alert')).toContainText('Rex Reviewer rejected stage “Desk”; the package is back in editing.');
  await expect(review.locator('.alert')).toContainText('“The search title says too little.”');
  await expect(review.getByRole('heading', { name: 'Changes in this object' })).toBeVisible();
  await expect(review.getByRole('button')).toHaveCount(0);
  const said = await review.innerText();
  await check('nothing invites approving or rejecting', !/approve or reject/i.test(said), said);
  await expectAccessible(page);
  await screenshots(page, 'editor-review-rejected', '.ed-review .alert');
});

test('a blocked check names its blocker; the conflict names the stage its resolver leaves', async ({ browser, page, tp, review: r, screenshots }) => {
  const { users } = r.work;
  // Olivia, owner and publisher, is the only reviewer of the last stage.
  const ws = await r.work.workspace('Sign-off desk', {
    chain: {
      after_reject: 'restart',
      stages: [
        { name: 'Desk', rule: 'one', reviewers: [{ user_id: users.rex.id }, { user_id: users.rita.id }] },
        { name: 'Sign-off', rule: 'one', reviewers: [{ user_id: users.olivia.id }] },
      ],
    },
  });
  const mia = await r.work.api('mia');
  const { package: pkg } = await mia.must('POST', `/workspaces/${ws.id}/packages`, { title: 'Signed off', description: '' }, 201);
  const item = await mia.must('POST', `/packages/${pkg.id}/items`, { kind: 'page', op: 'update', id: r.work.pageId('Page 3') }, 201);
  await mia.must('PUT', `/packages/${pkg.id}/items/${item.id}`, { data: { title: 'Page 3 signed off' } });
  await mia.must('POST', `/packages/${pkg.id}/submit`);
  for (const name of ['rex', 'olivia']) {
    const as = await r.work.api(name);
    await as.must('POST', `/packages/${pkg.id}/approve`, { content_hash: (await as.get(`/packages/${pkg.id}`)).package.content_hash });
  }
  await r.liveChange(r.work.pageId('Page 3'), { title: 'Page 3 retitled in the CMS' });

  const url = `${tp.url}/#/packages/${pkg.id}`;
  const runCheck = async (pg) => {
    await next(pg).getByRole('button', { name: /^Check/ }).click();
    await expect(pg.locator('.check-status')).toBeVisible();
  };
  const openConflict = async (pg) => {
    if (!(await pg.locator('.check-status').isVisible())) await runCheck(pg);
    await pg.getByRole('button', { name: 'Resolve the conflict' }).click();
  };
  const conflict = page.getByRole('dialog', { name: /^Conflicts of/ });

  // The publisher: the blocker stands at the top, nothing invites publishing.
  await open(page, r, 'olivia', url);
  await expect(sentence(page)).toHaveText('Ready: check the package, then publish it.');
  await runCheck(page);
  await expect(page.locator('.check-status')).toContainText('Blocked');
  await expect(sentence(page)).toHaveText(/^Blocked by “Page 3 signed off”: A field was changed both here and in the CMS\./);
  const said = await page.locator('.package-page').innerText();
  await check('no sentence invites publishing', !/then publish it|may publish/i.test(said), said);
  await expectAccessible(page);
  await screenshots(page, 'package-blocked', '.check-status', runCheck);

  // The conflict dialog: resolving makes her an author, which takes her out of "Sign-off", where
  // nobody else may approve.
  await openConflict(page);
  await expect(conflict.locator('.conflict-author')).toHaveText(
    'Resolving makes you an author of this package, and authors may not approve it (four-eyes principle): you leave the stage “Sign-off” as a reviewer.',
  );
  await expect(conflict.locator('.conflict-stuck')).toHaveText(
    'The stage “Sign-off” would then lack reviewers who may approve it: only an override of the chain by an owner or administrator could take the package past it.',
  );
  await expectAccessible(page, { include: '.dialog' });
  await screenshots(page, 'review-conflict-author', '.dialog .conflict-stuck', openConflict);
  if (!(await conflict.isVisible())) await openConflict(page);

  // Mia has the package open in another browser; she sees it back in editing at once, long
  // before her page's 30-second reload.
  const other = await browser.newContext();
  try {
    const o = await other.newPage();
    await open(o, r, 'mia', url);
    await expect(sentence(o)).toHaveText(/^Ready: .+ may publish\.$/);
    await conflict.locator('fieldset[data-path="title"]').getByLabel('Keep “In the package”').check();
    await conflict.getByRole('button', { name: 'Resolve' }).click();
    await expect(conflict).toBeHidden();
    await expect(o.locator('.pkg-sub')).toContainText('Editing', { timeout: 8000 });
    await expect(sentence(o)).not.toHaveText(/may publish/);
  } finally {
    await other.close();
  }
  await expect(page.locator('li.stage[data-stage="1"]')).toContainText('Olivia Owner: worked on the package (four-eyes principle)');
});

// How often a text stands in the page.
const times = async (page, text) => (await page.locator('body').innerText()).split(text).length - 1;

test('a reviewer who is a member of the workspace rejects in the object’s view and reads it there', async ({ page, tp, review: r, screenshots }) => {
  const { users, password } = r.work;
  const user = (username, display_name) => tp.api.must('POST', '/users', { username, display_name, email: `${username}@example.org`, password, role: 'user' }, 201);
  const molly = await user('molly', 'Molly Member');
  const nora = await user('nora', 'Nora Newsroom');
  // Both may read the site, not edit it; the desk's reviewers are a member group of the workspace.
  const readers = await tp.api.must('POST', '/groups', { name: 'Newsroom readers', description: '' }, 201);
  for (const u of [molly, nora]) await tp.api.must('POST', `/groups/${readers.id}/members`, { user_id: u.id });
  await tp.api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { [`site:${r.work.root.id}`]: ['read'], 'collection:1': ['read'] } });
  const desk = await tp.api.must('POST', '/groups', { name: 'News desk', description: '' }, 201);
  await tp.api.must('POST', `/groups/${desk.id}/members`, { user_id: molly.id });
  const ws = await r.work.workspace('Member desk', {
    members: [{ user_id: users.mia.id }, { user_id: nora.id }, { group_id: desk.id }],
    chain: { after_reject: 'restart', stages: [{ name: 'Desk', rule: 'one', reviewers: [{ group_id: desk.id }] }] },
  });
  const mia = await r.work.api('mia');
  const { package: pkg } = await mia.must('POST', `/workspaces/${ws.id}/packages`, { title: 'Checked by the desk', description: '' }, 201);
  const item = await mia.must('POST', `/packages/${pkg.id}/items`, { kind: 'page', op: 'update', id: r.work.pageId('Page 4') }, 201);
  await mia.must('PUT', `/packages/${pkg.id}/items/${item.id}`, { data: { title: 'Page 4 for the desk' } });
  const url = `${tp.url}/#/packages/${pkg.id}/items/${item.id}`;
  const review = page.locator('.ed-review');

  // A member outside the review gets the read-only form: the reason once, above it.
  await open(page, r, 'nora', url);
  await expect(page.locator('.ed-form input[data-key="page#title"]')).toBeDisabled();
  await expect(review).toHaveCount(0);
  expect(await times(page, 'You may not edit this object.')).toBe(1);
  expect(await times(page, 'Read-only:')).toBe(0);
  await expectAccessible(page);
  await screenshots(page, 'editor-readonly-member', '.ed-form');

  // The member of the desk rejects in the object's view and reads there who rejected and why.
  await mia.must('POST', `/packages/${pkg.id}/submit`);
  await open(page, r, 'molly', url);
  await expect(review.getByRole('heading', { name: 'Changes to review' })).toBeVisible();
  await rejectAtDesk(page, review, 'The title promises too much.');
  const told = async () => {
    await expect(review.locator('.alert')).toContainText('Molly Member rejected stage “Desk”; the package is back in editing.');
    await expect(review.locator('.alert')).toContainText('“The title promises too much.”');
    await expect(page.locator('.ed-form')).toHaveCount(0);
    expect(await times(page, 'You may not edit this object.')).toBeLessThanOrEqual(1);
  };
  await told();
  await page.reload();
  await told();
  await expectAccessible(page);
  await screenshots(page, 'editor-review-member-rejected', '.ed-review .alert');
});

test('after a clean check the next step invites publishing and asks for no check', async ({ page, tp, review: r, screenshots }) => {
  const p = await r.readyPackage('Checked clean', { page: 'Page 5' }, { meta_title: 'A clean search title' });
  const runCheck = async (pg) => {
    await next(pg).getByRole('button', { name: /^Check/ }).click();
    await expect(pg.locator('.check-status')).toContainText('No problems');
  };
  await open(page, r, 'olivia', `${tp.url}/#/packages/${p.id}`);
  await expect(sentence(page)).toHaveText('Ready: check the package, then publish it.');
  await runCheck(page);
  await expect(sentence(page)).toHaveText('Checked, no problems: publish the package now or schedule it.');
  const said = `${await sentence(page).innerText()} ${await page.locator('.check-status').innerText()}`;
  await check('no sentence asks for a check', !/\bcheck (the package|it|again)\b/i.test(said), said);
  await expectAccessible(page);
  await screenshots(page, 'package-checked-clean', '.check-status', runCheck);
});
