// Single sign-on in a real browser against the fake OpenID provider: the settings screen places
// its refusals at their fields and its test shows what the provider publishes; the button signs a
// new user in; an account with two-factor sign-in passes "/?sso_totp=1" with a computed code; the
// provider's refusal shows in the chosen language; an enforced domain refuses the password and
// points to the button; every "sso_error" code shows its text, an unknown one the general text.
import { check, currentStep, de, en, expect, expectAccessible, password, test, text, totp } from './fixtures.mjs';

async function signIn(page, login, pass) {
  await page.getByLabel('User name or e-mail address').fill(login);
  await page.getByLabel('Password', { exact: true }).fill(pass);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}
async function signOut(page) {
  await page.locator('.user-button').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
}
// The settings the PUT route takes, from what GET answers.
function input(s, change) {
  const keep = ['enabled', 'name', 'issuer', 'client_id', 'scopes', 'username_claim', 'email_claim', 'name_claim', 'groups_claim', 'link_by_email', 'session_minutes', 'logout_at_provider', 'enforce_domains'];
  return { ...Object.fromEntries(keep.map((k) => [k, s[k]])), mappings: s.mappings.map(({ value, group_id }) => ({ value, group_id })), ...change };
}

test('settings, sign-in with the button, the second step, refusals', { tag: '@desktop' }, async ({ page, installation, fakeOP, screenshots }) => {
  // Many screens, screenshots and up to 30 s for a fresh TOTP step: more than the usual limit.
  test.setTimeout(360_000);
  const { url, api: admin } = await installation();
  const provider = page.getByRole('link', { name: 'Sign in with Fake IdP' });
  const shell = page.getByRole('navigation', { name: 'Main navigation' });
  const fieldError = (label) => page.locator('.field', { has: page.getByLabel(label, { exact: true }) }).locator('.field-error');

  await page.goto(url + '/');
  await signIn(page, 'admin', password);
  await shell.waitFor();

  await test.step('the settings screen', async () => {
    await page.goto(url + '/#/admin/sso');
    await page.getByRole('heading', { name: 'Single sign-on', level: 1 }).waitFor();
    await expect(page.locator('#sso-addresses code').first()).toHaveText(url + '/api/v1/auth/sso/callback');
    await expect(page.getByText("These addresses come from your browser's address")).toBeVisible();

    // Refusals at their fields: one wrong value at a time, the rest valid.
    const form = { 'Issuer address': fakeOP.issuer, 'Client ID': 'publish', 'Session duration (minutes)': '60', 'Enforced e-mail domains': '' };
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
      await expect(fieldError(label), key).toHaveText(text(en, key, params));
      await expect(page.getByLabel(label, { exact: true })).toBeFocused();
    }

    // The test shows the discovery; saving keeps the secret without showing it.
    for (const [l, v] of Object.entries(form)) await page.getByLabel(l, { exact: true }).fill(v);
    await page.getByLabel('Offer single sign-on').check();
    await page.getByLabel('Button label').fill('Fake IdP');
    await page.getByLabel('Client secret').fill('secret');
    await page.getByRole('button', { name: 'Test the provider' }).click();
    await expect(page.locator('.test-result').getByText(fakeOP.issuer + '/authorize')).toBeVisible();
    await expectAccessible(page);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('.saved').waitFor();
    await page.reload();
    await page.getByText('A secret is stored.').waitFor();
    await expect(page.getByLabel('Client secret')).toHaveValue('');
    await screenshots(page, 'sso-settings', '#sso-provider');
  });

  await test.step('the button signs a new user in', async () => {
    await signOut(page);
    await expect(provider).toHaveAttribute('href', '/api/v1/auth/sso/login');
    await expectAccessible(page);
    await screenshots(page, 'sso-signin', 'a[href="/api/v1/auth/sso/login"]');
    await fakeOP.script({ claims: { sub: 'nina-1', preferred_username: 'nina', name: 'Nina New', email: 'nina@example.com', email_verified: true } });
    await provider.click();
    await shell.waitFor();
    await expect(page.locator('.user-name')).toHaveText('Nina New');
  });

  let secret;
  let enableStep;
  await test.step('her account shows its source, no password form, and takes the authenticator app', async () => {
    await page.goto(url + '/#/account');
    await page.locator('[data-source="sso"]').waitFor();
    await expect(page.locator('#password')).toContainText(text(en, 'errors.user.passwordNotLocal'));
    await expect(page.getByLabel('Current password')).toHaveCount(0);
    await page.getByRole('button', { name: 'Set up authenticator app' }).click();
    secret = await page.locator('[data-secret]').getAttribute('data-secret');
    enableStep = currentStep();
    await page.getByLabel('Six-digit code').fill(totp(secret, enableStep));
    await page.getByRole('button', { name: 'Activate' }).click();
    await page.getByLabel('I have saved these codes in a safe place').check();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('#two-factor .badge-success').waitFor();
  });

  await test.step('"/?sso_totp=1" asks for the code, which finishes the sign-in', async () => {
    await signOut(page);
    await provider.click();
    await page.getByRole('heading', { name: 'Two-factor sign-in' }).waitFor();
    await check('the return leaves the address', !page.url().includes('sso_totp'), page.url());
    while (currentStep() <= enableStep) await page.waitForTimeout(500);
    await page.getByLabel('Six-digit code').fill(totp(secret, currentStep()));
    await page.getByRole('button', { name: 'Verify' }).click();
    await shell.waitFor();
    await expect(page.locator('.user-name')).toHaveText('Nina New');
  });

  await test.step('the provider refuses: the text in the chosen language', async () => {
    await signOut(page);
    await fakeOP.script({ authorize_error: 'access_denied' });
    await page.getByLabel('Language').selectOption('de');
    await page.getByRole('link', { name: 'Mit Fake IdP anmelden' }).click();
    await expect(page.locator('[data-sso-error]')).toHaveText(text(de, 'errors.sso.providerDenied'));
    await check('the code leaves the address', !page.url().includes('sso_error'), page.url());
    await page.getByLabel('Sprache').selectOption('en');
  });

  await test.step('an enforced domain refuses the password and points to the button', async () => {
    await admin.must('PUT', '/settings/sso', input(await admin.get('/settings/sso'), { enforce_domains: ['Example.org'] }));
    await admin.must('POST', '/users', { username: 'bob', email: 'bob@example.org', password: 'bob password 123', role: 'user' }, 201);
    await signIn(page, 'bob', 'bob password 123');
    await expect(page.getByText(text(en, 'errors.auth.ssoRequired'))).toBeVisible();
    await expect(provider).toBeFocused();
    await expect(provider).toHaveAttribute('aria-describedby', 'sso-required');
    await expect(page.locator('#sso-required')).toHaveText(text(en, 'sso.useButton'));
    await expectAccessible(page);
  });
});

