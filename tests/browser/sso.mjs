// Single sign-on in a real browser against the fake OpenID provider: the settings screen places
// its refusals at their fields and its test shows what the provider publishes; the button signs a
// new user in; an account with two-factor sign-in passes "/?sso_totp=1" with a computed code; the
// provider's refusal shows in the chosen language; an enforced domain refuses the password and
// points to the button; every "sso_error" code shows its text, an unknown one the general text.
import { base, check, currentStep, finish, screenshots, start, totp } from './lib/harness.mjs';
import { de, en, setupAdmin, startFakeOP, text } from './lib/identity.mjs';

const password = 'sso admin password 1';
const op = await startFakeOP();
const admin = await setupAdmin(base, 'admin', password);
const { page, problems, close } = await start();

const provider = page.getByRole('link', { name: 'Sign in with Fake IdP' });
const shell = page.getByRole('navigation', { name: 'Main navigation' });

async function signOut() {
  await page.locator('.user-button').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
}
async function signIn(login, pass) {
  await page.getByLabel('User name or e-mail address').fill(login);
  await page.getByLabel('Password', { exact: true }).fill(pass);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}
// The text shown at a field (its label given).
const fieldError = (label) => page.locator('.field', { has: page.getByLabel(label, { exact: true }) }).locator('.field-error');

