// The administrator's first hour on an installation whose CMS is not connected yet: the home
// lists the steps to a team at work with links, screens that need the CMS say so as information,
// the schema inbox is released with a grant in three clicks, and the workspace form points at
// its first wrong field and warns about a chain or team that cannot get a package through.
// (The tests build on each other in file order: one worker of their own.)
import { check, expect, expectAccessible, test } from '../lib/fixtures.mjs';

test.use({ tpSeed: { connect: false, pages: 4, items: 2, name: 'first-hour' } });

const steps = [
  { id: 'cms', link: 'Connect the CMS', heading: 'CMS connection' },
  { id: 'schema', link: 'Release the schema', heading: 'Schema inbox' },
  { id: 'group', link: 'Give a group rights', heading: 'Groups' },
  { id: 'users', link: 'Add people', heading: 'Users' },
  { id: 'workspace', link: 'Set up a workspace with mounts, team and review chain', heading: /^(New workspace|Workspaces)$/ },
  { id: 'publisher', link: 'Make sure someone in the team may publish', heading: 'Workspaces' },
];

test('a fresh installation: the home lists the missing steps and each link opens its screen', async ({ tp, page, screenshots }) => {
  await tp.signIn(page);
  await page.goto(tp.url + '/#/');
  const list = page.getByRole('region', { name: 'Getting started' });
  await expect(list).toContainText('6 steps are left');
  for (const s of steps) await expect(list.locator(`[data-step="${s.id}"]`)).toContainText('to do');
  await expectAccessible(page);
  await screenshots(page, 'first-steps', '#first-steps');
  for (const s of steps) {
    await page.goto(tp.url + '/#/');
    await list.getByRole('link', { name: s.link }).click();
    await expect(page.getByRole('heading', { level: 1, name: s.heading })).toBeVisible();
  }

  // Files and Translations need the CMS: they say so as information, with the way to connect it.
  for (const path of ['/#/files', '/#/translations']) {
    await page.goto(tp.url + path);
    const note = page.locator('.alert-info').filter({ hasText: 'No CMS is connected yet.' });
    await expect(note).toBeVisible();
    await expect(page.locator('.alert-error')).toHaveCount(0);
    await note.getByRole('link', { name: 'Connect the CMS' }).click();
    await expect(page).toHaveURL(/#\/admin\/cms$/);
  }
});

test('the schema inbox: labels, one state per row, select all, and release all new with a grant in three clicks', async ({ tp, page, screenshots }) => {
  await tp.api.must('PUT', '/cms', { url: tp.cms.url, token: tp.cms.token, public_url: tp.url });
  await tp.api.must('POST', '/cms/sync');
  const group = await tp.api.must('POST', '/groups', { name: 'Editors', description: '' }, 201);
  const { entries } = await tp.api.get('/cms/inbox?state=open');
  expect(entries.length).toBeGreaterThan(10);

  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/cms/inbox');
  // Entries carry the names editors see, the key below; a new entry says "new" once.
  const metaTitle = entries.find((e) => e.key.endsWith('#meta_title'));
  const row = page.locator(`tr[data-entry="${metaTitle.key}"]`);
  await expect(row.locator('strong')).toHaveText('Title for search engines');
  await expect(row.locator('code').first()).toHaveText(metaTitle.key);
  await expect(row.getByText('new', { exact: true })).toHaveCount(1);
  if (entries.some((e) => e.key === 'globals')) await expect(page.locator('tr[data-entry="globals"] strong')).toHaveText('All global blocks');

  // Select all: overall and per origin group.
  const bar = page.getByRole('region', { name: 'Selected entries' });
  await page.getByRole('checkbox', { name: 'Select all', exact: true }).check();
  await expect(bar).toContainText(`${entries.length} selected`);
  await page.getByRole('checkbox', { name: 'Select all', exact: true }).uncheck();
  await expect(bar).toContainText('0 selected');
  const pageFields = entries.filter((e) => e.origin === 'page').length;
  await page.getByRole('checkbox', { name: 'Select all of Page fields' }).check();
  await expect(bar).toContainText(`${pageFields} selected`);
  await page.getByRole('checkbox', { name: 'Select all of Page fields' }).uncheck();
  await expectAccessible(page);
  await screenshots(page, 'inbox-select-all', 'tr[data-entry]');

  // Cancelling the dialog gives focus back to the button that opened it.
  const releaseAll = page.getByRole('button', { name: `Release all ${entries.length} new…` });
  await releaseAll.click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await expect(releaseAll).toBeFocused();

  // Three clicks: release all new, choose the group, release.
  let clicks = 0;
  const click = async (locator) => {
    clicks++;
    await locator.click();
  };
  await click(releaseAll);
  const dialog = page.getByRole('dialog');
  clicks++;
  await dialog.getByLabel('Group').selectOption({ label: 'Editors' });
  await click(dialog.getByRole('button', { name: 'Release', exact: true }));
  await expect(page.getByRole('status').filter({ hasText: `${entries.length} entries released.` })).toBeVisible();
  await check('clicks to release a fresh schema', clicks <= 3, clicks);
  expect((await tp.api.get('/cms/inbox/count')).open).toBe(0);
  const rights = await tp.api.get(`/permissions/groups/${group.id}`);
  expect(Object.keys(rights.areas).length).toBeGreaterThan(0);
  expect(Object.values(rights.areas)[0]).toContain('read');

  // The home now counts those steps as done.
  await page.goto(tp.url + '/#/');
  const list = page.getByRole('region', { name: 'Getting started' });
  for (const id of ['cms', 'schema', 'group']) await expect(list.locator(`[data-step="${id}"]`)).toContainText('done');
  await expect(list.locator('[data-step="users"]')).toContainText('to do');
});

const stage = (page, n) => page.locator(`#ws-chain li[data-stage="${n}"]`);
async function addPrincipal(scope, list, label) {
  const box = scope.locator(`[data-principals="${list}"]`);
  await box.locator('select').selectOption({ label });
  await box.getByRole('button', { name: 'Add' }).click();
}

test('the workspace form: the first wrong field gets focus, creation is confirmed, and a chain or team that cannot finish is warned about', async ({ tp, page, screenshots }) => {
  const groups = await tp.api.get('/groups');
  const editors = groups.find((g) => g.name === 'Editors') ?? (await tp.api.must('POST', '/groups', { name: 'Editors', description: '' }, 201));
  const eve = await tp.api.must('POST', '/users', { username: 'eve', display_name: 'Eve Editor', password: 'eve password 12345', role: 'user' }, 201);
  await tp.api.must('POST', `/groups/${editors.id}/members`, { user_id: eve.id });

  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/workspaces/new');
  await page.getByLabel('Kind').selectOption('collection');
  await page.getByLabel('What').selectOption({ label: 'Articles' });
  await page.getByRole('button', { name: 'Add mount' }).click();
  await addPrincipal(page.locator('#ws-team'), 'members', 'Editors');
  await page.getByRole('button', { name: 'Add stage' }).click();
  await stage(page, 1).getByLabel('Name', { exact: true }).fill('Desk');
  await addPrincipal(stage(page, 1), 'reviewers', 'Eve Editor (eve)');
  await stage(page, 1).getByLabel('Deadline in days').fill('400');

  // Two mistakes: both are shown at once, focus is on the first, the name at the top.
  await page.getByRole('button', { name: 'Create workspace' }).click();
  await expect(page.locator('#ws-general').getByLabel('Name')).toBeFocused();
  await expect(page.locator('#ws-general .field-error')).toHaveText('The workspace needs a name.');
  await expect(stage(page, 1).locator('.stage-error')).toHaveText('Stage “Desk”: the deadline must be from 0 to 365 days.');

  // One mistake far down the form: focus (and the view) go to its field.
  await page.locator('#ws-general').getByLabel('Name').fill('Newsroom');
  await page.getByRole('button', { name: 'Create workspace' }).click();
  const deadline = stage(page, 1).getByLabel('Deadline in days');
  await expect(deadline).toBeFocused();
  await expect(deadline).toBeInViewport();
  await expect(page.locator('#ws-general .field-error')).toHaveCount(0);

  await deadline.fill('2');
  await page.getByRole('button', { name: 'Create workspace' }).click();
  await expect(page).toHaveURL(/#\/admin\/workspaces\/\d+$/);
  await expect(page.getByRole('status').filter({ hasText: 'Workspace “Newsroom” created.' })).toBeVisible();

  // Eve is the only reviewer and may also submit; nobody in the team may publish the articles.
  const warning = page.locator('.alert-warning').filter({ hasText: 'cannot get through yet' });
  await expect(warning).toContainText('Stage “Desk”: when Eve Editor submits a package, nobody else may approve it.');
  await expect(warning).toContainText('Nobody in the team may publish: Articles.');
  await expectAccessible(page, { include: 'main' });
  await screenshots(page, 'workspace-warnings', '.alert-warning');

  // Rights to publish for the team's group end that warning.
  const areas = (await tp.api.get(`/permissions/groups/${editors.id}`)).areas;
  const patch = Object.fromEntries(Object.keys(areas).map((a) => [a, ['read', 'edit', 'create', 'publish']]));
  await tp.api.must('PUT', `/permissions/groups/${editors.id}`, { areas: patch });
  await page.reload();
  await expect(warning).toContainText('when Eve Editor submits');
  await expect(warning).not.toContainText('Nobody in the team may publish');
});
