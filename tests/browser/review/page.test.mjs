// The package page around each person's next step: the author of a new package, a reviewer of
// the first stage, a member without the right to publish once the package is approved, a
// publisher, and everyone after the publish. For each: at most two disabled buttons, the primary
// action within the first screen, the sentence on top naming the right people. The reviewer reads
// every changed field old → new by its label on the page and approves there; the check with a
// blocker says so; a new package's page fits in 1,400 px at 1280 px. Closing the picker or the
// reject dialog gives focus back to the button that opened it.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const next = (page) => page.locator('#package-next');
const sentence = (page) => next(page).locator('.next-sentence');

async function open(page, tp, r, name, id) {
  await r.work.signIn(page, name);
  const url = `${tp.url}/#/packages/${id}`;
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await expect(next(page)).toBeVisible();
}

// What every person must find: few disabled buttons, the primary action in the first screen.
async function firstScreen(page, label, primary) {
  const disabled = await page.locator('button:disabled:visible').count();
  await check(`${label}: at most two disabled buttons`, disabled <= 2, disabled);
  if (primary) {
    const button = next(page).getByRole('button', { name: primary, exact: true });
    await expect(button).toHaveClass(/btn-primary/);
    await expect(button).toBeInViewport({ ratio: 1 });
  }
}

const day = (page, unix) =>
  page.evaluate((u) => new Intl.DateTimeFormat('en', { weekday: 'short', day: 'numeric', month: 'short' }).format(new Date(u * 1000)), unix);

test('each person sees the next step: author, reviewer, member, publisher, after publishing', { tag: '@phone' }, async ({ page, tp, review: r, screenshots }, testInfo) => {
  const proj = testInfo.project.name;
  const pageTitle = proj === 'desktop' ? 'Page 5' : 'Page 6';

  // The reviewers may read what they review.
  const readers = await tp.api.must('POST', '/groups', { name: `Readers (${proj})`, description: '' }, 201);
  for (const u of ['rex', 'rita']) await tp.api.must('POST', `/groups/${readers.id}/members`, { user_id: r.work.users[u].id });
  await tp.api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { [`site:${r.work.root.id}`]: ['read'], 'collection:1': ['read'] } });

  // The author of a new package: "Add objects" first, the rest waits; the page stays short.
  const mia = await r.work.api('mia');
  const { package: empty } = await mia.must('POST', `/workspaces/${r.ws.id}/packages`, { title: `Empty (${proj})`, description: '' }, 201);
  await open(page, tp, r, 'mia', empty.id);
  await expect(sentence(page)).toHaveText('Add objects, then submit for review.');
  await firstScreen(page, 'author of a new package', 'Add objects');
  await expect(next(page).getByRole('button', { name: 'Submit for review' })).toBeDisabled();
  if (proj === 'desktop') {
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await check('a new package fits in 1,400 px', height <= 1400, height);
  }
  await expectAccessible(page);
  await screenshots(page, 'package-new', '#package-next');

  // Submitted: the author waits for the stage's reviewers, named with the due day.
  const p = await r.draftPackage(`Next steps (${proj})`, { page: pageTitle }, { title: `${pageTitle} in autumn`, meta_title: 'Autumn' });
  await mia.must('POST', `/packages/${p.id}/submit`);
  const view = await mia.get(`/packages/${p.id}`);
  const due = await day(page, view.chain.stages[0].due_at);
  await open(page, tp, r, 'mia', p.id);
  await expect(sentence(page)).toHaveText(`Waiting for Rex Reviewer or Rita Reviewer (Desk, due ${due}).`);
  await firstScreen(page, 'author in review');

  // The reviewer of stage 1: asked for the approval, reads the changes with their labels on the
  // page (no keys), never asks for the links (no console error), approves at the changes' foot.
  const linkCalls = [];
  page.on('request', (req) => /\/links(\?|$)/.test(req.url()) && linkCalls.push(req.url()));
  await open(page, tp, r, 'rex', p.id);
  await expect(sentence(page)).toHaveText(`Your approval is awaited (Desk, due ${due}).`);
  await firstScreen(page, 'reviewer in stage 1', 'Approve');
  const changes = page.locator(`#item-${p.item} .chg-list`);
  await expect(changes.locator('[data-field="title"]')).toHaveText(`Title: ${pageTitle} → ${pageTitle} in autumn`);
  await expect(changes.locator('[data-field="meta_title"]')).toContainText('Title for search engines:');
  await expect(changes.locator('[data-field="meta_title"] ins')).toHaveText('Autumn');
  await expect(changes.locator('[data-field="title"] ins mark')).toHaveText(/in autumn/);
  await check('no keys on screen', !(await changes.innerText()).includes('meta_title'));
  await expect(page.locator('#package-links')).toHaveCount(0);
  await expectAccessible(page);
  await screenshots(page, 'package-reviewer', '#package-next');
  await page.locator('.review-foot').getByRole('button', { name: 'Approve' }).click();
  const dialog = page.getByRole('dialog', { name: /^Approve stage/ });
  await dialog.getByRole('button', { name: 'Approve' }).click();
  await expect(dialog).toBeHidden();
  await expect(page.locator('li.stage[data-stage="0"]')).toContainText('Done');
  await check('the reviewer never asked for the links', linkCalls.length === 0, linkCalls);

  // Approved to the end (stage 2 through the API): the member may not publish and is told who may.
  const rex = await r.work.api('rex');
  const rita = await r.work.api('rita');
  const hash = async () => (await rex.get(`/packages/${p.id}`)).package.content_hash;
  await rex.must('POST', `/packages/${p.id}/approve`, { content_hash: await hash() });
  await rita.must('POST', `/packages/${p.id}/approve`, { content_hash: await hash() });
  await open(page, tp, r, 'mia', p.id);
  await expect(sentence(page)).toHaveText(`Ready: ${tp.admin.displayName} or Olivia Owner may publish.`);
  await firstScreen(page, 'member after approval');
  await expect(next(page).getByRole('button', { name: /^Publish/ })).toHaveCount(0);

  // The publisher: "Check" first; a check with a blocker says blocked.
  await open(page, tp, r, 'olivia', p.id);
  await expect(sentence(page)).toHaveText('Ready: check the package, then publish it.');
  await firstScreen(page, 'publisher', 'Check');
  await r.liveChange(r.work.pageId(pageTitle), { title: `${pageTitle} from the CMS` });
  await next(page).getByRole('button', { name: 'Check', exact: true }).click();
  await expect(page.locator('.check-status')).toContainText('Blocked: nothing can be published until the blockers below are solved.');
  await firstScreen(page, 'publisher after a blocked check');
  await expectAccessible(page);

  // Published (after taking the live title): nobody sees a wall of disabled buttons.
  await page.getByRole('button', { name: 'Resolve the conflict' }).click();
  const conflict = page.getByRole('dialog', { name: /^Conflicts of/ });
  await conflict.locator('fieldset[data-path="title"]').getByLabel('Take “In the CMS now”').check();
  await conflict.getByRole('button', { name: 'Resolve' }).click();
  await expect(conflict).toBeHidden();
  await tp.api.must('POST', `/packages/${p.id}/override`, { reason: 'Back to ready for the test' });
  const check2 = await tp.api.must('POST', `/packages/${p.id}/publish/check`);
  await tp.api.must('POST', `/packages/${p.id}/publish`, { content_hash: check2.content_hash });
  for (const name of ['mia', 'rex', 'olivia']) {
    await open(page, tp, r, name, p.id);
    await expect(sentence(page)).toContainText('Published on');
    await firstScreen(page, `${name} after publishing`);
  }
  await screenshots(page, 'package-published', '#package-next');
});

