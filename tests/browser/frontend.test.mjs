// The front end's main road in a real browser: first setup, sign-out, sign-in, the required
// two-factor set-up with a code computed from the secret shown, sign-in with the second step,
// a new user, viewing as that user and back; then German texts, a translated refusal and the
// reload offer after a changed build. Screenshots of the sign-in, account and users screens.
import { currentStep, expect, test, totp } from './lib/fixtures.mjs';

const password = 'front end password 1';

test('the main road from the first setup to German texts', { tag: '@desktop' }, async ({ page, freshServer, screenshots }) => {
  const { url } = await freshServer();
  const step = test.step;

  async function signIn(login, pass) {
    await page.getByLabel('User name or e-mail address').fill(login);
    await page.getByLabel('Password', { exact: true }).fill(pass);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  }
  async function signOutFromMenu() {
    await page.locator('.user-button').click();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  }

  await page.goto(url + '/');

  // First setup: the first administrator; two-factor sign-in stays required.
  await step('a fresh installation shows the first setup', async () => {
    await expect(page.getByRole('heading', { name: 'Set up TavrinPublish' })).toBeVisible();
  });
  await screenshots(page, 'setup', 'h1');
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Display name').fill('Ada Admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Repeat the password').fill(password);
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await step('after the setup the two-factor set-up is required', async () => {
    await expect(page.getByRole('heading', { name: 'Secure your account' })).toBeVisible();
  });

  // Sign out from the required set-up, sign in again by password.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await step('sign-out leads to the sign-in page', async () => {
    await expect(page.getByText('You have been signed out.')).toBeVisible();
  });
  await screenshots(page, 'signin', 'h1');
  await signIn('admin', password);
  await page.getByRole('heading', { name: 'Secure your account' }).waitFor();

  // TOTP set-up with a code computed from the secret on the screen (each reload starts it anew).
  await screenshots(page, 'twofactor', 'img.qr');
  const secret = await page.locator('[data-secret]').getAttribute('data-secret');
  await step('the set-up shows the secret and a QR code', async () => {
    expect(secret).toMatch(/^[A-Z2-7]{32}$/);
    await expect(page.locator('img.qr')).toBeVisible();
  });
  const enableStep = currentStep();
  await page.getByLabel('Six-digit code').fill(totp(secret, enableStep));
  await page.getByRole('button', { name: 'Activate' }).click();
  await page.getByText('Save your recovery codes').waitFor();
  await step('ten recovery codes are shown once', async () => {
    await expect(page.locator('.codes li')).toHaveCount(10);
  });
  const done = page.getByRole('button', { name: 'Continue' });
  await step('continuing needs the codes to be saved first', async () => {
    await expect(done).toBeDisabled();
  });
  await page.getByLabel('I have saved these codes in a safe place').check();
  await done.click();
  await page.getByRole('heading', { name: 'My tasks' }).waitFor();
  await step('after the set-up the shell opens', async () => {
    await expect(page.getByRole('navigation', { name: 'Main navigation' })).toBeVisible();
  });

  // Sign out, sign in with password and TOTP.
  await signOutFromMenu();
  await signIn('admin', password);
  await page.getByRole('heading', { name: 'Two-factor sign-in' }).waitFor();
  await page.getByLabel('Six-digit code').fill(totp(secret, Math.max(currentStep(), enableStep + 1)));
  await page.getByRole('button', { name: 'Verify' }).click();
  await step('sign-in with the second step opens the shell', async () => {
    await expect(page.getByRole('navigation', { name: 'Main navigation' })).toBeVisible();
  });

  // Own account.
  await page.getByRole('link', { name: 'My account' }).first().click();
  await page.getByRole('heading', { name: 'My account', level: 1 }).waitFor();
  await step('the account shows two-factor sign-in as on', async () => {
    await expect(page.locator('#two-factor .badge-success')).toBeVisible();
  });
  await screenshots(page, 'account', '#two-factor');

  // A new user, then viewing as that user and back.
  await page.getByRole('link', { name: 'Users' }).click();
  await page.getByRole('heading', { name: 'Users', level: 1 }).waitFor();
  await page.getByRole('button', { name: 'New user' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('User name').fill('eda');
  await dialog.getByLabel('Display name').fill('Eda Editor');
  await dialog.getByLabel('E-mail address').fill('eda@example.org');
  await dialog.getByLabel('Initial password').fill('editor password 12');
  await dialog.getByRole('button', { name: 'Create user' }).click();
  await step('the new user opens in its dialog', async () => {
    await expect(page.getByRole('dialog').getByRole('heading', { name: 'Eda Editor' })).toBeVisible();
  });
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await page.getByRole('link', { name: /Eda Editor/ }).waitFor();
  await step('the list shows the new user', async () => {
    await expect(page.getByRole('cell', { name: 'eda@example.org' })).toBeVisible();
  });
  await screenshots(page, 'users', 'table');

  // Refusals are explained beside the button: the administrator cannot view as or delete itself.
  await page.getByRole('link', { name: /Ada Admin/ }).click();
  await page.getByRole('dialog').getByText('You cannot delete your own account.').waitFor();
  await step('buttons the server would refuse are disabled with the reason', async () => {
    await expect(page.getByRole('dialog').getByRole('button', { name: 'Delete user' })).toBeDisabled();
  });
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();

  await page.getByRole('link', { name: /Eda Editor/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'View as this user' }).click();
  const banner = page.getByRole('region', { name: 'Viewing as another user' });
  await step('viewing as the user shows the banner', async () => {
    await expect(banner).toContainText('You are viewing as Eda Editor (eda)');
  });
  await page.getByRole('heading', { name: 'My account', level: 1 }).waitFor();
  await step('the account screen shows the viewed account', async () => {
    await expect(page.getByText('Signed in as eda')).toBeVisible();
  });
  await step('administration is hidden while viewing as a user', async () => {
    await expect(page.getByRole('link', { name: 'Users' })).toHaveCount(0);
  });
  await banner.getByRole('button', { name: 'Return to my account' }).click();
  await banner.waitFor({ state: 'detached' });
  await step('ending the view removes the banner', async () => {
    await expect(page.getByRole('link', { name: 'Users' })).toBeVisible();
  });

  // Groups with a member, and the audit log.
  await page.getByRole('link', { name: 'Groups' }).click();
  await page.getByRole('button', { name: 'New group' }).click();
  await page.getByRole('dialog').getByLabel('Name').fill('Editors');
  await page.getByRole('dialog').getByRole('button', { name: 'Create group' }).click();
  await page.getByRole('dialog').getByRole('heading', { name: 'Editors' }).waitFor();
  await page.getByRole('dialog').getByLabel('User', { exact: true }).selectOption({ label: 'Eda Editor (eda)' });
  await page.getByRole('dialog').getByRole('button', { name: 'Add member' }).click();
  await step('a member is added to a new group', async () => {
    await expect(page.getByRole('dialog').getByRole('cell', { name: /Eda Editor/ })).toBeVisible();
  });
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await page.getByRole('link', { name: 'Audit log' }).click();
  await page.getByRole('cell', { name: /Member added/ }).first().waitFor();
  await step('the audit log lists what was done', async () => {
    await expect(page.getByRole('cell', { name: /User created/ }).first()).toBeVisible();
  });
  await screenshots(page, 'audit', 'table');

  // German: the account's language changes every text.
  await page.getByRole('link', { name: 'My account' }).first().click();
  await page.getByLabel('Language', { exact: true }).selectOption('de');
  await page.getByRole('heading', { name: 'Sprache und Darstellung' }).waitFor();
  await step('choosing German shows German texts', async () => {
    await expect(page.getByRole('heading', { name: 'Mein Konto', level: 1 })).toBeVisible();
  });

  // A wrong password shows the translated refusal.
  await page.locator('.user-button').click();
  await page.getByRole('menuitem', { name: 'Abmelden' }).click();
  await page.getByRole('heading', { name: 'Anmelden' }).waitFor();
  await page.getByLabel('Benutzername oder E-Mail-Adresse').fill('admin');
  await page.getByLabel('Passwort', { exact: true }).fill('not the password');
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await step('a wrong password shows the German text of its code', async () => {
    await expect(page.getByRole('alert').filter({ hasText: 'Benutzername oder Passwort ist falsch.' })).toBeVisible();
  });

  // A changed build (another X-TP-Build on an API answer) offers the reload.
  await page.route('**/api/v1/**', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), 'x-tp-build': 'a-new-build' } });
  });
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await step('a changed build offers the reload', async () => {
    await expect(page.locator('.reload-offer').getByRole('button', { name: 'Neu laden' })).toBeVisible();
  });
  await page.unroute('**/api/v1/**');
});
