// Passkeys through the front end: with a virtual authenticator in headless Chromium, the required
// two-factor set-up is met by registering a passkey, the account lists it, and the sign-in page
// signs in with it.
import { check, expect, test } from './lib/fixtures.mjs';

const password = 'passkey ui password 1';

test('the front end registers a passkey and signs in with it', { tag: '@desktop' }, async ({ page, context, freshServer }) => {
  const { url } = await freshServer();
  const step = test.step;
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
  });

  await page.goto(url + '/');
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Repeat the password').fill(password);
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await page.getByRole('heading', { name: 'Secure your account' }).waitFor();

  // A wrong password is refused beside its field before the browser is asked.
  await page.getByRole('button', { name: 'Register a passkey instead' }).click();
  await page.getByLabel('Name').fill('Test key');
  await page.getByLabel('Current password').fill('not it');
  await page.getByRole('button', { name: 'Add passkey' }).click();
  await step('a wrong password is shown beside the password field', async () => {
    await expect(page.getByText('The current password is wrong.')).toBeVisible();
  });

  await page.getByLabel('Current password').fill(password);
  await page.getByRole('button', { name: 'Add passkey' }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  await check('registering a passkey meets the two-factor rule', credentials.length === 1, credentials.length);

  await page.getByRole('link', { name: 'My account' }).first().click();
  await step('the account lists the passkey', async () => {
    await expect(page.locator('#passkeys').getByText('Test key')).toBeVisible();
  });

  await page.locator('.user-button').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
  await step('the sign-in page signs in with the passkey', async () => {
    await expect(page.getByRole('navigation', { name: 'Main navigation' })).toBeVisible();
  });
  await page.getByRole('link', { name: 'My account' }).first().click();
  await step('the passkey shows its last use', async () => {
    await expect(page.locator('#passkeys').getByText(/last used/)).toBeVisible();
  });
});
