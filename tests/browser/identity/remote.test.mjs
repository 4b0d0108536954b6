// Remote mode with two installations of the built program: the second is linked with an API token
// made there (one of this installation is refused at its field), its status shows both versions
// and the token's owner there; selecting it in the top bar shows the banner and the second's
// workspaces; the banner leads back to this one. At phone width the switch shows the whole name of
// the installation selected, in every language.
import { check, expect, expectAccessible, password, test } from './fixtures.mjs';

test('link, status, steer and back', { tag: '@desktop' }, async ({ page, installation, screenshots }) => {
  const first = await installation('admin');
  const second = await installation('beatrix');
  const secondURL = second.url.replace('localhost', '127.0.0.1');
  await first.api.must('POST', '/workspaces', { name: 'Desk here' }, 201);
  await second.api.must('POST', '/workspaces', { name: 'Desk there' }, 201);
  const { token } = await second.api.must('POST', '/api-tokens', { name: 'steered from the first', expires_days: 30, password, code: '' }, 201);
  const { token: ownToken } = await first.api.must('POST', '/api-tokens', { name: 'of this one', expires_days: 30, password, code: '' }, 201);

  const banner = page.getByRole('region', { name: 'Remote mode' });
  const installationSwitch = page.getByLabel('Installation', { exact: true });
  const workspaces = () => page.evaluate(() => fetch('/api/v1/workspaces', { headers: { 'X-TP-CSRF': '1' } }).then((r) => r.text()));

  await page.goto(first.url + '/');
  await page.getByLabel('User name or e-mail address').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
  await expect(installationSwitch).toHaveCount(0);

  await test.step('link the second installation', async () => {
    await page.goto(first.url + '/#/admin/connections');
    await page.getByRole('button', { name: 'Link an installation' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Name').fill('Second');
    await dialog.getByLabel('Address').fill(secondURL + '/');
    await dialog.getByLabel('API token of the other installation').fill(ownToken);
    await dialog.getByRole('button', { name: 'Check and link' }).click();
    const tokenField = dialog.locator('.field', { has: page.getByLabel('API token of the other installation') });
    await expect(tokenField.locator('.field-error')).toHaveText('The other installation refused the API token.');
    await expectAccessible(page);
    await dialog.getByLabel('API token of the other installation').fill(token);
    await dialog.getByRole('button', { name: 'Check and link' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole('cell', { name: secondURL, exact: true })).toBeVisible();
    await expect(installationSwitch.locator('option', { hasText: 'Second' })).toHaveCount(1);
  });

  await test.step('its status shows both versions and the account there', async () => {
    await page.getByRole('button', { name: 'Status' }).click();
    const status = page.getByRole('dialog', { name: 'Status of “Second”' });
    await expect(status.getByText('The other installation is reachable and accepts the token.')).toBeVisible();
    const local = await status.locator('[data-local-version]').textContent();
    await check('both sides name their version', !!local && local === (await status.locator('[data-remote-version]').textContent()), local);
    await expect(status.locator('[data-remote-user]')).toHaveText('beatrix');
    await expectAccessible(page);
    await status.getByRole('button', { name: 'Close', exact: true }).last().click();
    await screenshots(page, 'connections', 'table');
  });

  await test.step('selected in the top bar: the banner and the second\'s workspaces', async () => {
    await installationSwitch.selectOption({ label: 'Second' });
    await expect(banner).toContainText('acting there as beatrix');
    await expect(banner).toContainText('You are steering “Second”');
    await expect(banner).toContainText(secondURL);
    const list = await workspaces();
    await check('the calls go to the second installation', list.includes('Desk there') && !list.includes('Desk here'), list);
    await expectAccessible(page);
    await screenshots(page, 'remote-banner', '[data-acting]');
  });

  await test.step('the banner leads back', async () => {
    await banner.getByRole('button', { name: 'Back to this installation' }).click();
    await expect(banner).toHaveCount(0);
    await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
    const list = await workspaces();
    await check('the calls stay here again', list.includes('Desk here') && !list.includes('Desk there'), list);
    // The screen it came back to has loaded its list before the test ends and stops the servers.
    await expect(page.getByRole('cell', { name: secondURL, exact: true })).toBeVisible();
  });
});

// The width a select needs to show its selected option's text in full (a select reports no overflow
// of its own: its scrollWidth is its clientWidth), measured with a copy of it in the same place that
// holds only that option and sizes itself to it, against the width it has.
function selectedNameWidths(select) {
  const probe = select.cloneNode(false);
  probe.removeAttribute('aria-label');
  probe.append(new Option(select.selectedOptions[0].text));
  Object.assign(probe.style, { position: 'absolute', visibility: 'hidden', width: 'auto', minWidth: '0', maxWidth: 'none' });
  select.after(probe);
  const need = probe.getBoundingClientRect().width;
  probe.remove();
  return { text: select.selectedOptions[0].text, need, has: select.getBoundingClientRect().width };
}

test('at phone width the installation switch shows the whole selected name', { tag: '@phone' }, async ({ page, installation }) => {
  const first = await installation('admin');
  const second = await installation('beatrix');
  const { token } = await second.api.must('POST', '/api-tokens', { name: 'steered from the first', expires_days: 30, password, code: '' }, 201);
  await first.api.must('POST', '/connections', { name: 'Second', url: second.url.replace('localhost', '127.0.0.1'), token }, 201);

  await page.goto(first.url + '/');
  await page.getByLabel('User name or e-mail address').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  const installationSwitch = page.locator('.connection-switch select');
  const topbar = page.locator('header.topbar');
  await expect(installationSwitch).toBeVisible();

  for (const locale of ['en', 'de', 'fr', 'it', 'es']) {
    await first.api.must('PUT', '/account', { locale });
    await page.reload();
    await expect(installationSwitch).toBeVisible();
    const w = await installationSwitch.evaluate(selectedNameWidths);
    await check(`${locale}: "${w.text}" is shown whole`, w.need <= w.has + 0.5, w);
    const bar = await topbar.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
    await check(`${locale}: the top bar does not overflow`, bar.scroll <= bar.client, bar);
  }
  await expectAccessible(page);
});
