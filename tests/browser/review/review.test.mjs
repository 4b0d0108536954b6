// Review along the approval chain, the pre-publish check, conflict resolution, publishing with its
// outcomes, and schedules: a package walks the chain (the four-eyes rule, "one" then "all", an edit
// that reopens it, a rejection, an override), the check shows a rebase and then a conflict that is
// resolved by taking the live value, and the package is published; other packages meet an
// uncertain publish, a failed one, a conflict in the CMS, a publish whose answer never reaches the
// page, and a schedule.
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const review = (page) => page.locator('#package-review');
const next = (page) => page.locator('#package-next');
const sentence = (page) => next(page).locator('.next-sentence');
const publishing = (page) => page.locator('#package-publish');
const activity = (page) => page.locator('#package-activity');
const stage = (page, i) => review(page).locator(`li.stage[data-stage="${i}"]`);

// Signs in as `name` and loads the package page afresh (a new session needs a new page load).
async function open(page, tp, r, name, id) {
  await r.work.signIn(page, name);
  const url = `${tp.url}/#/packages/${id}`;
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await expect(review(page)).toBeVisible();
}

async function runCheck(page) {
  await publishing(page).getByRole('button', { name: /^Check/ }).click();
  await expect(publishing(page).locator('.check-result')).toBeVisible();
}

