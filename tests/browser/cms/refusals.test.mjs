// Refusals of the connection form against the real program and the fake CMS's faults: each message
// beside the field it names, or above the form when it names none (the CMS's own failures).
import { expect, freePortURL, test } from './fixtures.mjs';

test.use({ tpSeed: { connect: false, pages: 3, items: 0 } });

const cases = [
  { name: 'a malformed address', url: () => 'cms example org', field: 'CMS address', text: 'The address must be an http(s) address.' },
  { name: 'no token', token: '', field: 'API token', text: 'Please enter the API token of the CMS.' },
  // The test ignores the public address; only connecting checks it.
  { name: 'an ftp public address', publicURL: 'ftp://example.org/', buttons: ['Connect'], field: 'Public address of TavrinPublish', text: 'The public address of TavrinPublish must be an http(s) address.' },
  {
    name: 'a CMS without the schema endpoint',
    fault: { method: 'GET', path: '/api/v1/schema', status: 404, body: '{"error":"not found","code":"common.notFound"}' },
    text: 'TavrinCMS v0.5.0 is too old: TavrinPublish needs at least v0.3.0.',
  },
  // The catalogue's sentence; the network's own words folded away below it.
  { name: 'a CMS that is down', url: freePortURL, text: /^The CMS cannot be reached\.Technical detail.*(refused|connect)/, detail: true },
];

for (const c of cases) {
  test(`${c.name}: the refusal is shown ${c.field ? 'at its field' : 'above the form'}`, async ({ tp, page, fake }) => {
    await tp.signIn(page);
    if (c.fault) await fake.fault(c.fault);
    await page.goto(tp.url + '/#/admin/cms');
    const form = page.locator('#cms-settings form');
    await form.getByLabel('CMS address').fill(c.url ? await c.url() : tp.cms.url);
    await form.getByLabel('API token').fill(c.token ?? tp.cms.token);
    await form.getByLabel('Public address of TavrinPublish').fill(c.publicURL ?? '');
    // The connect runs the same checks as the test, and stores nothing when refused.
    for (const button of c.buttons ?? ['Test connection', 'Connect']) {
      await form.getByRole('button', { name: button, exact: true }).click();
      const fieldErrors = form.locator('.field-error');
      const above = form.locator(':scope > .form-summary > .alert-error');
      if (c.field) {
        const field = form.locator('.field', { has: page.getByLabel(c.field, { exact: true }) });
        await expect(field.locator('.field-error')).toHaveText(c.text);
        await expect(form.getByLabel(c.field, { exact: true })).toHaveAttribute('aria-invalid', 'true');
        await expect(above).toHaveCount(0);
      } else {
        await expect(above).toHaveText(c.text);
        await expect(fieldErrors).toHaveCount(0);
        if (c.detail) await expect(above.locator('details:not([open]) summary')).toHaveText('Technical detail');
      }
    }
    expect((await tp.api.get('/cms')).connected).toBe(false);
  });
}