test('each "sso_error" code shows its text; unknown ones the general text, never markup', { tag: '@phone' }, async ({ page, tp }) => {
  const codes = ['sso.notEnabled', 'auth.tooManyAttempts', 'sso.secretUnreadable', 'sso.accountFailed', 'sso.stateInvalid', 'sso.providerDenied',
    'sso.providerUnreachable', 'sso.exchangeFailed', 'sso.tokenInvalid', 'sso.emailInUse', 'sso.emailMissing', 'sso.emailUnverified',
    'sso.domainNotAllowed', 'auth.accountDisabled', 'user.usernameTaken', 'user.emailTaken'];
  const cases = [
    ...codes.map((c) => [c, text(en, 'errors.' + c)]),
    ['sso.madeUp', text(en, 'sso.signInFailed')],
    ['errors', text(en, 'sso.signInFailed')],
    ['<img src=x onerror=alert(1)>', text(en, 'sso.signInFailed')],
  ];
  const wrong = [];
  for (const [code, want] of cases) {
    await page.goto(tp.url + '/?sso_error=' + encodeURIComponent(code));
    const got = await page.locator('[data-sso-error]').textContent();
    if (got !== want || page.url().includes('sso_error')) wrong.push({ code, got, url: page.url() });
  }
  await check('every code shows its text and leaves the address', wrong.length === 0, wrong);
  await expect(page.locator('.alert img')).toHaveCount(0);
  await expectAccessible(page);
});
