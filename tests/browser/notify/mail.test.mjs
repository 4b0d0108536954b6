// Mail settings against a test SMTP server, and what the notification preferences say before and
// after: the mail switches stay disabled with their reason until mail is set up.
import { expect, expectAccessible, test } from './fixtures.mjs';

test('the administrator sets up mail, tests it and the preferences follow', { tag: '@desktop' }, async ({ page, tp, smtp, screenshots }) => {
  await tp.api.must('DELETE', '/settings/mail/smtp');
  await tp.api.must('PUT', '/account', { email: '' });

  // Preferences: 14 rows for an administrator, escalation fixed, mail switches off with the reason.
  await tp.signIn(page);
  await page.goto(`${tp.url}/#/account`);
  const prefs = page.locator('#notification-prefs');
  await expect(prefs.locator('tbody tr')).toHaveCount(14);
  await expect(prefs.getByText('E-mail switches are off: mail delivery is not set up yet.')).toBeVisible();
  await expect(prefs.getByRole('checkbox', { name: 'E-mail: Comments' })).toBeDisabled();
  await expect(prefs.getByRole('checkbox', { name: 'E-mail: Comments' })).toHaveAccessibleDescription(/mail delivery is not set up yet/);
  const escalation = prefs.locator('tr[data-category="escalation"]');
  await expect(escalation).toContainText('Mandatory – cannot be turned off');
  await expect(escalation.getByRole('checkbox', { name: 'In the app: Escalations to me as deputy' })).toBeDisabled();
  // A choice is saved at once and kept.
  await prefs.getByRole('checkbox', { name: 'In the app: Comments' }).uncheck();
  await expect(prefs.getByText('Saved', { exact: true })).toBeVisible();
  await page.reload();
  await expect(prefs.getByRole('checkbox', { name: 'In the app: Comments' })).not.toBeChecked();
  await prefs.getByRole('checkbox', { name: 'In the app: Comments' }).check();
  await expect(prefs.getByRole('checkbox', { name: 'In the app: Comments' })).toBeChecked();

  await prefs.getByRole('link', { name: 'Set up mail' }).click();
  await expect(page).toHaveURL(/#\/admin\/mail$/);
  await expect(page.getByRole('heading', { level: 1, name: 'Mail' })).toBeVisible();

  // A refusal stands at its field.
  await page.getByLabel('Host', { exact: true }).fill('smtp.example.org:25');
  await page.getByLabel('Sender address').fill('news@example.org');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.locator('.field-invalid').filter({ hasText: 'Enter the host name of the mail server' })).toContainText('Host');

  await page.getByLabel('Host', { exact: true }).fill(smtp.host);
  await page.getByLabel('Port', { exact: true }).fill(String(smtp.port));
  await page.getByLabel('Encryption').selectOption('none');
  await page.getByLabel('User name').fill(smtp.user);
  await page.getByLabel('Password', { exact: true }).fill('not the password');
  const test_ = page.getByRole('button', { name: 'Send a test mail to me' });

  // Without an own address the test says so and leads to the account.
  await test_.click();
  const failed = page.locator('.alert-error').filter({ hasText: 'The test mail could not be sent' });
  await expect(failed).toContainText('Your account has no e-mail address');
  await expect(failed.getByRole('link', { name: 'Open my account' })).toHaveAttribute('href', '#/account');

  // A wrong password: the server's refusal with its own text.
  await tp.api.must('PUT', '/account', { email: 'admin@example.org' });
  await test_.click();
  await expect(failed).toContainText('The mail server refused the user name or password.');
  await expect(failed.locator('details summary')).toHaveText('Technical detail');

  await page.getByLabel('Password', { exact: true }).fill(smtp.password);
  await test_.click();
  await expect(page.getByText('The test mail was sent to admin@example.org.')).toBeVisible();
  await expect.poll(() => smtp.received().filter((m) => m.to.includes('admin@example.org') && m.login === 'mailer').length).toBeGreaterThan(0);

  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.locator('#smtp').getByText('Set up', { exact: true })).toBeVisible();
  await expect(page.getByText('A password is stored; leave empty to keep it.')).toBeVisible();
  await expect(page.getByLabel('Password', { exact: true })).toHaveValue('');
  await expect(page.getByRole('button', { name: 'Retry all failed' })).toBeDisabled();
  await expectAccessible(page);
  await screenshots(page, 'mail', '#smtp');

  // Mail is set up and the account has an address: the switches are free.
  await page.goto(`${tp.url}/#/account`);
  await expect(prefs.getByText('E-mails go to admin@example.org.')).toBeVisible();
  await expect(prefs.getByRole('checkbox', { name: 'E-mail: Comments' })).toBeEnabled();
  await expect(escalation.getByRole('checkbox', { name: 'E-mail: Escalations to me as deputy' })).toBeDisabled();
  await expectAccessible(page, { include: '#notification-prefs' });
  await screenshots(page, 'notification-prefs', '#notification-prefs tbody tr');
});