test('focus returns to the opener when the picker or the reject dialog closes', async ({ page, tp, review: r }, testInfo) => {
  const proj = testInfo.project.name;
  const mia = await r.work.api('mia');

  // The object picker, opened by the author of an empty package, closed with its button and Escape.
  const { package: empty } = await mia.must('POST', `/workspaces/${r.ws.id}/packages`, { title: `Focus (${proj})`, description: '' }, 201);
  await open(page, tp, r, 'mia', empty.id);
  const add = next(page).getByRole('button', { name: 'Add objects', exact: true });
  for (const way of ['Close', 'Escape']) {
    await add.click();
    const dialog = page.getByRole('dialog');
    await expect(dialog).toBeVisible();
    if (way === 'Escape') await page.keyboard.press('Escape');
    else await dialog.getByRole('button', { name: 'Close', exact: true }).first().click();
    await expect(dialog).toHaveCount(0);
    await expect(add, `after ${way}`).toBeFocused();
  }

  // The reject dialog of a reviewer, from the next step and from the foot of the changes.
  const p = await r.draftPackage(`Focus review (${proj})`, { page: 'Page 4' }, { title: `Page 4 (${proj})` });
  await mia.must('POST', `/packages/${p.id}/submit`);
  await open(page, tp, r, 'rex', p.id);
  for (const where of ['#package-next', '.review-foot']) {
    const reject = page.locator(where).getByRole('button', { name: 'Reject', exact: true });
    await reject.click();
    const dialog = page.getByRole('dialog', { name: /^Reject at stage/ });
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await expect(dialog).toHaveCount(0);
    await expect(reject, where).toBeFocused();
  }
});

