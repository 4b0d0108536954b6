// The front end's main road in a real browser: first setup, sign-out, sign-in, the required
// two-factor set-up with a code computed from the secret shown, sign-in with the second step,
// a new user, viewing as that user and back; then German texts, a translated refusal and the
// reload offer after a changed build. Screenshots of the sign-in, account and users screens.
//
// Usage: TP_URL=http://localhost:PORT [TP_SHOTS=folder] node frontend.mjs   (fresh server)
import { base, check, currentStep, finish, screenshots, start, totp } from './lib/harness.mjs';

const password = 'front end password 1';
const { page, problems, close } = await start();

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

try {
  await page.goto(base + '/');

  // First setup: the first administrator; two-factor sign-in stays required.
  await page.getByRole('heading', { name: 'Set up TavrinPublish' }).waitFor();
  check('a fresh installation shows the first setup', true);
  await screenshots(page, 'setup', 'h1');
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Display name').fill('Ada Admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Repeat the password').fill(password);
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await page.getByRole('heading', { name: 'Secure your account' }).waitFor();
  check('after the setup the two-factor set-up is required', true);

  // Sign out from the required set-up, sign in again by password.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  check('sign-out leads to the sign-in page', await page.getByText('You have been signed out.').isVisible());
  await screenshots(page, 'signin', 'h1');
  await signIn('admin', password);
  await page.getByRole('heading', { name: 'Secure your account' }).waitFor();

  // TOTP set-up with a code computed from the secret on the screen (each reload starts it anew).
  await screenshots(page, 'twofactor', 'img.qr');
  const secret = await page.locator('[data-secret]').getAttribute('data-secret');
  check('the set-up shows the secret and a QR code', /^[A-Z2-7]{32}$/.test(secret ?? '') && (await page.locator('img.qr').isVisible()), secret);
  const enableStep = currentStep();
  await page.getByLabel('Six-digit code').fill(totp(secret, enableStep));
  await page.getByRole('button', { name: 'Activate' }).click();
  await page.getByText('Save your recovery codes').waitFor();
  const codes = await page.locator('.codes li').count();
  check('ten recovery codes are shown once', codes === 10, codes);
  const done = page.getByRole('button', { name: 'Continue' });
  check('continuing needs the codes to be saved first', await done.isDisabled());
  await page.getByLabel('I have saved these codes in a safe place').check();
  await done.click();
  await page.getByRole('heading', { name: 'This screen is on its way' }).waitFor();
  check('after the set-up the shell opens', await page.getByRole('navigation', { name: 'Main navigation' }).isVisible());

  // Sign out, sign in with password and TOTP.
  await signOutFromMenu();
  await signIn('admin', password);
  await page.getByRole('heading', { name: 'Two-factor sign-in' }).waitFor();
  await page.getByLabel('Six-digit code').fill(totp(secret, Math.max(currentStep(), enableStep + 1)));
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  check('sign-in with the second step opens the shell', true);

  // Own account.
  await page.getByRole('link', { name: 'My account' }).first().click();
  await page.getByRole('heading', { name: 'My account', level: 1 }).waitFor();
  await page.locator('#two-factor .badge-success').waitFor();
  check('the account shows two-factor sign-in as on', true);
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
  await page.getByRole('dialog').getByRole('heading', { name: 'Eda Editor' }).waitFor();
  check('the new user opens in its dialog', true);
  const selfView = await page.evaluate(() => location.hash);
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await page.getByRole('link', { name: /Eda Editor/ }).waitFor();
  check('the list shows the new user', await page.getByRole('cell', { name: 'eda@example.org' }).isVisible(), selfView);
  await screenshots(page, 'users', 'table');

  // Refusals are explained beside the button: the administrator cannot view as or delete itself.
  await page.getByRole('link', { name: /Ada Admin/ }).click();
  await page.getByRole('dialog').getByText('You cannot delete your own account.').waitFor();
  check('buttons the server would refuse are disabled with the reason', await page.getByRole('dialog').getByRole('button', { name: 'Delete user' }).isDisabled());
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();

  await page.getByRole('link', { name: /Eda Editor/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'View as this user' }).click();
  const banner = page.getByRole('region', { name: 'Viewing as another user' });
  await banner.waitFor();
  check('viewing as the user shows the banner', (await banner.textContent()).includes('You are viewing as Eda Editor (eda)'));
  await page.getByRole('heading', { name: 'My account', level: 1 }).waitFor();
  await page.getByText('Signed in as eda').waitFor();
  check('the account screen shows the viewed account', true);
  check('administration is hidden while viewing as a user', (await page.getByRole('link', { name: 'Users' }).count()) === 0);
  await banner.getByRole('button', { name: 'Return to my account' }).click();
  await banner.waitFor({ state: 'detached' });
  check('ending the view removes the banner', await page.getByRole('link', { name: 'Users' }).isVisible());

  // Groups with a member, and the audit log.
  await page.getByRole('link', { name: 'Groups' }).click();
  await page.getByRole('button', { name: 'New group' }).click();
  await page.getByRole('dialog').getByLabel('Name').fill('Editors');
  await page.getByRole('dialog').getByRole('button', { name: 'Create group' }).click();
  await page.getByRole('dialog').getByRole('heading', { name: 'Editors' }).waitFor();
  await page.getByRole('dialog').getByLabel('User', { exact: true }).selectOption({ label: 'Eda Editor (eda)' });
  await page.getByRole('dialog').getByRole('button', { name: 'Add member' }).click();
  await page.getByRole('dialog').getByRole('cell', { name: /Eda Editor/ }).waitFor();
  check('a member is added to a new group', true);
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await page.getByRole('link', { name: 'Audit log' }).click();
  await page.getByRole('cell', { name: /Member added/ }).first().waitFor();
  check('the audit log lists what was done', await page.getByRole('cell', { name: /User created/ }).first().isVisible());
  await screenshots(page, 'audit', 'table');

  // German: the account's language changes every text.
  await page.getByRole('link', { name: 'My account' }).first().click();
  await page.getByLabel('Language', { exact: true }).selectOption('de');
  await page.getByRole('heading', { name: 'Sprache und Darstellung' }).waitFor();
  check('choosing German shows German texts', await page.getByRole('heading', { name: 'Mein Konto', level: 1 }).isVisible());

  // A wrong password shows the translated refusal.
  await page.locator('.user-button').click();
  await page.getByRole('menuitem', { name: 'Abmelden' }).click();
  await page.getByRole('heading', { name: 'Anmelden' }).waitFor();
  await page.getByLabel('Benutzername oder E-Mail-Adresse').fill('admin');
  await page.getByLabel('Passwort', { exact: true }).fill('not the password');
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  const refusal = page.getByRole('alert').filter({ hasText: 'Benutzername oder Passwort ist falsch.' });
  await refusal.waitFor();
  check('a wrong password shows the German text of its code', true);

  // A changed build (another X-TP-Build on an API answer) offers the reload.
  await page.route('**/api/v1/**', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), 'x-tp-build': 'a-new-build' } });
  });
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  const offer = page.locator('.reload-offer');
  await offer.waitFor();
  check('a changed build offers the reload', await offer.getByRole('button', { name: 'Neu laden' }).isVisible());
  await page.unroute('**/api/v1/**');
} catch (e) {
  check('browser run', false, String(e && e.stack ? e.stack : e));
  try {
    await page.screenshot({ path: (process.env.TP_SHOTS || '/tmp') + '/failure.png', fullPage: true });
  } catch {
    /* no page left */
  }
} finally {
  await close();
}
finish(problems);
