// What the editor holds is stored, whatever happens around the save: a session that ends behind
// the page asks for the sign-in over the editor, which keeps what was typed (and a Ctrl+S pressed
// meanwhile waits for the return); another account that signs in there gets nothing of it; a
// Ctrl+S pressed while an earlier save is still under way is stored when that one ends.
import { check, expect, expectAccessible, password, test } from './fixtures.mjs';

const tag = (testInfo) => testInfo.project.name;

// Another tab signs out: the browser's session ends, the front end is not involved.
const signOutElsewhere = (page) =>
  page.evaluate(async () => (await fetch('/api/v1/auth/logout', { method: 'POST', headers: { 'X-TP-CSRF': '1' } })).status);

test('typing outlives the session: signed in again, the form still holds it and stores it; another account gets nothing', async ({
  page,
  tp,
  ed,
  shotsInPlace,
}, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Session end (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 1') }]);
  const item = items[0].id;
  const address = `${tp.url}/#/packages/${id}/items/${item}`;
  await ed.signIn(page, 'mia');
  await page.goto(address);
  const field = page.getByLabel('Title', { exact: true });
  await expect(field).toBeEditable();
  const dialog = page.getByRole('dialog', { name: 'Sign in to continue' });
  const signInAs = async (login) => {
    await dialog.getByLabel('User name or e-mail address').fill(login);
    await dialog.getByLabel('Password', { exact: true }).fill(password);
    await dialog.getByRole('button', { name: 'Sign in', exact: true }).click();
  };
  const stored = async () => (await (await ed.api('mia')).get(`/packages/${id}/items/${item}`)).draft.title;
  const asked = [];
  const answer = (accept) =>
    page.once('dialog', (d) => {
      asked.push(d.message());
      (accept ? d.accept() : d.dismiss()).catch(() => {});
    });

  await test.step('the end is noticed when the person comes back to the page; signed in again, the form holds the typing and Ctrl+S stores it', async () => {
    await field.fill('Typed before the end');
    expect(await signOutElsewhere(page)).toBe(200);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect(dialog).toBeVisible();
    await expect(dialog.getByLabel('User name or e-mail address')).toHaveValue('mia');
    await expect(field).toHaveValue('Typed before the end');
    await expectAccessible(page);
    await shotsInPlace(page, 'session-ended');
    await signInAs('mia');
    await expect(dialog).toHaveCount(0);
    await expect(field).toHaveValue('Typed before the end');
    await expect(page.getByText('Unsaved changes')).toBeVisible();
    await page.keyboard.press('Control+s');
    await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();
    expect(await stored()).toBe('Typed before the end');
  });

  await test.step('Ctrl+S pressed after the end waits for the sign-in, then stores the form', async () => {
    await field.fill('Saved across the sign-in');
    expect(await signOutElsewhere(page)).toBe(200);
    await page.keyboard.press('Control+s');
    await expect(dialog).toBeVisible();
    await signInAs('mia');
    await expect.poll(stored).toBe('Saved across the sign-in');
    await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();
    await expect(page.getByText('Unsaved changes')).toHaveCount(0);
  });

  await test.step('another account asks first; kept, it is signed out again and the typing stays', async () => {
    await field.fill('Not for Olivia');
    expect(await signOutElsewhere(page)).toBe(200);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect(dialog).toBeVisible();
    answer(false);
    await signInAs('olivia');
    await expect(dialog.getByText('You stayed on this page')).toBeVisible();
    await expect(field).toHaveValue('Not for Olivia');
    const status = await page.evaluate(async () => (await fetch('/api/v1/auth/status', { headers: { 'X-TP-CSRF': '1' } })).json());
    await check('the other account was signed out again', status.user === null, status.user);
  });

  await test.step('another account that may drop it starts afresh and sees the stored title only', async () => {
    answer(true);
    await signInAs('olivia');
    await expect(dialog).toHaveCount(0);
    await expect(page).toHaveURL(`${tp.url}/#/`);
    await expect(page.getByRole('button', { name: 'Olivia Owner' })).toBeVisible();
    await page.goto(address);
    await expect(page.getByLabel('Title', { exact: true })).toHaveValue('Saved across the sign-in');
    expect(await stored()).toBe('Saved across the sign-in');
  });

  await check('each question said what another account drops', asked.length === 2 && asked.every((m) => /^Another account is signing in.*the changes in the editor/.test(m)), asked);
  const kept = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
  await check('nothing typed was written to the browser storage', !/Not for Olivia|Typed before|across the sign-in/.test(kept), kept);
});

test('Ctrl+S while a save is held back stores the later value when it ends', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Held save (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 2') }]);
  const item = items[0].id;
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}/items/${item}`);
  const field = page.getByLabel('Title', { exact: true });
  await expect(field).toBeEditable();
  let release;
  const held = new Promise((r) => (release = r));
  const saves = [];
  await page.route(`**/api/v1/packages/${id}/items/${item}`, async (route) => {
    if (route.request().method() === 'PUT') {
      saves.push(route.request().postDataJSON().data.title);
      if (saves.length === 1) await held;
    }
    await route.continue();
  });
  await field.fill('First');
  await page.keyboard.press('Control+s');
  await expect.poll(() => saves.length).toBe(1);
  await field.fill('First, then more');
  await page.keyboard.press('Control+s');
  release();
  const client = await ed.api('mia');
  await expect.poll(async () => (await client.get(`/packages/${id}/items/${item}`)).draft.title).toBe('First, then more');
  await expect(page.getByRole('status').filter({ hasText: /Saved at/ })).toBeVisible();
  await expect(page.getByText('Unsaved changes')).toHaveCount(0);
  await check('two saves, in order', saves.join(' | ') === 'First | First, then more', saves);
});

test('a package’s details dialog keeps its typing across the end of the session', async ({ page, tp, ed }, testInfo) => {
  const { id } = await ed.pkg('mia', `Details (${tag(testInfo)})`, []);
  await ed.signIn(page, 'mia');
  await page.goto(`${tp.url}/#/packages/${id}`);
  await page.getByRole('button', { name: 'Edit title and description' }).click();
  const form = page.getByRole('dialog', { name: 'Edit title and description' });
  await form.getByLabel('Title').fill(`Details, renamed (${tag(testInfo)})`);
  expect(await signOutElsewhere(page)).toBe(200);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  const again = page.getByRole('dialog', { name: 'Sign in to continue' });
  await again.getByLabel('Password', { exact: true }).fill(password);
  await again.getByRole('button', { name: 'Sign in', exact: true }).click();
  await expect(again).toHaveCount(0);
  await expect(form.getByLabel('Title')).toHaveValue(`Details, renamed (${tag(testInfo)})`);
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(form).toHaveCount(0);
  await expect(page.getByRole('heading', { name: `Details, renamed (${tag(testInfo)})` })).toBeVisible();
  const stored = await (await ed.api('mia')).get(`/packages/${id}`);
  await check('the title typed before the end is stored', stored.package.title === `Details, renamed (${tag(testInfo)})`, stored.package.title);
});
