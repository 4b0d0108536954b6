// Forms and dialogs of the administration: the first setup names every mistake the browser can
// see at once; focus returns to the control that opened a dialog; hand-typed addresses that lead
// nowhere say so, old notification addresses lead on; the page's policy header names no feature
// the browser does not know.
import { expect, expectAccessible, test } from '../lib/fixtures.mjs';

test('the first setup with four mistakes shows four messages at once, focus on the first', { tag: '@desktop' }, async ({ page, freshServer }) => {
  const { url } = await freshServer();
  const asked = [];
  page.on('request', (r) => r.url().includes('/api/v1/auth/setup') && asked.push(r.url()));
  await page.goto(url + '/');
  await page.getByLabel('User name').fill('a');
  await page.getByLabel('E-mail address').fill('nobody-at-example');
  await page.getByLabel('Password', { exact: true }).fill('short');
  await page.getByLabel('Repeat the password').fill('shorter');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  const errors = page.locator('.field-error');
  await expect(errors).toHaveCount(4);
  await expect(errors).toHaveText([
    'User name: 2–64 characters, letters, digits and . _ @ - only.',
    'This e-mail address is invalid.',
    /The password is too short/,
    'The two passwords differ.',
  ]);
  await expect(page.getByLabel('User name')).toBeFocused();
  expect(asked).toEqual([]);
  await expectAccessible(page);
});

// Each dialog: how to open it, and how to close it without a change.
const dialogs = [
  { name: 'new group', path: '/#/admin/groups', opener: (page) => page.getByRole('button', { name: 'New group' }), close: 'Cancel' },
  { name: 'a group', path: '/#/admin/groups', opener: (page) => page.getByRole('link', { name: 'Focus group' }), close: 'Close' },
  { name: 'delete workspace', path: (ids) => `/#/admin/workspaces/${ids.workspace}`, opener: (page) => page.getByRole('button', { name: 'Delete', exact: true }), close: 'Cancel' },
  { name: 'new user (Escape)', path: '/#/admin/users', opener: (page) => page.getByRole('button', { name: 'New user' }), close: 'Escape' },
];

test.describe('focus returns to the opener when a dialog closes', () => {
  let ids;
  test.beforeAll(async ({ tp }) => {
    const groups = await tp.api.get('/groups');
    if (!groups.some((g) => g.name === 'Focus group')) await tp.api.must('POST', '/groups', { name: 'Focus group', description: '' }, 201);
    const ws = (await tp.api.get('/workspaces?archived=1')).find((w) => w.name === 'Focus desk') ?? (await tp.api.must('POST', '/workspaces', { name: 'Focus desk' }, 201));
    ids = { workspace: ws.id };
  });
  for (const d of dialogs) {
    test(d.name, async ({ tp, page }) => {
      await tp.signIn(page);
      await page.goto(tp.url + (typeof d.path === 'function' ? d.path(ids) : d.path));
      const opener = d.opener(page);
      await opener.click();
      const dialog = page.getByRole('dialog');
      await expect(dialog).toBeVisible();
      if (d.close === 'Escape') await page.keyboard.press('Escape');
      else await dialog.getByRole('button', { name: d.close, exact: true }).first().click();
      await expect(dialog).toHaveCount(0);
      await expect(opener).toBeFocused();
    });
  }
});

test('hand-typed addresses that lead nowhere show "page not found"; old package addresses lead on', async ({ tp, page }) => {
  await tp.signIn(page);
  for (const path of ['/#/packages', '/#/workspaces/1/x', '/#/nothing/here']) {
    await page.goto(tp.url + path);
    await expect(page.getByRole('heading', { level: 1, name: 'Page not found' })).toBeVisible();
  }
  await page.goto(tp.url + '/#/package/987654/comment/3');
  await expect(page).toHaveURL(/#\/packages\/987654\/comment\/3$/);
});

test('the policy header names only features the browser knows', async ({ tp, page }) => {
  const messages = [];
  page.on('console', (m) => messages.push(m.text()));
  await tp.signIn(page);
  const res = await page.goto(tp.url + '/#/');
  await expect(page.getByRole('heading', { level: 1 })).toBeVisible();
  expect(res.headers()['permissions-policy']).toBeTruthy();
  expect(messages.filter((m) => /Permissions-Policy|Unrecognized feature/i.test(m))).toEqual([]);
});

test('the audit log in German names actions, object types, detail keys and values in German', async ({ tp, page }) => {
  const g = await tp.api.must('POST', '/groups', { name: 'Audit Gruppe ' + Date.now(), description: 'x' }, 201);
  await tp.api.must('PUT', `/groups/${g.id}`, { name: g.name, description: 'y' });
  await tp.api.must('PUT', '/account', { locale: 'de' });
  try {
    await tp.signIn(page);
    await page.goto(tp.url + '/#/admin/audit');
    await expect(page.getByRole('heading', { level: 1, name: 'Protokoll' })).toBeVisible();
    await expect(page.locator('.table-audit tbody tr').first()).toBeVisible();
    // The words of the table as they appear outside the codes: action names, object types, keys.
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll('.table-audit tbody td')]
        .flatMap((td) => [...td.querySelectorAll(':scope > div, :scope > span, dt')].filter((el) => el.tagName !== 'CODE' && !(td.cellIndex === 3 && el.tagName === 'DIV')))
        .map((el) => el.textContent)
        .join(' | '),
    );
    const english = ['user', 'group', 'settings', 'method', 'members', 'workspace', 'description', 'role', 'created', 'updated', 'connected', 'released'];
    const found = english.filter((w) => new RegExp(`\\b${w}\\b`, 'i').test(shown));
    expect(found, shown.slice(0, 2000)).toEqual([]);
    expect(shown).toContain('Gruppe');

    // Detail keys and values that are words of the system: sign-in methods, yes and no, languages.
    const row = (action) => page.locator('.table-audit tbody tr', { has: page.locator('code', { hasText: new RegExp(`^${action.replace('.', '\\.')}$`) }) }).first();
    const filter = async (prefix) => {
      await page.getByLabel('Aktion', { exact: true }).selectOption(prefix);
      await page.getByRole('button', { name: 'Filtern' }).click();
      await expect(page.locator('.table-audit code').first()).toHaveText(new RegExp('^' + prefix.replace('.', '\\.')));
    };
    const details = async () => (await page.locator('.table-audit dl.details').allInnerTexts()).join(' | ');
    await filter('auth.');
    await expect(row('auth.login').locator('dl.details')).toHaveText(/Verfahren\s*Passwort/);
    await expect(row('auth.setup').locator('dl.details')).toHaveText(/Zwei-Faktor-Anmeldung verlangt\s*(ja|nein)/);
    expect(await details()).not.toMatch(/\b(password|require_2fa|true|false)\b/);
    await filter('account.');
    await expect(row('account.updated').locator('dl.details')).toHaveText(/Sprache der Oberfläche\s*.+ → Deutsch/);
    expect(await details()).not.toMatch(/\blocale\b/);
  } finally {
    // Back to no language of its own: later tests in this worker follow the browser's language.
    await tp.api.must('PUT', '/account', { locale: '' });
  }
});

