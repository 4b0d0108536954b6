// Preview links end to end: an owner creates a link on the package page and sees its address once;
// a fresh browser context without cookies opens the public page, sees the items and a preview,
// comments, and after a refusal of the rate limit tries again; the comment appears on the package;
// after the revocation the public page is the neutral refusal. The public page calls nothing but
// the public API of its own token and "/healthz".
import { check, expect, expectAccessible, test, watch } from './fixtures.mjs';

test('a preview link from creation to revocation', { tag: '@phone' }, async ({ tp, pv, page, browser, problems, screenshots }) => {
  const child = pv.pages.find((p) => p.title === 'Page 1');
  const { id } = await pv.pkg('Link package', [
    { kind: 'page', op: 'update', id: child.id },
    { kind: 'item', op: 'update', collection: 1, id: pv.items[1].id },
  ]);
  await tp.signIn(page);
  await page.goto(`${tp.url}/#/packages/${id}`);
  const links = page.locator('#package-links');
  await expect(links.getByText('No preview links yet.')).toBeVisible();

  // Creating: the form's own limits first, then the link; its address is shown once.
  await links.getByRole('button', { name: 'Create link' }).click();
  const dialog = page.getByRole('dialog', { name: 'Create link' });
  await dialog.getByLabel('Valid for (days)').fill('31');
  await dialog.getByRole('button', { name: 'Create', exact: true }).click();
  await expect(dialog.getByText('The link must expire after 1 to 30 days.')).toBeVisible();
  await dialog.getByLabel('Valid for (days)').fill('3');
  await dialog.getByLabel('Label').fill('Für den Kunden');
  await dialog.getByLabel('Allow comments').check();
  await dialog.getByRole('button', { name: 'Create', exact: true }).click();
  const shown = page.getByRole('dialog', { name: 'Address of the preview link' });
  await expect(shown.getByText('Copy the address now and pass it on.', { exact: false })).toBeVisible();
  const address = (await shown.locator('[data-link-address]').textContent()).trim();
  await check('the address is the public page of a 43-character token', new RegExp(`^${tp.url}/p/[A-Za-z0-9_-]{43}$`).test(address), address);
  const token = address.split('/p/')[1];
  await shown.getByRole('button', { name: 'Close' }).last().click();
  const row = links.locator('.link-row').filter({ hasText: 'Für den Kunden' });
  await expect(row.getByText('active')).toBeVisible();
  await expect(row.getByText('Comments allowed')).toBeVisible();
  await expect(row.getByText('Not viewed yet')).toBeVisible();
  // Shown again later: the same address.
  await row.getByRole('button', { name: 'Show address of “Für den Kunden”' }).click();
  await expect(shown.locator('[data-link-address]')).toHaveText(address);
  await expect(shown.getByText('Copy the address now and pass it on.', { exact: false })).toHaveCount(0);
  await shown.getByRole('button', { name: 'Close' }).last().click();
  await expectAccessible(page);
  await screenshots(page, 'preview-links', '#package-links .link-row');

  // --- an outsider: a fresh context without cookies -----------------------------------------------
  const outside = await browser.newContext({ viewport: page.viewportSize(), locale: 'en-GB' });
  await watch(outside, problems);
  const calls = [];
  outside.on('request', (r) => {
    if (['fetch', 'xhr'].includes(r.resourceType())) calls.push(new URL(r.url()).pathname);
  });
  // The first read of the link data is refused by the rate limit: the page asks to try again.
  let refused = false;
  await outside.route(`${tp.url}/api/v1/public/p/${token}`, (route) => {
    if (refused) return route.continue();
    refused = true;
    return route.fulfill({ status: 429, contentType: 'application/json', body: JSON.stringify({ error: 'too many requests – please try again in a minute', code: 'link.rateLimited' }) });
  });
  const pub = await outside.newPage();
  await pub.goto(address);
  await expect(pub.getByText('Too many requests – please try again in a minute.')).toBeVisible();
  await pub.getByRole('button', { name: 'Try again' }).click();
  await expect(pub.getByRole('heading', { name: 'Link package' })).toBeVisible();
  await expect(pub.getByText('link “Für den Kunden”', { exact: false })).toBeVisible();
  await expect(pub.getByRole('heading', { name: 'Items (2)' })).toBeVisible();
  const frame = pub.locator('.preview-viewport iframe');
  await expect(frame).toHaveAttribute('src', /^\/preview\//);
  await expect(pub.frameLocator('.preview-viewport iframe').getByText('Hello world')).toBeVisible();
  // The second item has no page of its own: the public preview renders nothing and offers no page.
  await pub.getByRole('button', { name: /Entry/ }).click();
  await expect(pub.getByText('Nothing was rendered.')).toBeVisible();
  await expect(pub.getByText('This object has no page of its own on which it could be shown.')).toBeVisible();
  await expect(pub.getByLabel('Page to show it on')).toHaveCount(0);

  // Comments: the form's limits, then a comment that reaches the package.
  const form = pub.locator('form').filter({ has: pub.getByLabel('Your name') });
  await form.getByRole('button', { name: 'Send comment' }).click();
  await expect(form.getByText('Please enter your name.')).toBeVisible();
  await form.getByLabel('Your name').fill('Carla Client');
  await form.getByLabel('Comment').fill('x'.repeat(5001));
  await form.getByRole('button', { name: 'Send comment' }).click();
  await expect(form.getByText('The comment is too long', { exact: false })).toBeVisible();
  await form.getByLabel('Comment').fill('The headline reads well.');
  await form.getByRole('button', { name: 'Send comment' }).click();
  await expect(form.getByText('Thank you – your comment was sent.')).toBeVisible();
  // The field, emptied, is ready for the next comment: the focus did not fall to the page's body.
  await expect(form.getByLabel('Comment')).toHaveValue('');
  await expect(form.getByLabel('Comment')).toBeFocused();
  // The language switch.
  await pub.getByLabel('Language').selectOption('de');
  await expect(pub.getByRole('heading', { name: 'Kommentar hinterlassen' })).toBeVisible();
  await pub.getByLabel('Sprache').selectOption('en');
  await expectAccessible(pub);
  await screenshots(pub, 'preview-public', '.preview-viewport iframe');

  await page.reload();
  const comment = page.locator('#package-comments .comment').filter({ hasText: 'The headline reads well.' });
  await expect(comment.getByText('Carla Client')).toBeVisible();
  await expect(comment.getByText('Via preview link “Für den Kunden”')).toBeVisible();
  // Every load of the public page counts a view (the screenshots reload it).
  await expect(row.getByText(/^[1-9]\d* views?$/)).toBeVisible();
  // The activity says in words who commented and that the link was opened: no codes, no names
  // the server made up.
  const activity = page.locator('#package-activity');
  await expect(activity.locator('[data-type="link_viewed"]').first()).toContainText('The preview link “Für den Kunden” was opened.');
  const said = await activity.innerText();
  await check('the activity shows no entry code', !/link_viewed|commented_external|\bextern\b/.test(said), said);

  // Revoking: the link shows who revoked it, the public page becomes the neutral refusal.
  await row.getByRole('button', { name: 'Revoke “Für den Kunden”' }).click();
  await page.getByRole('dialog', { name: 'Revoke preview link' }).getByRole('button', { name: 'Revoke' }).click();
  await expect(row.getByText('revoked', { exact: true })).toBeVisible();
  await expect(row.getByText(`Revoked by ${tp.admin.displayName}`, { exact: false })).toBeVisible();
  await expect(row.getByRole('button', { name: 'Show address of “Für den Kunden”' })).toBeDisabled();
  await pub.reload();
  await expect(pub.getByRole('heading', { name: 'Preview not available' })).toBeVisible();
  await expect(pub.getByText('This preview link is invalid, has expired or was revoked, or the changes it showed have been published.')).toBeVisible();
  await pub.goto(`${tp.url}/p/${'A'.repeat(43)}`);
  await expect(pub.getByRole('heading', { name: 'Preview not available' })).toBeVisible();

  // Besides the public API, the page fetches only the front end's own files (a text catalogue
  // when the language changes).
  const foreign = calls.filter(
    (p) => p !== '/healthz' && !/^\/assets\/i18n-[a-z]+-[0-9A-F]+\.json$/.test(p) && !p.startsWith(`/api/v1/public/p/${token}`) && !p.startsWith(`/api/v1/public/p/${'A'.repeat(43)}`),
  );
  await check('the public page calls only the public API of its token, /healthz and its catalogues', foreign.length === 0 && calls.some((p) => p.startsWith('/api/v1/public/p/')), calls);
  await outside.close();
});
