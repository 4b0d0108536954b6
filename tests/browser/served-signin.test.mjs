// The sign-in page that comes with the HTML: there and usable before the script (held back here),
// in the person's language, taken over in place by the script with what was typed and pressed;
// and not served where the front end shows something else.
import { expect, test } from './lib/fixtures.mjs';

// Holds the page's first script back until release() (its chunks may arrive; nothing runs).
async function holdScript(page) {
  let release;
  const released = new Promise((r) => (release = r));
  await page.route(/\/assets\/app-[^/]+\.js$/, async (route) => {
    await released;
    await route.continue();
  });
  return release;
}

// The served page is in the document; the script has not taken it over.
const served = (page) => page.locator('#signin-served');

test('before the script, the served form takes typing and a submit, which signs in once the script is here', { tag: '@phone' }, async ({ tp, page }) => {
  const release = await holdScript(page);
  const logins = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/v1/auth/login') logins.push(r.postDataJSON());
  });
  await page.goto(tp.url + '/#/files', { waitUntil: 'commit' });
  await expect(page.getByRole('heading', { name: 'Sign in' })).toBeVisible();
  await expect(served(page)).toHaveCount(1);
  const login = page.getByLabel('User name or e-mail address');
  await expect(login).toBeFocused();
  await page.keyboard.type(tp.admin.username);
  await page.getByLabel('Password').pressSequentially(tp.admin.password);
  await page.keyboard.press('Enter');
  // Held for the script: the button busy, nothing sent, the address as it was.
  await expect(page.getByRole('button', { name: 'Sign in', exact: true })).toHaveAttribute('aria-busy', 'true');
  await expect(served(page)).toHaveAttribute('data-pending', 'password');
  expect(logins).toEqual([]);
  expect(page.url()).toBe(tp.url + '/#/files');

  release();
  await expect(page.getByRole('heading', { name: 'Sign in' })).toHaveCount(0);
  await expect(page.locator('main h1').first()).toBeVisible();
  expect(logins).toEqual([{ login: tp.admin.username, password: tp.admin.password }]);
  expect(page.url()).not.toContain(encodeURIComponent(tp.admin.password));
});

test('the script takes the served page over in place, keeping the values and the focus', { tag: '@phone' }, async ({ tp, page }) => {
  const release = await holdScript(page);
  await page.goto(tp.url + '/', { waitUntil: 'commit' });
  await expect(page.getByRole('heading', { name: 'Sign in' })).toBeVisible();
  await page.getByLabel('User name or e-mail address').fill('someone');
  const password = page.getByLabel('Password');
  await password.fill('secret words');
  await password.press('ArrowLeft');
  const parts = ['h1', 'input[name=login]', 'input[name=password]', 'form button[type=submit]', '.auth-foot'];
  const boxes = async () => Promise.all(parts.map((p) => page.locator(p).boundingBox()));
  const before = await boxes();
  expect(before.every(Boolean)).toBe(true);

  release();
  await expect(served(page)).toHaveCount(0);
  await expect(page.locator('[lang]:not(html)')).toHaveCount(0);
  expect(await boxes()).toEqual(before);
  await expect(page.getByLabel('User name or e-mail address')).toHaveValue('someone');
  await expect(password).toHaveValue('secret words');
  await expect(password).toBeFocused();
  expect(await password.evaluate((e) => e.selectionStart)).toBe('secret words'.length - 1);
  // Nothing was pressed: still the sign-in page, and it works as the script's own.
  await expect(page.getByRole('button', { name: 'Sign in', exact: true })).toBeEnabled();
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await expect(page.locator('.form-summary [role=alert]')).toBeVisible();
  await expect(password).toHaveValue('');
});

// Should the page's inline script not run while scripts are on (a proxy that rewrites the page),
// the served form is sent by POST to the page's own address, which refuses it: the password is
// never put into an address.
test('without its inline script, the served form never puts the password in an address', async ({ tp, page, problems }) => {
  problems.allow(/status of 405/);
  await holdScript(page);
  await page.route(tp.url + '/', async (route) => {
    const answer = await route.fetch();
    const html = (await answer.text()).replace(/<script>[\s\S]*?<\/script>/g, '');
    await route.fulfill({ response: answer, body: html });
  });
  const sent = [];
  page.on('request', (r) => {
    if (r.isNavigationRequest()) sent.push(`${r.method()} ${r.url()}`);
  });
  await page.goto(tp.url + '/', { waitUntil: 'commit' });
  await page.getByLabel('User name or e-mail address').fill(tp.admin.username);
  await page.getByLabel('Password').fill(tp.admin.password);
  const refused = page.waitForResponse((r) => r.request().isNavigationRequest() && r.request().method() === 'POST');
  await page.getByLabel('Password').press('Enter');
  expect((await refused).status()).toBe(405);
  expect(sent).toEqual([`GET ${tp.url}/`, `POST ${tp.url}/`]);
  expect(page.url()).not.toContain(encodeURIComponent(tp.admin.password));
});

test.describe('in German', () => {
  test.use({ locale: 'de-DE' });

  test('the served form shows German texts before the script, which takes up a language picked there', async ({ tp, page }) => {
    const release = await holdScript(page);
    await page.goto(tp.url + '/', { waitUntil: 'commit' });
    await expect(page.getByRole('heading', { name: 'Anmelden' })).toBeVisible();
    await expect(page.getByLabel('Benutzername oder E-Mail-Adresse')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Anmelden', exact: true })).toBeEnabled();
    await expect(page.getByRole('radiogroup', { name: 'Farbschema' })).toBeVisible();
    await expect(page.getByLabel('Sprache')).toHaveValue('de');
    expect(await page.locator('body').innerText()).not.toContain('Sign in');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('de');

    await page.getByLabel('Sprache').selectOption('fr');
    release();
    await expect(page.getByRole('heading', { name: 'Connexion' })).toBeVisible();
    await expect(served(page)).toHaveCount(0);
    expect(await page.evaluate(() => localStorage.getItem('tp-lang'))).toBe('fr');
  });
});

test('no served page when signed in, during the first setup or on a public page', async ({ tp, page, freshServer }) => {
  const page0 = async (url, headers = {}) => (await (await fetch(url, { headers })).text()).includes('id="signin-served"');
  expect(await page0(tp.url + '/')).toBe(true);
  expect(await page0(tp.url + '/p/some-token')).toBe(false);
  expect(await page0(tp.url + '/?sso_totp=1')).toBe(false);
  const fresh = await freshServer();
  expect(await page0(fresh.url + '/')).toBe(false);

  await tp.signIn(page);
  const cookie = (await page.context().cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  expect(await page0(tp.url + '/', { Cookie: cookie })).toBe(false);
  await holdScript(page);
  await page.goto(tp.url + '/', { waitUntil: 'commit' });
  await page.waitForFunction(() => document.readyState !== 'loading');
  await expect(page.locator('#app')).toBeEmpty();
});
