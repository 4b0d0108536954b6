// An ended session is never a dead end and sends nothing: an account deleted while its person types
// is named in the dialog, which closes to a read-only page the typing can be copied from; keys
// typed as the dialog opens stay out of its fields; while the dialog is up no call of the page
// leaves it, also after another account signed in from another tab; My account asks before
// another account takes over.
import { check, expect, expectAccessible, password, test } from './fixtures.mjs';

const tag = (testInfo) => testInfo.project.name;
const dialogOf = (page) => page.getByRole('dialog', { name: 'Sign in to continue' });
// Another tab signs out: the browser's session ends, the front end is not involved.
const signOutElsewhere = (page) =>
  page.evaluate(async () => (await fetch('/api/v1/auth/logout', { method: 'POST', headers: { 'X-TP-CSRF': '1' } })).status);
// The person comes back to the page: the front end reads the status again.
const comeBack = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
// Signs in over the screen through the dialog.
const signInAs = async (dialog, login) => {
  await dialog.getByLabel('User name or e-mail address').fill(login);
  await dialog.getByLabel('Password', { exact: true }).fill(password);
  await dialog.getByRole('button', { name: 'Sign in', exact: true }).click();
};
// The requests of the page that are not the sign-in's own (nor the build probe).
const watch = (page) => {
  const sent = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/') && !u.pathname.startsWith('/api/v1/auth/')) sent.push(`${r.method()} ${u.pathname}`);
  });
  return sent;
};

test('an account deleted while its person types: the dialog says so, and the typing stays readable and copyable', { tag: '@phone' }, async ({ page, context, tp, ed, shotsInPlace }, testInfo) => {
  const name = `leaving-${tag(testInfo)}`;
  const user = await tp.api.must('POST', '/users', { username: name, display_name: `Lea Leaving ${tag(testInfo)}`, password, role: 'user' }, 201);
  const editors = (await tp.api.must('GET', '/groups')).find((g) => g.name === 'Editors');
  await tp.api.must('POST', `/groups/${editors.id}/members`, { user_id: user.id });
  const mounts = [['page', ed.root.id], ['collection', 1]].map(([kind, ref]) => ({ kind, ref }));
  const ws = await tp.api.must('POST', '/workspaces', { name: `Leaving (${tag(testInfo)})`, description: '', mounts, owners: [{ user_id: user.id }], members: [], chain: { after_reject: 'restart', stages: [] } }, 201);
  const client = await ed.api(name);
  const p = await client.must('POST', `/workspaces/${ws.id}/packages`, { title: `Leaving (${tag(testInfo)})` }, 201);
  const id = p.package?.id ?? p.id;
  const item = await client.must('POST', `/packages/${id}/items`, { kind: 'item', op: 'update', collection: 1, id: ed.articleIds[1] }, 201);
  await ed.signIn(page, name);
  await page.goto(`${tp.url}/#/packages/${id}/items/${item.id}`);
  const title = page.getByLabel('Title', { exact: true });
  await expect(title).toBeEditable();
  await title.fill('Words typed before the account went');
  const body = page.locator('[contenteditable="true"]').first();
  await body.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' Body words typed before the account went.');

  await tp.api.must('DELETE', `/users/${user.id}`, undefined, 204);
  await comeBack(page);
  const dialog = dialogOf(page);
  await test.step('the dialog says the account is gone and offers no sign-in that cannot succeed', async () => {
    await expect(dialog.getByText(`The account Lea Leaving ${tag(testInfo)} no longer exists`)).toBeVisible();
    await expect(dialog.getByLabel('Password', { exact: true })).toHaveCount(0);
    await expect(dialog.getByRole('button', { name: 'Sign out' })).toBeVisible();
    await expectAccessible(page);
    await shotsInPlace(page, 'session-gone');
  });

  await test.step('closed, the page is read-only: the typing is there to copy, and nothing more goes into it', async () => {
    await dialog.getByRole('button', { name: 'Close and read the page' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByText('Your session has ended – this page is read-only')).toBeVisible();
    await expect(title).toHaveValue('Words typed before the account went');
    await expect(body).toContainText('Body words typed before the account went.');
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await title.selectText();
    await page.keyboard.press('Control+c');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('Words typed before the account went');
    await title.press('End');
    await page.keyboard.type(' more');
    await expect(title).toHaveValue('Words typed before the account went');
    await expectAccessible(page);
    await shotsInPlace(page, 'session-reading');
  });

  await test.step('a save says it cannot be stored instead of "Saving…"', async () => {
    await page.keyboard.press('Control+s');
    await expect(page.getByText(/^Not saved: Your account no longer exists: this cannot be saved\./)).toBeVisible();
    await expect(page.getByText('Saving…')).toHaveCount(0);
  });
});