test('a package walks the chain, settles a conflict and is published', { tag: '@phone' }, async ({ page, tp, review: r, screenshots }, testInfo) => {
  const title = `Spring headline (${testInfo.project.name})`;
  // Each project has pages of its own: both may run against one worker's program.
  const pageTitle = testInfo.project.name === 'desktop' ? 'Page 1' : 'Page 2';
  const pageId = r.work.pageId(pageTitle);
  const p = await r.draftPackage(title, { page: pageTitle }, { title: `${pageTitle} in spring`, meta_title: 'Spring' });

  // The author submits; her own approve is off, naming the four-eyes rule.
  await open(page, tp, r, 'mia', p.id);
  await expect(review(page)).toContainText("The workspace's current approval chain");
  await next(page).getByRole('button', { name: 'Submit for review' }).click();
  await expect(sentence(page)).toHaveText(/^Waiting for Rex Reviewer or Rita Reviewer \(Desk, due .+\)\.$/);
  await expect(review(page)).toContainText("The package's own copy of the approval chain");
  await expect(next(page).getByRole('button', { name: 'Approve', exact: true })).toBeDisabled();
  await expect(next(page).getByText('You worked on this package and may not review it (four-eyes principle).').first()).toBeVisible();
  await expect(stage(page, 0)).toContainText('Mia Member: worked on the package (four-eyes principle)');
  await expect(stage(page, 0)).toContainText('One approval from any reviewer completes the stage.');
  await expect(stage(page, 1)).toContainText('Every reviewer must approve.');
  await expectAccessible(page);

  // A approves stage 1 with a comment; stage 2 ("all") waits for A and B, then for B.
  await open(page, tp, r, 'rex', p.id);
  const approve = async (comment) => {
    await next(page).getByRole('button', { name: 'Approve', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: /^Approve stage/ });
    if (comment) await dialog.getByLabel('Comment').fill(comment);
    await dialog.getByRole('button', { name: 'Approve' }).click();
    await expect(dialog).toBeHidden();
  };
  await approve('Reads well.');
  await expect(stage(page, 0)).toContainText('Done');
  await expect(stage(page, 0)).toContainText('Rex Reviewer approved on');
  await expect(stage(page, 0)).toContainText('“Reads well.”');
  await expect(stage(page, 1)).toContainText('Waiting for: Rex Reviewer, Rita Reviewer');
  await approve('');
  await expect(stage(page, 1)).toContainText('Waiting for: Rita Reviewer');
  await expect(stage(page, 1)).toContainText('1 of 2 given');
  await expect(next(page).getByText('You already approved this stage.')).toBeVisible();
  await screenshots(page, 'review-chain', '#package-review li.stage');

  // An edit after the approvals (made through the API) reopens the package; the protocol says so.
  const mia = await r.work.api('mia');
  await mia.must('PUT', `/packages/${p.id}/items/${p.item}`, { data: { meta_title: 'Spring, again' } });
  await page.reload();
  await expect(page.locator('.pkg-sub')).toContainText('Editing');
  await expect(activity(page)).toContainText('The package went back to editing after a change');

  // B rejects after a new submission: the comment is required, at its field.
  await mia.must('POST', `/packages/${p.id}/submit`);
  await open(page, tp, r, 'rita', p.id);
  await next(page).getByRole('button', { name: 'Reject' }).click();
  const reject = page.getByRole('dialog', { name: 'Reject at stage “Desk”' });
  await reject.getByRole('button', { name: 'Reject' }).click();
  await expect(reject.locator('.field-invalid')).toContainText('Write a text first.');
  await reject.getByLabel('What must change').fill('The headline promises too much.');
  await reject.getByRole('button', { name: 'Reject' }).click();
  await expect(reject).toBeHidden();
  await expect(page.locator('.pkg-sub')).toContainText('Editing');
  await expect(activity(page)).toContainText('The headline promises too much.');

  // The owner overrides the chain: the stages it skips are named, the reason is required.
  await open(page, tp, r, 'olivia', p.id);
  await expect(sentence(page)).toHaveText('Rejected by Rita Reviewer: The headline promises too much.');
  await next(page).locator('.next-more > summary').click();
  await next(page).getByRole('button', { name: 'Override chain' }).click();
  const override = page.getByRole('dialog', { name: 'Override the approval chain' });
  await expect(override.getByRole('list', { name: 'Stages skipped' })).toHaveText(['Stage 1 of 2: Desk', 'Stage 2 of 2: Legal'].join(''));
  await override.getByLabel('Reason').fill('Needed for the launch today.');
  await override.getByRole('button', { name: 'Override chain' }).click();
  await expect(override).toBeHidden();
  await expect(page.locator('.pkg-sub')).toContainText('Ready to publish');
  await expect(stage(page, 0)).toContainText('Skipped by override');
  await expect(stage(page, 1)).toContainText('Skipped by override');
  await expect(review(page)).toContainText('Olivia Owner overrode the approval chain on');
  await expect(review(page)).toContainText('“Needed for the launch today.”');

  // A change in the CMS of another field is taken over; one of the same field is a conflict.
  await r.liveChange(pageId, { description: 'Edited in the CMS' });
  await runCheck(page);
  await expect(publishing(page).locator('.check-status')).toContainText('Warnings');
  await expect(publishing(page).locator('[data-code="publish.rebased"]')).toContainText('Changes made in the CMS are taken over: description.');
  await r.liveChange(pageId, { title: `${pageTitle} from the CMS` });
  await runCheck(page);
  await expect(publishing(page).locator('.check-status')).toContainText('Blocked');
  await expect(publishing(page).locator('[data-code="publish.conflict"]')).toContainText('A field was changed both here and in the CMS.');
  await expect(publishing(page).getByRole('button', { name: /^Publish/ })).toBeDisabled();
  await expect(publishing(page).getByText('The check found blockers.').first()).toBeVisible();
  await screenshots(page, 'review-check-problems', '#package-publish .check-result', runCheck);

  const openConflict = async (pg) => {
    if (!(await publishing(pg).locator('.check-result').isVisible())) await runCheck(pg);
    await publishing(pg).getByRole('button', { name: 'Resolve the conflict' }).click();
  };
  await openConflict(page);
  const conflict = page.getByRole('dialog', { name: `Conflicts of “${pageTitle} in spring”` });
  const field = conflict.locator('fieldset[data-path="title"]');
  await expect(field).toContainText(pageTitle);
  await expect(field.locator('mark')).toHaveText([/^\s*from the CMS$/, /^\s*in spring$/]);
  await expect(conflict.getByRole('button', { name: 'Resolve' })).toBeDisabled();
  await expect(conflict.getByText('Choose for every field first (1 left).')).toBeVisible();
  await expectAccessible(page, { include: '.dialog' });
  await screenshots(page, 'review-conflict', '.dialog fieldset[data-path="title"]', openConflict);
  if (!(await conflict.isVisible())) await openConflict(page);
  await field.getByLabel('Take “In the CMS now”').check();
  await conflict.getByRole('button', { name: 'Resolve' }).click();
  await expect(conflict).toBeHidden();
  await expect(next(page).getByText('The conflict is resolved. The package is back in editing and needs approval again.')).toBeVisible();
  await expect(page.locator('.pkg-sub')).toContainText('Editing');

  // Approved again (submit here, approvals through the API), checked, published: addresses shown.
  await next(page).getByRole('button', { name: 'Submit for review' }).click();
  await expect(sentence(page)).toContainText('(Desk, due');
  const rex = await r.work.api('rex');
  const rita = await r.work.api('rita');
  const hash = async () => (await rex.get(`/packages/${p.id}`)).package.content_hash;
  await rex.must('POST', `/packages/${p.id}/approve`, { content_hash: await hash() });
  await rex.must('POST', `/packages/${p.id}/approve`, { content_hash: await hash() });
  await rita.must('POST', `/packages/${p.id}/approve`, { content_hash: await hash() });
  await page.reload();
  await expect(page.locator('.pkg-sub')).toContainText('Ready to publish');
  await runCheck(page);
  await expect(publishing(page).locator('.check-status')).toContainText('Ready: you may publish this package.');
  await publishing(page).getByRole('button', { name: 'Publish the object' }).click();
  await expect(sentence(page)).toContainText('Published on');
  const done = page.locator('#package-published .outcome-published');
  await expect(done.locator(`a[href^="${r.work.cms.url}/"]`)).toHaveCount(1);
  const live = (await r.work.cms.api('GET', `/api/v1/pages/${pageId}`)).body;
  await check('the CMS holds the live title and the package’s meta title', live.title === `${pageTitle} from the CMS` && live.meta_title === 'Spring, again', live);
  await screenshots(page, 'review-outcome-published', '#package-published .outcome-published');
});

