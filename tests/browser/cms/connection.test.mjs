// The CMS connection, its schema inbox and the audit of a release, one administrator's road
// against the real program and the fake CMS: test, then connect; the webhook works once the
// public address is set; a field added in the CMS shows up after "sync now" and in the inbox;
// released with a grant it leaves the open list; a removed field can only be dismissed;
// disconnecting keeps areas and fields.
import { expect, expectAccessible, test } from './fixtures.mjs';

test.use({ tpSeed: { connect: false, pages: 3, items: 2 } });
test.describe.configure({ mode: 'serial' });

test('test, then connect; the webhook works once the public address is set', { tag: '@desktop' }, async ({ tp, page, screenshots }) => {
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/cms');
  await expect(page.getByText('No CMS is connected yet.')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Sync now' })).toHaveCount(0);

  await page.getByLabel('CMS address').fill(tp.cms.url);
  const token = page.getByLabel('API token');
  await expect(token).toHaveAttribute('autocomplete', 'off');
  await token.fill(tp.cms.token);
  await page.getByRole('button', { name: 'Test connection' }).click();
  const result = page.getByRole('status').filter({ hasText: 'The CMS answers' });
  await expect(result).toContainText('v0.5.0');
  await expect(result).toContainText('sites: 1, collections: 1, block types: 0');
  // A test stores nothing.
  expect((await tp.api.get('/cms')).connected).toBe(false);

  // Without a public address the webhook cannot be set up, and the page says why.
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'State' })).toBeVisible();
  const hook = page.locator('#cms-webhook');
  await expect(hook.locator('[data-webhook-state="none"]')).toBeVisible();
  await expect(hook).toContainText('No public address of TavrinPublish is set');
  await expect(page.locator('#cms-status')).toContainText('v0.5.0');
  await expect(token).toHaveValue('');
  await expect(page.getByText('A token is stored for this address')).toBeVisible();

  // The suggested public address, saved without a token (the stored one is kept): the fake CMS's
  // signed test delivery arrives and the webhook works.
  await page.getByRole('button', { name: `Use ${tp.url}` }).click();
  await expect(page.getByLabel('Public address of TavrinPublish')).toHaveValue(tp.url);
  await page.getByRole('button', { name: 'Save changes' }).click();
  await expect(hook.locator('[data-webhook-state="ok"]')).toBeVisible();
  await expect(hook.getByText(`${tp.url}/api/v1/cms/webhook`)).toBeVisible();
  await expect(hook).toContainText('ping');
  await expectAccessible(page);
  await screenshots(page, 'cms-connection', '#cms-webhook');
});