test('keys typed while the dialog opens stay out of it, and no sign-in is sent', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Keys (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 3') }]);
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${items[0].id}`);
  const title = page.getByLabel('Title', { exact: true });
  await expect(title).toBeEditable();
  await title.fill('Unsaved words');
  const logins = [];
  page.on('request', (r) => r.url().includes('/api/v1/auth/login') && logins.push(r.url()));
  expect(await signOutElsewhere(page)).toBe(200);
  await comeBack(page);
  await page.keyboard.type(' and more words typed on', { delay: 30 });
  await page.keyboard.press('Enter');
  const dialog = dialogOf(page);
  await expect(dialog).toBeVisible();
  await expect(dialog.getByLabel('Password', { exact: true })).toHaveValue('');
  await expect(dialog.getByLabel('User name or e-mail address')).toHaveValue('mia');
  await check('no sign-in was sent', logins.length === 0, logins);
  await expect(title).toHaveValue(/^Unsaved words/);
  // Turned to the dialog, the person signs in as ever.
  await signInAs(dialog, 'mia');
  await expect(dialog).toHaveCount(0);
});

test('with the session ended and another account signed in from another tab, nothing leaves the page until the dialog is answered', async ({ page, context, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Quiet (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 2') }]);
  const item = items[0].id;
  await page.clock.install();
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  const title = page.getByLabel('Title', { exact: true });
  await expect(title).toBeEditable();
  await title.fill('Held for Mia');
  expect(await signOutElsewhere(page)).toBe(200);
  await comeBack(page);
  const dialog = dialogOf(page);
  await expect(dialog).toBeVisible();
  await ed.signIn(context, 'olivia'); // another tab: the browser's cookie is Olivia's now
  const sent = watch(page);
  await page.keyboard.press('Control+s');
  // A minute of the page's own timers: presence reports, notification reads, stream reconnects.
  await page.clock.runFor(61_000);
  await check('nothing left the page while the dialog was up', sent.length === 0, sent);
  await signInAs(dialog, 'mia');
  await expect(dialog).toHaveCount(0);
  const stored = async () => (await (await ed.api('mia')).get(`/packages/${id}/items/${item}`)).draft.title;
  await expect.poll(stored).toBe('Held for Mia');
  await check('the held save went out once, as Mia', sent.filter((r) => r.startsWith('PUT')).length === 1, sent);
});

test('My account asks before another account takes over, and says what is dropped', async ({ page, tp, ed }) => {
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/account`);
  const display = page.getByLabel('Display name');
  await expect(display).toBeEditable();
  await display.fill('Mia, renamed but not saved');
  expect(await signOutElsewhere(page)).toBe(200);
  await comeBack(page);
  const dialog = dialogOf(page);
  await expect(dialog).toBeVisible();
  const asked = [];
  page.once('dialog', (d) => {
    asked.push(d.message());
    d.dismiss().catch(() => {});
  });
  await signInAs(dialog, 'olivia');
  await expect(dialog.getByText('You stayed on this page')).toBeVisible();
  await check('the question names what is dropped', asked.length === 1 && /Another account is signing in.*display name/.test(asked[0]), asked);
  await expect(display).toHaveValue('Mia, renamed but not saved');
});
