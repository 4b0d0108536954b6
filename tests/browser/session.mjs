// The front end follows the server's view of the session: an answer with X-TP-Impersonating
// (or without it again) reloads the sign-in status, a 401 outside "/auth/" leads to the sign-in
// page, and "auth.totpSetupRequired" leads to the two-factor set-up. Its build probe of /healthz
// runs on focus (at most once in 30 s) and every 300 s (on a fake clock).
//
// Usage: TP_URL=http://localhost:PORT node session.mjs   (fresh server)
import { base, check, finish, start } from './lib/harness.mjs';

const password = 'session password 12';
const { context, page, problems, close } = await start();

// Runs in the page, outside the front end: one API call as another tab would make it.
async function api(method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const res = await fetch('/api/v1' + path, {
        method,
        headers: { 'X-TP-CSRF': '1', 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: res.status === 204 ? null : await res.json() };
    },
    { method, path, body },
  );
}

try {
  await page.goto(base + '/');
  await page.getByRole('heading', { name: 'Set up TavrinPublish' }).waitFor();
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Repeat the password').fill(password);
  await page.getByLabel('Require two-factor sign-in for every account').uncheck();
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  check('without the two-factor rule the setup opens the shell at once', true);

  const created = await api('POST', '/users', { username: 'rita', display_name: 'Rita Reviewer', password: 'reviewer password 1' });
  check('a user exists to view as', created.status === 201, created);

  // Viewing starts in another tab: the next answer carries X-TP-Impersonating.
  const view = await api('POST', '/impersonate', { user_id: created.body.id });
  check('viewing starts behind the front end', view.status === 200, view.status);
  await page.getByRole('link', { name: 'My account' }).first().click();
  const banner = page.getByRole('region', { name: 'Viewing as another user' });
  await banner.waitFor();
  check('a new X-TP-Impersonating reloads the status and shows the banner', (await banner.textContent()).includes('Rita Reviewer'));

  // Viewing ends in another tab: the next answer lacks the header again.
  await api('DELETE', '/impersonate');
  await page.getByRole('link', { name: 'Notifications' }).first().click();
  await page.getByRole('link', { name: 'My account' }).first().click();
  await banner.waitFor({ state: 'detached' });
  check('a missing X-TP-Impersonating reloads the status and removes the banner', await page.getByRole('link', { name: 'Users' }).isVisible());

  // The session ends behind the front end: the next call outside /auth/ answers 401.
  await context.clearCookies();
  await page.getByRole('link', { name: 'Users' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  check('a 401 reloads the status and shows the sign-in page', true);
  await page.getByLabel('User name or e-mail address').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();

  // The rule that two-factor sign-in must be set up is switched on in another tab.
  const sec = await api('PUT', '/settings/security', { require_2fa: true });
  check('the two-factor rule is switched on', sec.status === 200, sec);
  await page.getByRole('link', { name: 'Groups' }).click();
  await page.getByRole('heading', { name: 'Secure your account' }).waitFor();
  check('"auth.totpSetupRequired" leads to the two-factor set-up', true);

  // The build probe of /healthz, on a fake clock: when the window gains focus (at most once in
  // 30 s) and every 300 s.
  await page.clock.install();
  await page.reload();
  await page.getByRole('heading', { name: 'Secure your account' }).waitFor();
  let probes = 0;
  await page.route('**/healthz', async (route) => {
    probes++;
    const response = await route.fetch();
    const body = { ...(await response.json()), build: 'a-new-build' };
    await route.fulfill({ response, headers: { ...response.headers(), 'x-tp-build': 'a-new-build' }, json: body });
  });
  const offer = page.locator('.reload-offer');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  check('no probe on focus within 30 s of the last', probes === 0 && (await offer.count()) === 0, probes);
  await page.clock.fastForward(31_000);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await offer.waitFor();
  check('focus after 30 s probes /healthz and a changed build offers the reload', probes === 1, probes);
  await offer.getByRole('button', { name: 'Later' }).click();
  await offer.waitFor({ state: 'detached' });
  await page.clock.fastForward(300_000);
  await offer.waitFor();
  check('the probe runs again after 300 s', probes === 2, probes);
} catch (e) {
  check('browser run', false, String(e && e.stack ? e.stack : e));
} finally {
  await close();
}
finish(problems);
