// The front end follows the server's view of the session: an answer with X-TP-Impersonating
// (or without it again) reloads the sign-in status, a 401 outside "/auth/" asks for the sign-in
// over the screen (which stays, and gets the answer it asked for once signed in again), and
// "auth.totpSetupRequired" leads to the two-factor set-up. Its build probe of /healthz runs on
// focus (at most once in 30 s) and every 300 s (on a fake clock). The page's own sign-out ends on
// the sign-in page even when the calls of its closed live stream learn of it first.
import { expect, test } from './lib/fixtures.mjs';

const password = 'session password 12';

test('the front end follows the session as the server sees it', { tag: '@desktop' }, async ({ page, context, freshServer }) => {
  const { url } = await freshServer();
  const step = test.step;
  // Runs in the page, outside the front end: one API call as another tab would make it.
  const api = (method, path, body) =>
    page.evaluate(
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

  await page.goto(url + '/');
  await page.getByRole('heading', { name: 'Set up TavrinPublish' }).waitFor();
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Repeat the password').fill(password);
  await page.getByLabel('Require two-factor sign-in for every account').uncheck();
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await step('without the two-factor rule the setup opens the shell at once', async () => {
    await expect(page.getByRole('navigation', { name: 'Main navigation' })).toBeVisible();
  });

  const created = await api('POST', '/users', { username: 'rita', display_name: 'Rita Reviewer', password: 'reviewer password 1' });
  await step('a user exists to view as', async () => expect(created.status, JSON.stringify(created)).toBe(201));

  // Viewing starts in another tab: the next answer carries X-TP-Impersonating.
  const view = await api('POST', '/impersonate', { user_id: created.body.id });
  await step('viewing starts behind the front end', async () => expect(view.status).toBe(200));
  await page.getByRole('link', { name: 'My account' }).first().click();
  const banner = page.getByRole('region', { name: 'Viewing as another user' });
  await step('a new X-TP-Impersonating reloads the status and shows the banner', async () => {
    await expect(banner).toContainText('Rita Reviewer');
  });

  // Viewing ends in another tab: the next answer lacks the header again.
  await api('DELETE', '/impersonate');
  await page.getByRole('link', { name: 'Notifications' }).first().click();
  await page.getByRole('link', { name: 'My account' }).first().click();
  await banner.waitFor({ state: 'detached' });
  await step('a missing X-TP-Impersonating reloads the status and removes the banner', async () => {
    await expect(page.getByRole('link', { name: 'Users' })).toBeVisible();
  });

  // The session ends behind the front end: the next call outside /auth/ answers 401. The account
  // page finishes loading first: a section still asking when the cookie goes would meet the 401
  // before the click below and take its link away.
  await expect(page.locator('#passkeys').getByText('No passkeys yet.')).toBeVisible();
  await context.clearCookies();
  await page.getByRole('link', { name: 'Users' }).click();
  const again = page.getByRole('dialog', { name: 'Sign in to continue' });
  await step('a 401 reloads the status and asks for the sign-in over the screen, which stays', async () => {
    await expect(again).toBeVisible();
    await expect(page.getByRole('navigation', { name: 'Main navigation' })).toBeAttached();
  });
  // The shell is not drawn anew after the sign-in: the link found before it is the one clicked
  // after it.
  const groups = await page.getByRole('link', { name: 'Groups' }).elementHandle();
  await again.getByLabel('User name or e-mail address').fill('admin');
  await again.getByLabel('Password', { exact: true }).fill(password);
  await again.getByRole('button', { name: 'Sign in', exact: true }).click();
  await again.waitFor({ state: 'detached' });
  await step('signed in again, the screen asked for before goes on', async () => {
    await expect(page.locator('main').getByText('Rita Reviewer').first()).toBeVisible();
    expect(await groups.evaluate((a) => a.isConnected)).toBe(true);
  });

  // The rule that two-factor sign-in must be set up is switched on in another tab.
  const sec = await api('PUT', '/settings/security', { require_2fa: true });
  await step('the two-factor rule is switched on', async () => expect(sec.status, JSON.stringify(sec)).toBe(200));
  // Whichever call of the front end meets the rule first leads there: the click below, or one of
  // the shell's own reads already under way, which takes the link away before it is clicked.
  const setup = page.getByRole('heading', { name: 'Secure your account' });
  await Promise.race([page.getByRole('link', { name: 'Groups' }).click().catch(() => {}), setup.waitFor()]);
  await step('"auth.totpSetupRequired" leads to the two-factor set-up', async () => {
    await expect(setup).toBeVisible();
  });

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
  await step('no probe on focus within 30 s of the last', async () => {
    expect(probes).toBe(0);
    await expect(offer).toHaveCount(0);
  });
  await page.clock.fastForward(31_000);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await offer.waitFor();
  await step('focus after 30 s probes /healthz and a changed build offers the reload', async () => expect(probes).toBe(1));
  await offer.getByRole('button', { name: 'Later' }).click();
  await offer.waitFor({ state: 'detached' });
  await page.clock.fastForward(300_000);
  await offer.waitFor();
  await step('the probe runs again after 300 s', async () => expect(probes).toBe(2));
});

test('signing out ends on the sign-in page when the closed live stream learns of it first', { tag: '@desktop' }, async ({ tp, page }) => {
  const streamOpen = page.waitForResponse((r) => r.url().endsWith('/api/v1/notifications/stream'));
  await tp.signIn(page);
  await page.goto(tp.url + '/');
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  await streamOpen;
  // The sign-out closes the session's live stream before it answers. The answer is held here until
  // the page, told by the stream's end, has read the status without a user on its own.
  const signedOutRead = page.waitForResponse(async (r) => r.url().endsWith('/api/v1/auth/status') && !(await r.json()).user);
  await page.route('**/api/v1/auth/logout', async (route) => {
    const response = await route.fetch();
    await signedOutRead;
    await route.fulfill({ response });
  });
  await page.locator('.user-button').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await test.step('the sign-in page follows, with its notice', async () => {
    await expect(page.getByRole('heading', { name: 'Sign in', exact: true })).toBeVisible();
    await expect(page.getByText('You have been signed out.')).toBeVisible();
  });
});