test('publish outcomes: uncertain and tried again, failed, a conflict in the CMS, an answer that never arrives', async ({ page, tp, review: r, problems, screenshots }, testInfo) => {
  const proj = testInfo.project.name;
  const articles = proj === 'desktop' ? ['Article 1', 'Article 2', 'Article 3', 'Article 4'] : ['Article 5', 'Article 6', 'Article 7', 'Article 8'];
  const publishWith = async (fault, title, article) => {
    const p = await r.readyPackage(`${title} (${proj})`, { article }, { title: `${article}: ${title}` });
    await open(page, tp, r, 'olivia', p.id);
    await runCheck(page);
    if (fault) await r.fault(fault);
    return p;
  };
  const publish = () => publishing(page).getByRole('button', { name: 'Publish the object' }).click();

  // 503 on the batch: the CMS may have applied it; "try again" sends the same batch and ends published.
  await publishWith({ method: 'POST', path: '/api/v1/batch', times: 1, status: 503, body: '{"error":"maintenance"}' }, 'Uncertain', articles[0]);
  await publish();
  const uncertain = publishing(page).locator('.outcome-uncertain');
  await expect(sentence(page)).toHaveText('The outcome of the last publish is uncertain.');
  await expect(uncertain).toContainText('The CMS may have applied the batch.');
  await expectAccessible(page);
  await screenshots(page, 'review-outcome-uncertain', '#package-publish .outcome-uncertain');
  await uncertain.getByRole('button', { name: 'Try again' }).click();
  await expect(sentence(page)).toContainText('Published on');
  await expect(activity(page)).toContainText('retried publishing (attempt 2)');

  // A refusal of the batch is a certain failure with its cause.
  await publishWith({ method: 'POST', path: '/api/v1/batch', times: 1, status: 422, body: '{"code":"batch.validation","error":"slug is taken"}' }, 'Refused', articles[1]);
  await publish();
  await expect(sentence(page)).toContainText('Publishing failed: ');
  await expect(publishing(page).locator('.outcome-failed')).toContainText('Nothing was published.');
  await screenshots(page, 'review-outcome-failed', '#package-publish .outcome-failed');

  // A conflict in the CMS between check and batch: back to "ready", check again.
  const c = await publishWith(null, 'Stale', articles[2]);
  await r.fault({
    method: 'POST',
    path: '/api/v1/batch',
    times: 1,
    status: 409,
    body: JSON.stringify({ code: 'batch.conflict', error: 'objects changed since they were loaded', params: { conflicts: [{ index: 0, kind: 'item', id: r.work.itemId(articles[2]), updated_at: 1 }] } }),
  });
  await publish();
  const conflict = publishing(page).locator('.outcome-conflict');
  await expect(conflict).toContainText('One object was changed in the CMS meanwhile; nothing was published');
  await expect(page.locator('.pkg-sub')).toContainText('Ready to publish');
  await check('the stale package is ready again', (await tp.api.get(`/packages/${c.id}`)).package.state === 'ready');
  await screenshots(page, 'review-outcome-conflict', '#package-publish .outcome-conflict');

  // The page never gets the publish's answer (the server does; the CMS holds the batch's answer
  // back 45 s, long enough for the screenshots' reloads): nothing is sent again, the page shows "publishing" until the recorded outcome arrives.
  const held = await publishWith({ method: 'POST', path: '/api/v1/batch', times: 1, after_apply: true, delay_ms: 45000 }, 'Held', articles[3]);
  problems.allow(/Failed to load resource|ERR_FAILED/);
  let sent = 0;
  await page.route(`**/api/v1/packages/${held.id}/publish`, async (route) => {
    sent++;
    void route.fetch().catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 300));
    await route.abort('failed');
  });
  await publish();
  await expect(publishing(page).locator('.outcome-publishing')).toContainText('Publishing…');
  await expect(publishing(page).locator('.outcome-publishing')).toContainText('the CMS is applying the batch', { timeout: 14000 });
  await screenshots(page, 'review-outcome-publishing', '#package-publish .outcome-publishing');
  await expect(sentence(page)).toContainText('Published on', { timeout: 90000 });
  await check('the page sent the publish once', sent === 1, sent);
  await expect(activity(page).locator('li').filter({ hasText: 'started publishing' })).toHaveCount(1);
  await expect(activity(page).locator('li').filter({ hasText: 'retried publishing' })).toHaveCount(0);
  await page.unroute(`**/api/v1/packages/${held.id}/publish`);
});

