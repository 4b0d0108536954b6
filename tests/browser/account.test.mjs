// My account's profile: an address holding a character nobody sees is refused with a sentence
// that says so and where it sits; a name saved without its blank-looking characters shows what was
// stored, without a reload.
import { expect, expectAccessible, test } from './lib/fixtures.mjs';

const password = 'account screen password 1';

test('the profile names an invisible character and shows what it stored', { tag: '@phone' }, async ({ page, tp, screenshots }, testInfo) => {
  const username = `ann-${testInfo.project.name}`;
  await tp.api.must('POST', '/users', { username, display_name: 'Ann Lee', email: `${username}@example.org`, password, role: 'user' }, 201);
  await tp.signIn(page, username, password);
  await page.goto(`${tp.url}/#/account`);
  const email = page.getByLabel('E-mail address', { exact: true });
  const name = page.getByLabel('Display name');
  const save = page.locator('#profile').getByRole('button', { name: 'Save' });

  const refusals = [
    { typed: 'ann\uFFF9@example.org', says: 'holds a character that cannot be seen (U+FFF9) at position 4', marked: 'ann▮@example.org' },
    { typed: '\uFFFAann@example.org', says: 'holds a character that cannot be seen (U+FFFA) at position 1', marked: '▮ann@example.org' },
  ];
  for (const r of refusals) {
    await email.fill(r.typed);
    await save.click();
    const refusal = page.locator('#profile').getByText(r.says);
    await expect(refusal).toBeVisible();
    await expect(refusal).toContainText(r.marked);
  }
  await expectAccessible(page);
  await screenshots(page, 'account-email-invisible', '#profile', async (p) => {
    await p.getByLabel('E-mail address', { exact: true }).fill(refusals[0].typed);
    await p.locator('#profile').getByRole('button', { name: 'Save' }).click();
    await p.locator('#profile').getByText('cannot be seen').first().waitFor();
  });

  // A blank Braille pattern is dropped from the name; the field shows the stored name at once.
  await page.goto(`${tp.url}/#/account`);
  await email.fill(`${username}@example.org`);
  await name.fill('Ann Lee\u2800');
  await save.click();
  await expect(page.locator('#profile').getByText('Saved')).toBeVisible();
  await expect(name).toHaveValue('Ann Lee');
});
