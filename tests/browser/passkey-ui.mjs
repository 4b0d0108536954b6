// Passkeys through the front end: with a virtual authenticator in headless Chromium, the required
// two-factor set-up is met by registering a passkey, the account lists it, and the sign-in page
// signs in with it.
//
// Usage: TP_URL=http://localhost:PORT node passkey-ui.mjs   (fresh server)
import { base, check, finish, start } from './lib/harness.mjs';

const password = 'passkey ui password 1';
const { context, page, problems, close } = await start();

try {
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
  });

  await page.goto(base + '/');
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
  await page.getByText('The current password is wrong.').waitFor();
  check('a wrong password is shown beside the password field', true);

  await page.getByLabel('Current password').fill(password);
  await page.getByRole('button', { name: 'Add passkey' }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  check('registering a passkey meets the two-factor rule', credentials.length === 1, credentials.length);

  await page.getByRole('link', { name: 'My account' }).first().click();
  await page.locator('#passkeys').getByText('Test key').waitFor();
  check('the account lists the passkey', true);

  await page.locator('.user-button').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  check('the sign-in page signs in with the passkey', true);
  await page.getByRole('link', { name: 'My account' }).first().click();
  await page.locator('#passkeys').getByText(/last used/).waitFor();
  check('the passkey shows its last use', true);
} catch (e) {
  check('browser run', false, String(e && e.stack ? e.stack : e));
} finally {
  await close();
}
finish(problems);