test('a disabled primary button differs from an enabled one by shape in the dark theme', async ({ tp, page }) => {
  await tp.signIn(page);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(tp.url + '/#/admin/audit');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  const button = page.locator('form.filters .btn-primary');
  const style = () =>
    button.evaluate((el) => {
      const s = getComputedStyle(el);
      return { border: s.borderTopStyle, background: s.backgroundColor };
    });
  const on = await style();
  await button.evaluate((el) => (el.disabled = true));
  const off = await style();
  expect(on.border).toBe('solid');
  expect(off.border).toBe('dashed');
  // (the fill changes with a short transition)
  await expect.poll(async () => (await style()).background).not.toBe(on.background);
});

test('the group dialog: a real tab list, one Save per tab', async ({ tp, page }) => {
  const g = (await tp.api.get('/groups')).find((x) => x.name === 'Tabs group') ?? (await tp.api.must('POST', '/groups', { name: 'Tabs group', description: '' }, 201));
  await tp.signIn(page);
  await page.goto(tp.url + `/#/admin/groups/${g.id}`);
  const dialog = page.getByRole('dialog');
  const tabs = dialog.getByRole('tablist', { name: 'Group sections' }).getByRole('tab');
  await expect(tabs).toHaveText(['Details', 'Rights', 'Media folders']);
  await expect(tabs.first()).toHaveAttribute('aria-selected', 'true');
  await tabs.first().focus();
  await page.keyboard.press('ArrowRight');
  await expect(page).toHaveURL(new RegExp(`#/admin/groups/${g.id}/rights$`));
  await expect(dialog.getByRole('tab', { name: 'Rights' })).toBeFocused();
  for (const name of ['Details', 'Rights', 'Media folders']) {
    await dialog.getByRole('tab', { name }).click();
    await expect(dialog.getByRole('tab', { name })).toHaveAttribute('aria-selected', 'true');
    await expect(dialog.getByRole('tabpanel')).toBeVisible();
    await expect(dialog.getByRole('tabpanel').locator('.loading')).toHaveCount(0);
    expect(await dialog.getByRole('tabpanel').getByRole('button', { name: /^Save/ }).count()).toBeLessThanOrEqual(1);
  }
  await expectAccessible(page, { include: 'dialog' });
});

test('the top bar fits 360 px with the installation switch shown', { tag: '@phone' }, async ({ tp, page }) => {
  // One linked installation is enough for the switch to show; its list is answered here.
  await page.route('**/api/v1/connections', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ connections: [{ id: 7, name: 'Second installation', url: 'https://second.example', token_prefix: 'tp_x', created_at: 0, created_by: 'admin' }] }) }),
  );
  await page.setViewportSize({ width: 360, height: 780 });
  await tp.signIn(page);
  await page.goto(tp.url + '/#/');
  const sw = page.getByLabel('Installation', { exact: true });
  await expect(sw).toBeVisible();
  const clipped = await page.evaluate(() => {
    const bar = document.querySelector('.topbar');
    const edge = Math.min(bar.getBoundingClientRect().right, innerWidth);
    return [...bar.querySelectorAll('a, button, select')]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => el.getBoundingClientRect().right > edge + 0.5 || el.getBoundingClientRect().left < -0.5)
      .map((el) => el.getAttribute('aria-label') || el.className || el.tagName);
  });
  expect(clipped, 'controls of the top bar outside the screen').toEqual([]);
  expect(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth)).toBe(true);
  await expectAccessible(page, { include: '.topbar' });
});