test('a field added in the CMS: sync now, the inbox, release with a grant, the audit', { tag: '@desktop' }, async ({ tp, page, fake, screenshots }) => {
  await tp.signIn(page);
  await fake.editSchema((s) => s.collections[0].fields.push({ name: 'subtitle', label: 'Subtitle', type: 'text', required: true }));
  const group = await tp.api.must('POST', '/groups', { name: 'Proofreaders', description: '' }, 201);

  await page.goto(tp.url + '/#/admin/cms');
  const sync = page.getByRole('button', { name: 'Sync now' });
  await sync.click();
  const counts = page.getByRole('status').filter({ hasText: 'Synchronisation finished' });
  await expect(counts).toBeVisible();
  const count = (name) => counts.locator('dt', { hasText: name }).locator('xpath=following-sibling::dd[1]');
  await expect(count('New fields')).toHaveText('1');
  await expect(count('New inbox entries')).toHaveText('1');
  await expect(sync).toBeEnabled();

  // The menu badge counts the open entries.
  const open = (await tp.api.get('/cms/inbox/count')).open;
  await expect(page.getByRole('link', { name: /CMS connection/ })).toContainText(String(open));

  await page.getByRole('link', { name: /Schema inbox/ }).first().click();
  const group1 = page.getByRole('region', { name: 'Collection Articles' });
  const row = group1.locator('tr[data-entry="collection:1#subtitle"]');
  await expect(row).toContainText('required, without default value');
  await expect(row).toContainText('new');
  await expectAccessible(page);
  await screenshots(page, 'cms-inbox', 'tr[data-entry]');

  // Nothing selected: every action says why it is disabled.
  await expect(page.getByRole('button', { name: 'Release…' })).toBeDisabled();
  await expect(page.getByRole('region', { name: 'Selected entries' })).toContainText('Select entries first.');

  await row.getByRole('checkbox', { name: 'Select Subtitle' }).check();
  await expect(page.getByRole('button', { name: 'Dismiss' })).toBeDisabled();
  await expect(page.getByRole('region', { name: 'Selected entries' })).toContainText('New entries must be released or hidden.');
  await page.getByRole('button', { name: 'Release…' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText('applies in the collection Articles');
  // The dialog starts with one grant row; choosing its group is the grant.
  await dialog.getByLabel('Group').selectOption({ label: 'Proofreaders' });
  await dialog.getByLabel('Access to the fields').selectOption('editable');
  await dialog.getByRole('button', { name: 'Release', exact: true }).click();
  await expect(page.getByRole('status').filter({ hasText: '1 entry released.' })).toBeVisible();
  await expect(page.locator('tr[data-entry="collection:1#subtitle"]')).toHaveCount(0);
  await expect(page.getByRole('link', { name: /CMS connection/ })).toContainText(String(open - 1));

  // The grant is stored for the collection's area, and the audit names the release.
  const rights = await tp.api.get(`/permissions/groups/${group.id}`);
  expect(rights.fields['collection:1']).toEqual({ 'collection:1#subtitle': 'editable' });
  await page.goto(tp.url + '/#/admin/audit');
  await expect(page.getByRole('cell', { name: 'Released' }).first()).toBeVisible();
  await expect(page.getByRole('row', { name: /Released/ }).first()).toContainText('Subtitle');
});

test('a removed field can only be dismissed; a stale selection names the entry', { tag: '@desktop' }, async ({ tp, page, fake }) => {
  await tp.signIn(page);
  await fake.editSchema((s) => {
    s.collections[0].fields = s.collections[0].fields.filter((f) => f.name !== 'subtitle');
  });
  await tp.api.must('POST', '/cms/sync');
  await page.goto(tp.url + '/#/admin/cms/inbox');
  const row = page.locator('tr[data-entry="collection:1#subtitle"]');
  await expect(row).toContainText('removed');
  await row.getByRole('checkbox').check();
  const bar = page.getByRole('region', { name: 'Selected entries' });
  await expect(bar.getByRole('button', { name: 'Release…' })).toBeDisabled();
  await expect(bar.getByRole('button', { name: 'Hide' })).toBeDisabled();
  await expect(bar).toContainText('Removed entries can only be dismissed.');

  // Another administrator deals with an entry meanwhile: the refusal reloads and names it.
  const title = page.locator('tr[data-entry="page#title"]');
  await title.getByRole('checkbox').check();
  const entries = (await tp.api.get('/cms/inbox')).entries;
  const titleEntry = entries.find((e) => e.key === 'page#title');
  await tp.api.must('POST', '/cms/inbox/resolve', { ids: [titleEntry.id], action: 'hide', grants: [] });
  await row.getByRole('checkbox').uncheck();
  await bar.getByRole('button', { name: 'Hide' }).click();
  await expect(page.getByRole('alert').filter({ hasText: '“title” has already been dealt with' })).toBeVisible();
  await expect(title).toHaveCount(0);

  await row.getByRole('checkbox').check();
  await bar.getByRole('button', { name: 'Dismiss' }).click();
  await expect(page.getByRole('status').filter({ hasText: '1 entry dismissed.' })).toBeVisible();
  await expect(row).toHaveCount(0);
  await page.getByLabel('Show').selectOption('done');
  await expect(page.locator('tr[data-entry="collection:1#subtitle"]').first()).toContainText(`dismissed by ${tp.admin.username}`);
});

test('disconnecting keeps areas, fields and their counts', { tag: '@desktop' }, async ({ tp, page }) => {
  await tp.signIn(page);
  const before = await tp.api.get('/cms/schema');
  const status = (await tp.api.get('/cms')).status;
  await page.goto(tp.url + '/#/admin/cms');
  await page.locator('#cms-disconnect').getByRole('button', { name: 'Disconnect' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText('The mirrored areas and fields, the rights granted on them and every package stay');
  await dialog.getByRole('button', { name: 'Disconnect' }).click();
  await expect(page.getByText('The CMS is disconnected.')).toBeVisible();
  await expect(page.getByText(`Kept from the last connection: ${status.areas} areas and ${status.fields} fields.`)).toBeVisible();
  await expect(page.getByRole('button', { name: 'Connect', exact: true })).toBeVisible();
  const after = await tp.api.get('/cms/schema');
  expect(after.areas.map((a) => a.key)).toEqual(before.areas.map((a) => a.key));
  expect(after.fields.length).toBe(before.fields.length);
});