// The button of a step is disabled while the step runs and loses the focus: the focus lands on
// what the step produced, never on the page's body.
test('focus after Submit, a comment, Check and Publish lands on what they produced', async ({ page, tp, review: r }, testInfo) => {
  const proj = testInfo.project.name;
  const focused = () => page.evaluate(() => ({ tag: document.activeElement?.tagName, id: document.activeElement?.id, name: document.activeElement?.getAttribute('name') }));
  const p = await r.draftPackage(`Focus steps (${proj})`, { article: proj === 'desktop' ? 'Article 11' : 'Article 12' }, { title: `Focus steps (${proj})` });

  // The author comments, then submits.
  await open(page, tp, r, 'mia', p.id);
  const box = page.getByLabel('New comment');
  await box.fill('Ready from my side.');
  await page.getByRole('button', { name: 'Comment', exact: true }).click();
  await expect(page.locator('.comment-body').filter({ hasText: 'Ready from my side.' })).toBeVisible();
  await expect(box).toBeFocused();
  await expect(box).toHaveValue('');

  await next(page).getByRole('button', { name: 'Submit for review' }).click();
  await expect(sentence(page)).toContainText('Desk');
  await expect(sentence(page)).toBeFocused();

  // The owner checks and publishes the package once it is ready.
  await tp.api.must('POST', `/packages/${p.id}/override`, { reason: 'Prepared by the test' });
  await open(page, tp, r, 'olivia', p.id);
  await next(page).getByRole('button', { name: /^Check/ }).click();
  await expect(page.locator('.check-status')).toBeVisible();
  await expect(sentence(page), JSON.stringify(await focused())).toBeFocused();
  await next(page).getByRole('button', { name: /^Publish/ }).click();
  await expect(next(page).locator('.next-sentence')).toContainText('Published');
  await expect(sentence(page), JSON.stringify(await focused())).toBeFocused();
});

// A body changed both in the package and in the CMS, each adding a paragraph of its own: the
// conflict dialog draws the three versions formatted with each side's paragraph marked, names
// what each choice drops by the columns' words, and says that the two changed different
// paragraphs.
test('the publish-conflict dialog shows rich text formatted with the differing paragraphs marked', async ({ page, tp, review: r, screenshots }) => {
  const article = r.work.itemId('Article 9');
  const p = await r.readyPackage('Conflicting body', { article: 'Article 9' }, { body: '<p>Package <em>para</em>.</p><p>text</p>' });
  const live = await r.work.cms.api('POST', '/api/v1/batch', {
    idempotency_key: `conflict-body-${Date.now()}`,
    on_behalf_of: 'CMS editor',
    ops: [{ op: 'update', kind: 'item', collection: '1', id: article, data: { body: '<p>text</p><p>CMS <strong>added</strong> para.</p>' } }],
  });
  expect(live.status).toBe(200);

  const openConflict = async (pg) => {
    await next(pg).getByRole('button', { name: 'Check', exact: true }).click();
    await expect(pg.locator('.check-status')).toContainText('Blocked');
    await pg.getByRole('button', { name: 'Resolve the conflict' }).click();
  };
  await open(page, tp, r, 'olivia', p.id);
  await openConflict(page);
  const field = page.getByRole('dialog', { name: /^Conflicts of/ }).locator('fieldset[data-path="data.body"]');
  const sides = field.locator('.conflict-side');
  await expect(sides.nth(0).locator('p')).toHaveText(['text']);
  await expect(sides.nth(0).locator('ins')).toHaveCount(0);
  await expect(sides.nth(1).locator('strong')).toHaveText('added');
  await expect(sides.nth(1).locator('ins')).toHaveText(['CMS', 'added', 'para.']);
  await expect(sides.nth(2).locator('em')).toHaveText('para');
  await expect(sides.nth(2).locator('ins')).toHaveText(['Package', 'para', '.']);
  await check('no markup shown as text', !(await field.innerText()).includes('<'), await field.innerText());
  await expect(field.locator('.conflict-apart')).toHaveText(/^The package and the CMS changed different paragraphs\./);
  await expect(field.getByLabel('Keep “In the package”')).toHaveAccessibleDescription('This choice drops what only “In the CMS now” has: “CMS added para.”');
  await expect(field.getByLabel('Take “In the CMS now”')).toHaveAccessibleDescription('This choice drops what only “In the package” has: “Package para.”');
  await expectAccessible(page, { include: '.dialog' });
  await screenshots(page, 'review-conflict-rich', '.dialog fieldset[data-path="data.body"]', openConflict);
});
