// SCIM settings in a real browser: switching on needs a token first; a token is shown once (a
// reload shows only its hint); switched on, a scripted SCIM request shows as last use; replacing
// asks first; revoking switches SCIM off.
import { base, check, finish, screenshots, start } from './lib/harness.mjs';
import { setupAdmin } from './lib/identity.mjs';

const password = 'scim admin password 1';
await setupAdmin(base, 'admin', password);
const { page, problems, close } = await start();

const scimGet = (token) => fetch(base + '/scim/v2/Users', { headers: { Authorization: 'Bearer ' + token } }).then((r) => r.status);
const badge = page.locator('#scim-endpoint .badge');

try {
  await page.goto(base + '/');
  await page.getByLabel('User name or e-mail address').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  await page.getByRole('link', { name: 'SCIM provisioning' }).click();
  await page.getByRole('heading', { name: 'SCIM provisioning', level: 1 }).waitFor();

  const on = page.getByRole('button', { name: 'Switch on' });
  check('without a token, switching on is disabled and says why', (await on.isDisabled()) && (await page.getByText('Issue an access token first.').isVisible()));
  check('the base address ends in /scim/v2', (await page.locator('#scim-endpoint code.address').textContent()) === base + '/scim/v2');

  // Issue: shown once, then only its last four characters.
  await page.getByRole('button', { name: 'Issue a token' }).click();
  const token = await page.getByRole('dialog').locator('[data-token]').textContent();
  check('the new token is shown in full', /^scim_[A-Za-z0-9_-]{43}$/.test(token ?? ''), token);
  await page.getByRole('dialog').getByRole('button', { name: 'Done' }).click();
  await page.reload();
  await page.locator('[data-hint]').waitFor();
  const hint = await page.locator('[data-hint]').textContent();
  check('after a reload only the hint is shown', hint === '…' + token.slice(-4) && !(await page.content()).includes(token), hint);
  check('the endpoint is off and unused', (await badge.textContent()) === 'Off' && (await page.locator('[data-last-used]').textContent()) === 'never');
  check('SCIM refuses the token while off', (await scimGet(token)) === 403);

  // On; a scripted request shows as last use.
  await page.getByRole('button', { name: 'Switch on' }).click();
  await badge.getByText('On').waitFor();
  check('a SCIM request with the token is served', (await scimGet(token)) === 200);
  await page.reload();
  await page.locator('[data-hint]').waitFor();
  const used = await page.locator('[data-last-used]').textContent();
  check('the request shows as last use', used !== 'never', used);
  await screenshots(page, 'scim-settings', '[data-hint]');

  // Replacing asks first; the old token stops working, SCIM stays on.
  await page.getByRole('button', { name: 'Replace the token' }).click();
  const ask = page.getByRole('dialog', { name: 'Replace the access token?' });
  await ask.getByRole('button', { name: 'Replace the token' }).click();
  const second = await page.getByRole('dialog', { name: 'New access token' }).locator('[data-token]').textContent();
  await page.getByRole('dialog').getByRole('button', { name: 'Done' }).click();
  check('a replaced token stops working and the new one works', (await scimGet(token)) === 401 && (await scimGet(second)) === 200 && (await badge.textContent()) === 'On');

  // Revoking switches off.
  await page.getByRole('button', { name: 'Revoke' }).click();
  await page.getByRole('dialog', { name: 'Revoke the access token?' }).getByRole('button', { name: 'Revoke' }).click();
  await badge.getByText('Off').waitFor();
  check('revoking switches SCIM off and leaves no token', (await page.getByText('No token exists.').isVisible()) && (await page.getByRole('button', { name: 'Switch on' }).isDisabled()) && (await scimGet(second)) === 401);
} catch (e) {
  check('the SCIM paths run through', false, String(e?.stack ?? e));
} finally {
  await close();
}
finish(problems);
