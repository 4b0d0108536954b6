// Another account taking over a form: with its session ended, the person types on (the
// administrator in administration forms, a reviewer on a package in review); another account signs
// in from another tab. The page asks first, naming the form whose input is dropped; kept, the input
// stays on the page; let go, the page is the other account's.
import { check, expect, expectAccessible, test } from '../lib/fixtures.mjs';

const password = 'takeover screens password 1';
const dialogOf = (page) => page.getByRole('dialog', { name: 'Sign in to continue' });
// Another tab signs out: the browser's session ends, the front end is not involved.
const signOutElsewhere = (page) =>
  page.evaluate(async () => (await fetch('/api/v1/auth/logout', { method: 'POST', headers: { 'X-TP-CSRF': '1' } })).status);
// The person comes back to the page: the front end reads the status again.
const comeBack = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

// Each form: where it is (a function of the package in review for a package's forms), whose it
// is (the administrator's unless `reviewer`), how it opens, the field typed into, and the name the
// question gives it.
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
  {
    name: 'a package’s comment',
    tag: '@phone',
    reviewer: true,
    path: (pkg) => `/#/packages/${pkg}`,
    field: (page) => page.getByLabel('New comment'),
    value: 'A comment typed, never sent',
    form: 'New comment',
  },
  {
    name: 'a rejection’s reason',
    reviewer: true,
    path: (pkg) => `/#/packages/${pkg}`,
    open: (page) => page.getByRole('group', { name: 'Your review' }).getByRole('button', { name: 'Reject', exact: true }).click(),
    field: (page) => page.getByRole('dialog', { name: 'Reject at stage “Desk”' }).getByLabel('What must change'),
    value: 'A reason typed, never sent',
    form: 'Reject at stage “Desk”',
  },
];

test.describe('another account signing in over a form with unsaved input asks first', () => {
  let other, reviewer, pkg;
  test.beforeAll(async ({ tp }, testInfo) => {
    const suffix = testInfo.project.name;
    other = `takeover-${suffix}`;
    reviewer = `takeover-reviewer-${suffix}`;
    await tp.api.must('POST', '/users', { username: other, display_name: 'Theo Takeover', password, role: 'user' }, 201);
    // A package of the administrator's in review at the stage "Desk", whose one reviewer may read
    // the pages.
    const rhea = await tp.api.must('POST', '/users', { username: reviewer, display_name: 'Rhea Reviewer', password, role: 'user' }, 201);
    const admin = (await tp.api.get('/users')).find((u) => u.username === tp.admin.username);
    const pages = (await tp.cms.api('GET', '/api/v1/pages')).body;
    const root = pages.find((p) => !p.parent_id);
    const readers = await tp.api.must('POST', '/groups', { name: `Takeover readers ${suffix}`, description: '' }, 201);
    await tp.api.must('POST', `/groups/${readers.id}/members`, { user_id: rhea.id });
    await tp.api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { [`site:${root.id}`]: ['read'] } });
    const ws = await tp.api.must(
      'POST',
      '/workspaces',
      {
        name: `Takeover desk ${suffix}`,
        description: 'Packages reviewed while another account takes over.',
        mounts: [{ kind: 'page', ref: root.id }],
        owners: [{ user_id: admin.id }],
        members: [{ user_id: rhea.id }],
        chain: { after_reject: 'restart', stages: [{ name: 'Desk', rule: 'one', reviewers: [{ user_id: rhea.id }] }] },
      },
      201,
    );
    const { package: p } = await tp.api.must('POST', `/workspaces/${ws.id}/packages`, { title: 'Reviewed while taken over', description: '' }, 201);
    const item = await tp.api.must('POST', `/packages/${p.id}/items`, { kind: 'page', op: 'update', id: root.id }, 201);
    await tp.api.must('PUT', `/packages/${p.id}/items/${item.id}`, { data: { title: 'A title in review' } });
    await tp.api.must('POST', `/packages/${p.id}/submit`);
    pkg = p.id;
  });

  for (const f of forms)
    test(f.name, f.tag ? { tag: f.tag } : {}, async ({ page, context, tp, shotsInPlace }) => {
      if (f.reviewer) await tp.signIn(page, reviewer, password);
      else await tp.signIn(page);
      await page.goto(tp.url + (typeof f.path === 'function' ? f.path(pkg) : f.path));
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
