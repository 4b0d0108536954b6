// Group rights, field and folder rules and effective rights: an administrator grants "edit" on
// the collection and hides one field, the member's own rights lack the field and the effective
// rights name the rule and the group; a folder rule shows as inherited below its folder; the
// permissions page shows its two sections one at a time, each with one Save.
import { check, expect, expectAccessible, password, test } from './fixtures.mjs';

const area = (page, key) => page.locator(`fieldset[data-area="${key}"]`);

test('grant edit on the collection and hide a field: only the changes are sent, the member sees the result', { tag: '@phone' }, async ({ tp, rights, page, browser, screenshots }) => {
  test.setTimeout(360_000); // two screens with screenshots in four variants each on a busy machine
  const { editors } = rights.groups;
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/permissions');
  await page.getByLabel('Group', { exact: true }).selectOption({ label: 'Editors' });
  await expect(page).toHaveURL(new RegExp(`#/admin/permissions/${editors.id}$`));

  const articles = area(page, 'collection:1');
  await articles.getByLabel('Edit', { exact: true }).check();
  const read = articles.getByRole('checkbox', { name: 'Read (implied)' });
  await expect(read).toBeChecked();
  await expect(read).toBeDisabled();
  await articles.locator('summary').click();
  const body = articles.getByLabel('Body', { exact: true });
  await expect(body.locator('option').first()).toHaveText('Default (Editable)');
  await body.selectOption('hidden');

  // Another administrator sets a rule on another field meanwhile; it must survive this save.
  await tp.api.must('PUT', `/permissions/groups/${editors.id}`, { fields: { 'collection:1': { 'collection:1#title': 'readonly' } } });

  const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/permissions/groups/${editors.id}`));
  await page.getByRole('button', { name: 'Save 2 changes' }).click();
  expect((await sent).postDataJSON()).toEqual({
    areas: { 'collection:1': ['read', 'edit'] },
    fields: { 'collection:1': { 'collection:1#body': 'hidden' } },
  });
  await expect(page.getByRole('status').filter({ hasText: 'Saved' }).first()).toBeVisible();
  // The screen shows the server's answer, with the other administrator's rule in it.
  await expect(articles.getByLabel('Title', { exact: true })).toHaveValue('readonly');
  const stored = await tp.api.get(`/permissions/groups/${editors.id}`);
  await check('both field rules are stored', stored.fields['collection:1']['collection:1#title'] === 'readonly' && stored.fields['collection:1']['collection:1#body'] === 'hidden', stored.fields);
  await expect(page.locator('.rights-areas').getByRole('button', { name: 'Save', exact: true })).toBeDisabled();
  await expectAccessible(page, { include: 'main' });
  await screenshots(page, 'rights-tab', 'fieldset[data-area="collection:1"]');

  // The member's own rights: the collection with "edit", the hidden field not listed.
  const member = await browser.newContext();
  await tp.signIn(member, 'mia', password);
  const mine = await member.newPage();
  await mine.goto(tp.url + '/#/account');
  const own = mine.locator('#my-rights [data-area="collection:1"]');
  await expect(own.getByText('Edit', { exact: true })).toBeVisible();
  await own.locator('summary').click();
  await expect(own.locator('tr[data-field="collection:1#title"]')).toContainText('Read-only');
  await expect(own.locator('tr[data-field="collection:1#body"]')).toHaveCount(0);
  await expectAccessible(mine, { include: '#my-rights' });
  await member.close();

  // The effective rights of the member: the field hidden by a field rule of Editors.
  await page.goto(tp.url + `/#/admin/users/${rights.users.mia.id}/rights`);
  const eff = page.locator('#eff-areas [data-area="collection:1"]');
  await expect(eff).toContainText('granted by Editors');
  await eff.locator('summary').click();
  const row = eff.locator('tr[data-field="collection:1#body"]');
  await expect(row.locator('td').nth(1)).toHaveText('Hidden');
  await expect(row.locator('td').nth(2)).toHaveText('field rule');
  await expect(row.locator('td').nth(3)).toHaveText('Editors');
  await expect(page.locator('#eff-groups')).toContainText('Editors');
  await expectAccessible(page, { include: 'main' });
  await screenshots(page, 'effective-rights', '#eff-areas [data-area="collection:1"]');
});

test('a refused change names its area and keeps the entries', async ({ tp, rights, page }) => {
  await tp.signIn(page);
  await page.goto(tp.url + `/#/admin/permissions/${rights.groups.legal.id}`);
  const articles = area(page, 'collection:1');
  await articles.getByLabel('Publish', { exact: true }).check();
  // The server refuses the area (as it does for one that left the schema meanwhile).
  await page.route('**/api/v1/permissions/groups/*', (route) =>
    route.request().method() === 'PUT'
      ? route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'unknown area collection:1', code: 'perm.areaUnknown', params: { area: 'collection:1' } }) })
      : route.continue(),
  );
  await page.getByRole('button', { name: 'Save 1 change' }).click();
  await expect(articles.locator('.field-error')).toHaveText('Unknown area collection:1.');
  await expect(articles.getByLabel('Publish', { exact: true })).toBeChecked();
});

test('a folder rule shows as inherited below its folder', async ({ tp, rights, page }) => {
  const { media, sub } = rights.folders;
  await tp.signIn(page);
  await page.goto(tp.url + `/#/admin/groups/${rights.groups.legal.id}/folders`);
  await expect(page.getByText(/only take effect in folders below a folder mount/)).toBeVisible();
  const mediaRow = page.locator(`tr[data-folder="${media.id}"]`);
  const subRow = page.locator(`tr[data-folder="${sub.id}"]`);
  await mediaRow.getByLabel('Edit in Media').check();
  await expect(subRow.locator('td').last()).toHaveText('Read, Edit from Media');
  const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/files'));
  await page.locator('.rights-folders').getByRole('button', { name: 'Save 1 change' }).click();
  expect((await sent).postDataJSON()).toEqual({ folders: { [String(media.id)]: ['read', 'edit'] } });
  await page.reload();
  await expect(subRow.locator('td').last()).toHaveText('Read, Edit from Media');
  await expect(subRow.getByLabel('Edit in Media / Sub')).not.toBeChecked();
  await expectAccessible(page, { include: '.rights-folders' });
});

test('the permissions page shows one section at a time, each with its one Save', async ({ tp, rights, page }) => {
  await tp.signIn(page);
  await page.goto(tp.url + `/#/admin/permissions/${rights.groups.legal.id}`);
  const tabs = page.getByRole('tablist', { name: 'Sections of the rights' }).getByRole('tab');
  await expect(tabs).toHaveText(['Areas', 'Media folders']);
  for (const name of ['Media folders', 'Areas']) {
    await tabs.filter({ hasText: name }).click();
    await expect(tabs.filter({ hasText: name })).toHaveAttribute('aria-selected', 'true');
    await expect(page.getByRole('tabpanel').locator('.loading')).toHaveCount(0);
    await expect(page.locator('main').getByRole('button', { name: /^Save/ })).toHaveCount(1);
  }
  await tabs.first().focus();
  await page.keyboard.press('ArrowRight');
  await expect(page).toHaveURL(new RegExp(`#/admin/permissions/${rights.groups.legal.id}\\?section=folders$`));
  await expect(page.locator('.rights-folders')).toBeVisible();
  await expectAccessible(page, { include: 'main' });
});