try {
  await page.goto(base + '/');
  await signIn('admin', password);
  await shell.waitFor();

  // ---- the settings screen ----
  await page.goto(base + '/#/admin/sso');
  await page.getByRole('heading', { name: 'Single sign-on', level: 1 }).waitFor();
  const redirect = await page.locator('#sso-addresses code').first().textContent();
  check('the addresses to register come from the browser while no public address is set',
    redirect === base + '/api/v1/auth/sso/callback' && (await page.getByText("These addresses come from your browser's address").isVisible()), redirect);

  // Refusals at their fields: one wrong value at a time, the rest valid.
  const form = {
    'Issuer address': op.issuer,
    'Client ID': 'publish',
    'Session duration (minutes)': '60',
    'Enforced e-mail domains': '',
  };
  const refusals = [
    ['Issuer address', '', 'errors.sso.issuerRequired', {}],
    ['Issuer address', 'http://idp.example.com', 'errors.sso.issuerInvalid', { url: 'http://idp.example.com' }],
    ['Client ID', '', 'errors.sso.clientIDRequired', {}],
    ['Session duration (minutes)', '4', 'errors.sso.sessionInvalid', { min: 5, max: 720 }],
    ['Enforced e-mail domains', 'intranet', 'errors.sso.domainInvalid', { domain: 'intranet' }],
  ];
  for (const [label, value, key, params] of refusals) {
    for (const [l, v] of Object.entries(form)) await page.getByLabel(l, { exact: true }).fill(l === label ? value : v);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const want = text(en, key).replace(/\{(\w+)\}/g, (_, k) => String(params[k]));
    await fieldError(label).waitFor();
    const got = await fieldError(label).textContent();
    check(`the refusal ${key} shows at "${label}"`, got === want, got);
  }

  // The test shows the discovery; saving keeps the secret without showing it.
  for (const [l, v] of Object.entries(form)) await page.getByLabel(l, { exact: true }).fill(v);
  await page.getByLabel('Offer single sign-on').check();
  await page.getByLabel('Button label').fill('Fake IdP');
  await page.getByLabel('Client secret').fill('secret');
  await page.getByRole('button', { name: 'Test the provider' }).click();
  await page.getByText('The provider answered and publishes this:').waitFor();
  check('the test shows the provider\'s sign-in page', await page.locator('.test-result').getByText(op.issuer + '/authorize').isVisible());
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('.saved').waitFor();
  await page.reload();
  await page.getByText('A secret is stored.').waitFor();
  check('after a reload the secret is stored and its field empty', (await page.getByLabel('Client secret').inputValue()) === '');
  await screenshots(page, 'sso-settings', '#sso-provider');

  // ---- the button signs a new user in ----
  await signOut();
  check('the sign-in offers the provider as a link to the start route', (await provider.getAttribute('href')) === '/api/v1/auth/sso/login');
  await screenshots(page, 'sso-signin', 'a[href="/api/v1/auth/sso/login"]');
  await op.script({ claims: { sub: 'nina-1', preferred_username: 'nina', name: 'Nina New', email: 'nina@example.com', email_verified: true } });
  await provider.click();
  await shell.waitFor();
  check('the button signs a new user in', (await page.locator('.user-name').textContent()) === 'Nina New');

  // Her account: made by single sign-on, no password form; she sets up the authenticator app.
  await page.goto(base + '/#/account');
  await page.locator('[data-source="sso"]').waitFor();
  check('the account shows its source and leaves out the password form',
    (await page.locator('#password').getByText(text(en, 'errors.user.passwordNotLocal')).isVisible()) && (await page.getByLabel('Current password').count()) === 0);
  await page.getByRole('button', { name: 'Set up authenticator app' }).click();
  const secret = await page.locator('[data-secret]').getAttribute('data-secret');
  const enableStep = currentStep();
  await page.getByLabel('Six-digit code').fill(totp(secret, enableStep));
  await page.getByRole('button', { name: 'Activate' }).click();
  await page.getByLabel('I have saved these codes in a safe place').check();
  await page.getByRole('button', { name: 'Done' }).click();
  await page.locator('#two-factor .badge-success').waitFor();

  // The second step after the provider: "/?sso_totp=1", the code, the shell.
  await signOut();
  await provider.click();
  await page.getByRole('heading', { name: 'Two-factor sign-in' }).waitFor();
  check('the return "/?sso_totp=1" asks for the code and leaves the address', !page.url().includes('sso_totp'), page.url());
  while (currentStep() <= enableStep) await page.waitForTimeout(500);
  await page.getByLabel('Six-digit code').fill(totp(secret, currentStep()));
  await page.getByRole('button', { name: 'Verify' }).click();
  await shell.waitFor();
  check('the code finishes the single sign-on', (await page.locator('.user-name').textContent()) === 'Nina New');

  // ---- the provider refuses; the text comes in the chosen language ----
  await signOut();
  await op.script({ authorize_error: 'access_denied' });
  await page.getByLabel('Language').selectOption('de');
  await page.getByRole('link', { name: 'Mit Fake IdP anmelden' }).click();
  await page.locator('[data-sso-error]').waitFor();
  const denied = await page.locator('[data-sso-error]').textContent();
  check('the refusal shows sso.providerDenied in German and leaves the address', denied === text(de, 'errors.sso.providerDenied') && !page.url().includes('sso_error'), [denied, page.url()]);
  await page.getByLabel('Sprache').selectOption('en');

  // ---- an enforced domain refuses the password and points to the button ----
  const sso = await admin('GET', '/settings/sso');
  const keep = ['enabled', 'name', 'issuer', 'client_id', 'scopes', 'username_claim', 'email_claim', 'name_claim', 'groups_claim', 'link_by_email', 'session_minutes', 'logout_at_provider'];
  await admin('PUT', '/settings/sso', { ...Object.fromEntries(keep.map((k) => [k, sso[k]])), mappings: [], enforce_domains: ['Example.org'] });
  await admin('POST', '/users', { username: 'bob', email: 'bob@example.org', password: 'bob password 123', role: 'user' });
  await signIn('bob', 'bob password 123');
  await page.getByText(text(en, 'errors.auth.ssoRequired')).waitFor();
  const pointed = await page.evaluate(() => {
    const a = document.activeElement;
    return a?.getAttribute('href') === '/api/v1/auth/sso/login' && !!document.getElementById(a.getAttribute('aria-describedby') ?? '');
  });
  check('the password sign-in is refused and the focus moves to the described button', pointed);

  // ---- every code of the sign-in return shows its text; an unknown one the general text ----
  const codes = ['sso.notEnabled', 'auth.tooManyAttempts', 'sso.secretUnreadable', 'sso.accountFailed', 'sso.stateInvalid', 'sso.providerDenied',
    'sso.providerUnreachable', 'sso.exchangeFailed', 'sso.tokenInvalid', 'sso.emailInUse', 'sso.emailMissing', 'sso.emailUnverified',
    'sso.domainNotAllowed', 'auth.accountDisabled', 'user.usernameTaken', 'user.emailTaken'];
  const cases = [
    ...codes.map((c) => [c, text(en, 'errors.' + c)]),
    ['sso.madeUp', text(en, 'sso.signInFailed')],
    ['<img src=x onerror=alert(1)>', text(en, 'sso.signInFailed')],
    ['errors', text(en, 'sso.signInFailed')],
  ];
  const wrong = [];
  for (const [code, want] of cases) {
    await page.goto(base + '/?sso_error=' + encodeURIComponent(code));
    const got = await page.locator('[data-sso-error]').textContent();
    if (got !== want || page.url().includes('sso_error')) wrong.push({ code, got, url: page.url() });
  }
  check('each sso_error code shows its text, unknown ones the general text, and the address is cleaned', wrong.length === 0, wrong);
  check('the code never becomes markup', (await page.locator('.alert img').count()) === 0);
} catch (e) {
  check('the single-sign-on paths run through', false, String(e?.stack ?? e));
} finally {
  await close();
  op.stop();
}
finish(problems);