test('a schedule is set within its bounds, shown on the dashboard and the workspace page, and cancelled', async ({ page, tp, review: r }, testInfo) => {
  const title = `Scheduled (${testInfo.project.name})`;
  const p = await r.readyPackage(title, { page: testInfo.project.name === 'desktop' ? 'Page 3' : 'Page 4' }, { meta_title: 'Later' });
  await open(page, tp, r, 'olivia', p.id);
  const form = page.locator('#package-schedule');
  await page.locator('.next-schedule > summary').click();
  await expect(form.getByRole('button', { name: 'Schedule publish' })).toBeDisabled();
  await expect(form.getByText('Run the check first.')).toBeVisible();
  await runCheck(page);
  const local = (days) =>
    page.evaluate((d) => {
      const t = new Date(Date.now() + d * 86400000);
      const p2 = (n) => String(n).padStart(2, '0');
      return `${t.getFullYear()}-${p2(t.getMonth() + 1)}-${p2(t.getDate())}T${p2(t.getHours())}:${p2(t.getMinutes())}`;
    }, days);
  const at = form.getByLabel(/^Publish at \(time zone /);
  await at.fill(await local(400));
  await form.getByRole('button', { name: 'Schedule publish' }).click();
  await expect(form.locator('.field-error')).toHaveText(/^Choose a time between .+ and .+\.$/);
  await at.fill(await local(2));
  await form.getByRole('button', { name: 'Schedule publish' }).click();
  await expect(form.getByRole('status')).toContainText('Publish scheduled for');
  await expect(form.getByRole('status')).toContainText('by Olivia Owner');

  await page.goto(`${tp.url}/#/`);
  await expect(page.locator('#tasks-publish li').filter({ hasText: title })).toContainText('Publish scheduled for');
  await page.goto(`${tp.url}/#/workspaces/${r.ws.id}`);
  await page.getByLabel('Search titles').fill(title);
  await expect(page.locator('.pkg-row').filter({ hasText: title })).toContainText('Publish scheduled for');

  await page.goto(`${tp.url}/#/packages/${p.id}`);
  await form.getByRole('button', { name: 'Cancel schedule' }).click();
  await expect(form.getByRole('button', { name: 'Cancel schedule' })).toHaveCount(0);
  await expect(activity(page)).toContainText('Olivia Owner cancelled the publish planned for');
});
