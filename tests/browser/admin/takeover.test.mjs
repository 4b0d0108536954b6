// Another account taking over an administration form: with its session ended, the administrator
// types on; another account signs in from another tab. The page asks first, naming the form whose
// input is dropped; kept, the input stays on the page; let go, the page is the other account's.
import { check, expect, expectAccessible, test } from '../lib/fixtures.mjs';

const password = 'takeover screens password 1';
const dialogOf = (page) => page.getByRole('dialog', { name: 'Sign in to continue' });
// Another tab signs out: the browser's session ends, the front end is not involved.
const signOutElsewhere = (page) =>
  page.evaluate(async () => (await fetch('/api/v1/auth/logout', { method: 'POST', headers: { 'X-TP-CSRF': '1' } })).status);
// The person comes back to the page: the front end reads the status again.
const comeBack = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

// Each form: where it is, how it opens, the field typed into, and the name the question gives it.
const forms = [
  {
    name: 'a new group',
    path: '/#/admin/groups',
    open: (page) => page.getByRole('button', { name: 'New group' }).click(),
    field: (page) => page.getByRole('dialog', { name: 'New group' }).getByLabel('Name'),
    value: 'Group typed, never created',
    form: 'New group',
  },
  {
    name: 'the security settings',
    path: '/#/admin/security',
    field: (page) => page.getByLabel('Minimum password length'),
    value: '31',
    form: 'Security settings',
  },
  {
    name: 'a new workspace',
    path: '/#/admin/workspaces/new',
    field: (page) => page.getByLabel('Name', { exact: true }).first(),
    value: 'Workspace typed, never created',
    form: 'New workspace',
  },
];

test.describe('another account signing in over an administration form asks first', () => {
  let other;
  test.beforeAll(async ({ tp }, testInfo) => {
    other = `takeover-${testInfo.project.name}`;
    await tp.api.must('POST', '/users', { username: other, display_name: 'Theo Takeover', password, role: 'user' }, 201);
  });

  for (const f of forms)
    test(f.name, async ({ page, context, tp, shotsInPlace }) => {
      await tp.signIn(page);
      await page.goto(tp.url + f.path);
      if (f.open) await f.open(page);
      const field = f.field(page);
      await expect(field).toBeEditable();
      await field.fill(f.value);
      expect(await signOutElsewhere(page)).toBe(200);
      await comeBack(page);
      const dialog = dialogOf(page);
      await expect(dialog).toBeVisible();

      const asked = [];
      const answer = (accept) =>
        page.once('dialog', (d) => {
          asked.push(d.message());
          (accept ? d.accept() : d.dismiss()).catch(() => {});
        });
      // Another tab signs in as another account: the browser's cookie is the other one's now.
      const otherSignsIn = async () => {
        await tp.signIn(context, other, password);
        await comeBack(page);
      };

      await test.step('kept: the input stays, and the other account is not let in', async () => {
        answer(false);
        await otherSignsIn();
        await expect(dialog.getByText('You stayed on this page')).toBeVisible();
        await check('the question names the form whose input is dropped', asked.length === 1 && asked[0].includes(`dropped: what you typed in “${f.form}”`), asked);
        await expect(field).toHaveValue(f.value);
        await expectAccessible(page);
        if (f.name === 'a new group') await shotsInPlace(page, 'takeover-kept');
      });

      await test.step('let go: the page is the other account’s, and the input is gone', async () => {
        answer(true);
        await otherSignsIn();
        await expect(dialog).toHaveCount(0);
        await expect(page.locator('.user-button')).toContainText('Theo Takeover');
        await expect(page).toHaveURL(`${tp.url}/#/`);
        await expect(f.field(page)).toHaveCount(0);
        await check('asked once more', asked.length === 2, asked);
      });
    });
});
