// Remote mode with two installations of the built program: the second is linked with an API token
// made there (a wrong token is refused at its field), its status shows both versions and the
// token's owner there; selecting it in the top bar shows the banner and the second's workspaces;
// the banner leads back to this one.
import { base, check, finish, screenshots, start } from './lib/harness.mjs';
import { setupAdmin, startProgram } from './lib/identity.mjs';

const password = 'remote admin password 1';
const here = await setupAdmin(base, 'admin', password);
const second = await startProgram();
const there = await setupAdmin(second.url, 'beatrix', password);
await here('POST', '/workspaces', { name: 'Desk here' });
await there('POST', '/workspaces', { name: 'Desk there' });
const { token } = await there('POST', '/api-tokens', { name: 'steered from the first', expires_days: 30, password, code: '' });
const { token: ownToken } = await here('POST', '/api-tokens', { name: 'of this one', expires_days: 30, password, code: '' });

const { page, problems, close } = await start();
const banner = page.getByRole('region', { name: 'Remote mode' });
const workspaces = () => page.evaluate(() => fetch('/api/v1/workspaces', { headers: { 'X-TP-CSRF': '1' } }).then((r) => r.text()));

try {
  await page.goto(base + '/');
  await page.getByLabel('User name or e-mail address').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  check('without connections the top bar offers no switch', (await page.getByLabel('Installation', { exact: true }).count()) === 0);

  await page.goto(base + '/#/admin/connections');
  await page.getByRole('button', { name: 'Link an installation' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Name').fill('Second');
  await dialog.getByLabel('Address').fill(second.url + '/');
  // A token of this installation is not one of the other's.
  await dialog.getByLabel('API token of the other installation').fill(ownToken);
  await dialog.getByRole('button', { name: 'Check and link' }).click();
  const refused = dialog.locator('.field', { has: dialog.getByLabel('API token of the other installation') }).locator('.field-error');
  await refused.waitFor();
  check('a token the other side refuses is explained at the token field', (await refused.textContent()) === 'The other installation refused the API token.');
  await dialog.getByLabel('API token of the other installation').fill(token);
  await dialog.getByRole('button', { name: 'Check and link' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('cell', { name: second.url }).waitFor();
  check('the link is stored with the cleaned address', true);
  check('the top bar offers the new connection without a reload', await page.getByLabel('Installation', { exact: true }).locator('option', { hasText: 'Second' }).count() === 1);

  // Status: both versions, the token's owner there.
  await page.getByRole('button', { name: 'Status' }).click();
  const status = page.getByRole('dialog', { name: 'Status of “Second”' });
  await status.getByText('The other installation is reachable and accepts the token.').waitFor();
  const local = await status.locator('[data-local-version]').textContent();
  const remote = await status.locator('[data-remote-version]').textContent();
  check('the status shows the versions of both sides and the account acting there',
    !!local && local === remote && (await status.locator('[data-remote-user]').textContent()) === 'beatrix', [local, remote]);
  await screenshots(page, 'connections', 'table');
  await page.keyboard.press('Escape');

  // Select it in the top bar: the page reloads into remote mode.
  await page.getByLabel('Installation', { exact: true }).selectOption({ label: 'Second' });
  await banner.waitFor();
  await banner.getByText('acting there as beatrix').waitFor();
  const bannerText = await banner.textContent();
  check('the banner names the installation, its address and the account there', bannerText.includes('You are steering “Second”') && bannerText.includes(second.url), bannerText);
  const remoteList = await workspaces();
  check('the calls go to the second installation: its workspaces', remoteList.includes('Desk there') && !remoteList.includes('Desk here'), remoteList);
  await screenshots(page, 'remote-banner', '[data-acting]');

  // Back to this one.
  await banner.getByRole('button', { name: 'Back to this installation' }).click();
  await banner.waitFor({ state: 'detached' });
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  const localList = await workspaces();
  check('leaving ends the banner and the calls stay here', localList.includes('Desk here') && !localList.includes('Desk there'), localList);
} catch (e) {
  check('the remote-mode paths run through', false, String(e?.stack ?? e));
} finally {
  await close();
  second.stop();
}
finish(problems);
