// Workspace administration: a chain of three stages saved, reloaded and saved unchanged writes
// one "workspace.chainChanged"; the validation table with each message at its stage, mount or
// field; deleting a workspace with packages offers archiving; an owner changes the team and
// freezes from the team page, a member is shown why he cannot; stages count the people they name.
import { auditCount, check, expect, expectAccessible, password, test } from './fixtures.mjs';

const stage = (page, n) => page.locator(`#ws-chain li[data-stage="${n}"]`);

async function addPrincipal(scope, list, label) {
  const box = scope.locator(`[data-principals="${list}"]`);
  await box.locator('select').selectOption({ label });
  await box.getByRole('button', { name: 'Add' }).click();
}

async function fillStage(page, n, { name, rule, count, reviewers, deadline, deputies = [] }) {
  const s = stage(page, n);
  await s.getByLabel('Name', { exact: true }).fill(name);
  await s.getByLabel('Who must approve').selectOption(rule);
  if (count) await s.getByLabel('How many').fill(String(count));
  for (const r of reviewers) await addPrincipal(s, 'reviewers', r);
  if (deadline) await s.getByLabel('Deadline in days').fill(String(deadline));
  for (const d of deputies) await addPrincipal(s, 'deputies', d);
}

test('a chain of three stages is saved, reloaded and saved unchanged without a second chain change', { tag: '@phone' }, async ({ tp, rights, page, screenshots }) => {
  test.setTimeout(360_000); // many steps and screenshots in four variants on a busy machine
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/workspaces');
  await page.getByRole('button', { name: 'New workspace' }).click();
  await page.getByLabel('Name', { exact: true }).first().fill('Chain desk ' + Date.now());
  await page.getByLabel('Kind').selectOption('collection');
  await page.getByLabel('What').selectOption({ label: 'Articles' });
  await page.getByRole('button', { name: 'Add mount' }).click();
  await addPrincipal(page.locator('#ws-team'), 'owners', 'Otto Owner (otto)');
  await page.getByRole('button', { name: 'Create workspace' }).click();
  await expect(page).toHaveURL(/#\/admin\/workspaces\/\d+$/);
  const id = Number(page.url().split('/').pop());

  // Each stage in place before the next press: at phone width a new stage moves the button down.
  for (let i = 1; i <= 3; i++) {
    await page.getByRole('button', { name: 'Add stage' }).click();
    await expect(stage(page, i)).toBeVisible();
  }
  await fillStage(page, 1, { name: 'Desk', rule: 'one', reviewers: ['Rex Reviewer (rex)'] });
  await fillStage(page, 2, { name: 'Legal check', rule: 'all', reviewers: ['Legal', 'Rita Reviewer (rita)'] });
  await fillStage(page, 3, { name: 'Chief', rule: 'n', count: 2, reviewers: ['Rex Reviewer (rex)', 'Rita Reviewer (rita)', 'Dora Deputy (dora)'], deadline: 3, deputies: ['Otto Owner (otto)'] });
  await expect(stage(page, 1).locator('.stage-sentence')).toHaveText('The one reviewer must approve');
  // Rita is in "Legal" and named herself: one person.
  await expect(stage(page, 2).locator('.stage-sentence')).toHaveText('The one reviewer must approve');
  await expect(stage(page, 3).locator('.stage-sentence')).toHaveText('2 of 3 must approve; after 3 days the deputies may too');
  // Reordering moves the whole stage.
  await page.getByRole('button', { name: 'Move stage 3 up' }).click();
  await expect(stage(page, 2).getByLabel('Name', { exact: true })).toHaveValue('Chief');
  await page.getByRole('button', { name: 'Move stage 2 down' }).click();
  await expect(stage(page, 3).getByLabel('Name', { exact: true })).toHaveValue('Chief');

  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();
  const first = (await tp.api.get(`/workspaces/${id}`)).chain.stages;
  expect(first.map((s) => [s.name, s.rule, s.n, s.deadline_days, s.reviewers.length, s.escalate_to.length])).toEqual([
    ['Desk', 'one', 0, 0, 1, 0],
    ['Legal check', 'all', 0, 0, 2, 0],
    ['Chief', 'n', 2, 3, 3, 1],
  ]);
  const before = await auditCount(tp, 'workspace.chainChanged');

  await page.reload();
  await expect(stage(page, 3).getByLabel('Name', { exact: true })).toHaveValue('Chief');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();
  expect(await auditCount(tp, 'workspace.chainChanged')).toBe(before);
  expect((await tp.api.get(`/workspaces/${id}`)).chain.stages.map((s) => s.id)).toEqual(first.map((s) => s.id));
  await expectAccessible(page, { include: 'main' });
  await screenshots(page, 'chain-editor', '#ws-chain li[data-stage="3"]');
});

// A stage's sentences count the people its entries name now: a group of two is two, on the
// workspace page and in the chain editor; a new stage without reviewers says that nobody can
// approve it.
test('a stage counts the people its reviewers name; a stage without reviewers says so', async ({ tp, rights, page }) => {
  const pair = await tp.api.must('POST', '/groups', { name: 'Desk pair', description: '' }, 201);
  for (const u of ['mia', 'rex']) await tp.api.must('POST', `/groups/${pair.id}/members`, { user_id: rights.users[u].id });
  const ws = await tp.api.must(
    'POST',
    '/workspaces',
    {
      name: 'Pair desk',
      mounts: [{ kind: 'collection', ref: 1 }],
      members: [{ group_id: pair.id }],
      chain: { after_reject: 'restart', stages: [{ name: 'Desk', rule: 'one', reviewers: [{ group_id: pair.id }] }] },
    },
    201,
  );
  await tp.signIn(page);
  await page.goto(`${tp.url}/#/workspaces/${ws.id}`);
  await expect(page.locator('#ws-chain')).toContainText('Desk (one approval, 2 reviewers)');
  await page.goto(`${tp.url}/#/admin/workspaces/${ws.id}`);
  await expect(stage(page, 1).locator('.stage-sentence')).toHaveText('One of 2 must approve');
  await page.getByRole('button', { name: 'Add stage' }).click();
  await expect(stage(page, 2).locator('.stage-sentence')).toHaveText('Nobody to approve yet');
});

// Each case starts from the stored "Base" workspace (one stage "Desk" reviewed by Rex).
const refusals = [
  {
    name: 'n above 50',
    act: async (page) => {
      await stage(page, 1).getByLabel('Who must approve').selectOption('n');
      await stage(page, 1).getByLabel('How many').fill('51');
    },
    at: (page) => stage(page, 1).locator('.stage-error'),
    text: 'Stage “Desk”: the number of approvals must be from 1 to 50.',
  },
  {
    name: 'no reviewer',
    act: (page) => stage(page, 1).getByRole('button', { name: 'Remove Rex Reviewer' }).click(),
    at: (page) => stage(page, 1).locator('.stage-error'),
    text: 'Stage “Desk” needs at least one reviewer.',
  },
  {
    name: 'deadline of 366 days',
    act: (page) => stage(page, 1).getByLabel('Deadline in days').fill('366'),
    at: (page) => stage(page, 1).locator('.stage-error'),
    text: 'Stage “Desk”: the deadline must be from 0 to 365 days.',
  },
  {
    name: 'empty stage name',
    act: (page) => stage(page, 1).getByLabel('Name', { exact: true }).fill(' '),
    at: (page) => stage(page, 1).locator('.stage-error'),
    text: 'Stage 1 needs a name.',
  },
  {
    name: 'empty workspace name',
    act: (page) => page.locator('#ws-general').getByLabel('Name').fill(''),
    at: (page) => page.locator('#ws-general .field-error'),
    text: 'The workspace needs a name.',
  },
  {
    name: 'a mounted folder deleted meanwhile',
    act: async (page, { tp, rights }) => {
      const doomed = await rights.folder('Doomed ' + Date.now(), rights.folders.media.id);
      await page.reload();
      await page.getByLabel('Kind').selectOption('folder');
      await page.getByLabel('What').selectOption({ label: `Media / ${doomed.name}` });
      await page.getByRole('button', { name: 'Add mount' }).click();
      await tp.api.must('DELETE', `/file-folders/${doomed.id}`, undefined, 204);
      return doomed;
    },
    at: (page, doomed) => page.locator(`li[data-mount="folder:${doomed.id}"] .field-error`),
    text: 'It does not exist in the CMS.',
  },
];

for (const c of refusals) {
  test(`refused: ${c.name}, shown where it belongs`, async ({ tp, rights, page }) => {
    await tp.signIn(page);
    await page.goto(tp.url + `/#/admin/workspaces/${rights.base.id}`);
    await expect(stage(page, 1).getByLabel('Name', { exact: true })).toHaveValue('Desk');
    const made = await c.act(page, { tp, rights });
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await expect(c.at(page, made)).toHaveText(c.text);
    const stored = await tp.api.get(`/workspaces/${rights.base.id}`);
    await check('nothing was stored', stored.name === 'Base' && stored.chain.stages.length === 1 && stored.mounts.length === 2, stored);
  });
}

test('the chain stops at ten stages and says why', async ({ tp, rights, page }) => {
  await tp.signIn(page);
  await page.goto(tp.url + `/#/admin/workspaces/${rights.base.id}`);
  const add = page.getByRole('button', { name: 'Add stage' });
  for (let i = 1; i < 10; i++) await add.click();
  await expect(page.locator('#ws-chain li.stage')).toHaveCount(10);
  await expect(add).toBeDisabled();
  await expect(page.locator('#ws-chain .btn-with-reason .reason').last()).toHaveText('A chain has at most 10 stages.');
});

test('deleting a workspace with packages offers archiving; one without packages goes', async ({ tp, page }) => {
  const busy = await tp.api.must('POST', '/workspaces', { name: 'Busy ' + Date.now(), mounts: [{ kind: 'collection', ref: 1 }] }, 201);
  await tp.api.must('POST', `/workspaces/${busy.id}/packages`, { title: 'Spring issue' }, 201);
  const idle = await tp.api.must('POST', '/workspaces', { name: 'Idle ' + Date.now() }, 201);
  await tp.signIn(page);

  await page.goto(tp.url + `/#/admin/workspaces/${busy.id}`);
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Delete workspace' }).click();
  await expect(dialog.locator('.alert')).toHaveText('The workspace has 1 package, so it cannot be deleted. Archive it instead.');
  await dialog.getByRole('button', { name: 'Archive instead' }).click();
  await expect(page.locator('.page-head .badge', { hasText: 'Archived' })).toBeVisible();
  expect((await tp.api.get(`/workspaces/${busy.id}`)).archived).toBe(true);
  await page.getByRole('button', { name: 'Unarchive' }).click();
  await expect(page.getByRole('button', { name: 'Archive', exact: true })).toBeVisible();
  expect((await tp.api.get(`/workspaces/${busy.id}`)).archived).toBe(false);

  await page.goto(tp.url + `/#/admin/workspaces/${idle.id}`);
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete workspace' }).click();
  await expect(page).toHaveURL(/#\/admin\/workspaces$/);
  await expect(page.getByRole('link', { name: idle.name })).toHaveCount(0);
  expect((await tp.api.call('GET', `/workspaces/${idle.id}`)).status).toBe(404);
  await expectAccessible(page, { include: 'main' });
});

test('an owner changes the team and freezes; a member sees why he cannot', async ({ tp, rights, browser }) => {
  const ownerCtx = await browser.newContext();
  await tp.signIn(ownerCtx, 'otto', password);
  const owner = await ownerCtx.newPage();
  await owner.goto(tp.url + `/#/workspaces/${rights.base.id}`);
  await owner.getByRole('link', { name: 'Change team and freeze' }).click();
  await expect(owner).toHaveURL(new RegExp(`#/workspaces/${rights.base.id}/team$`));
  await addPrincipal(owner.locator('#team-edit'), 'members', 'Rita Reviewer (rita)');
  await owner.locator('#team-edit').getByRole('button', { name: 'Save', exact: true }).click();
  await expect(owner.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();
  const members = (await tp.api.get(`/workspaces/${rights.base.id}`)).members.map((m) => m.label);
  expect(members).toEqual(['Editors', 'Rita Reviewer']);
  await owner.getByRole('button', { name: 'Freeze' }).click();
  await expect(owner.getByRole('button', { name: 'Unfreeze' })).toBeVisible();
  expect((await tp.api.get(`/workspaces/${rights.base.id}`)).frozen_by).toBe('Otto Owner');
  await expectAccessible(owner, { include: 'main' });
  await owner.getByRole('button', { name: 'Unfreeze' }).click();
  await expect(owner.getByRole('button', { name: 'Freeze' })).toBeVisible();
  // Back as it was for the other tests.
  await owner.locator('#team-edit').getByRole('button', { name: 'Remove Rita Reviewer' }).click();
  await owner.locator('#team-edit').getByRole('button', { name: 'Save', exact: true }).click();
  await expect(owner.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();
  await ownerCtx.close();

  const memberCtx = await browser.newContext();
  await tp.signIn(memberCtx, 'mia', password);
  const member = await memberCtx.newPage();
  await member.goto(tp.url + `/#/workspaces/${rights.base.id}/team`);
  await expect(member.getByRole('button', { name: 'Freeze' })).toBeDisabled();
  await expect(member.locator('#team-freeze .reason')).toHaveText('Only owners and administrators may change this.');
  await memberCtx.close();
});
