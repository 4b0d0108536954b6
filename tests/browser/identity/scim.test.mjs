// SCIM settings in a real browser: switching on needs a token first; a token is shown once (a
// reload shows only its hint); switched on, a scripted SCIM request shows as last use; replacing
// asks first; revoking switches SCIM off.
import { check, expect, expectAccessible, password, test } from './fixtures.mjs';

test('token, switch, last use, replace and revoke', { tag: '@desktop' }, async ({ page, installation, screenshots }) => {
  const { url } = await installation();
  const scimGet = (token) => fetch(url.replace('localhost', '127.0.0.1') + '/scim/v2/Users', { headers: { Authorization: 'Bearer ' + token } }).then((r) => r.status);
  const badge = page.locator('#scim-endpoint .badge');
  const lastUse = page.locator('[data-last-used]');

  await page.goto(url + '/');
  await page.getByLabel('User name or e-mail address').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('link', { name: 'SCIM provisioning' }).click();
  await page.getByRole('heading', { name: 'SCIM provisioning', level: 1 }).waitFor();

  await expect(page.getByRole('button', { name: 'Switch on' })).toBeDisabled();
  await expect(page.getByText('Issue an access token first.')).toBeVisible();
  await expect(page.locator('#scim-endpoint code.address')).toHaveText(url + '/scim/v2');

  // Issued: shown once, then only its last four characters.
  await page.getByRole('button', { name: 'Issue a token' }).click();
  const token = await page.getByRole('dialog').locator('[data-token]').textContent();
  expect(token).toMatch(/^scim_[A-Za-z0-9_-]{43}$/);
  await expectAccessible(page);
  await page.getByRole('dialog').getByRole('button', { name: 'Done' }).click();
  await page.reload();
  await expect(page.locator('[data-hint]')).toHaveText('…' + token.slice(-4));
  await check('after a reload the token is not on the page', !(await page.content()).includes(token));
  await expect(badge).toHaveText('Off');
  await expect(lastUse).toHaveText('never');
  await check('SCIM refuses the token while off', (await scimGet(token)) === 403);

  // On; a scripted request shows as last use.
  await page.getByRole('button', { name: 'Switch on' }).click();
  await expect(badge).toHaveText('On');
  await check('a SCIM request with the token is served', (await scimGet(token)) === 200);
  await page.reload();
  await expect(lastUse).not.toHaveText('never');
  await expectAccessible(page);
  await screenshots(page, 'scim-settings', '[data-hint]');

  // Replacing asks first; the old token stops working, SCIM stays on.
  await page.getByRole('button', { name: 'Replace the token' }).click();
  await page.getByRole('dialog', { name: 'Replace the access token?' }).getByRole('button', { name: 'Replace the token' }).click();
  const second = await page.getByRole('dialog', { name: 'New access token' }).locator('[data-token]').textContent();
  await page.getByRole('dialog').getByRole('button', { name: 'Done' }).click();
  await check('a replaced token stops working and the new one works', (await scimGet(token)) === 401 && (await scimGet(second)) === 200);
  await expect(badge).toHaveText('On');

  // Revoking switches off.
  await page.getByRole('button', { name: 'Revoke' }).click();
  await page.getByRole('dialog', { name: 'Revoke the access token?' }).getByRole('button', { name: 'Revoke' }).click();
  await expect(badge).toHaveText('Off');
  await expect(page.getByText('No token exists.')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Switch on' })).toBeDisabled();
  await check('the revoked token is refused', (await scimGet(second)) === 401);
});
