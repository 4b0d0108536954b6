// Configuration transfer: the export under the server's file name, a dry run of it that reports
// everything unchanged, then "apply" (offered only after a dry run of the same content); a file
// over 4 MiB is refused before anything is sent.
import { readFileSync, writeFileSync } from 'node:fs';
import { check, expect, expectAccessible, test } from './fixtures.mjs';

test('export, a dry run of it reports all unchanged, apply', { tag: '@phone' }, async ({ tp, rights, page, shotsInPlace }) => {
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/transfer');
  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download configuration' }).click();
  const file = await download;
  const today = new Date().toISOString().slice(0, 10);
  expect(file.suggestedFilename()).toBe(`tavrinpublish-konfiguration-${today}.json`);
  const path = await file.path();
  const doc = JSON.parse(readFileSync(path, 'utf8'));
  await check('the export holds the seeded groups and workspaces', ['Editors', 'Legal'].every((g) => doc.groups.some((x) => x.name === g)) && doc.workspaces.some((w) => w.name === rights.base.name), doc);

  const apply = page.getByRole('button', { name: 'Apply' });
  await page.getByLabel('Configuration file').setInputFiles(path);
  await expect(apply).toBeDisabled();
  await expect(page.locator('#import .btn-with-reason .reason').last()).toHaveText('Make a dry run of this file first.');

  const dry = page.waitForRequest((r) => r.url().includes('/config/import'));
  await page.getByRole('button', { name: 'Dry run' }).click();
  expect((await dry).url()).toMatch(/\/config\/import\?dry_run=1$/);
  const report = page.locator('.import-report');
  await expect(report).toHaveAttribute('data-applied', 'false');
  await expect(report.getByText('Dry run: nothing was changed')).toBeVisible();
  for (const c of ['areas_set', 'areas_removed', 'fields_set', 'fields_removed', 'folders_set', 'folders_removed']) await expect(report.locator(`[data-counter="${c}"] dd`)).toHaveText('0');
  const lists = report.locator('.report-list');
  await expect(lists.filter({ hasText: 'Created' }).first()).toContainText('(0)');
  await expect(lists.filter({ hasText: 'Updated' }).first()).toContainText('(0)');
  await expect(lists.filter({ hasText: 'Unchanged' }).first()).toContainText('Editors');
  await expect(lists.filter({ hasText: 'Unchanged' }).last()).toContainText(rights.base.name);
  await expect(report.locator('.report-warnings li')).toHaveCount(0);
  await expectAccessible(page, { include: 'main' });
  await shotsInPlace(page, 'import-report');

  await apply.click();
  await expect(report).toHaveAttribute('data-applied', 'true');
  await expect(report.getByText('The configuration was imported.')).toBeVisible();
  await expect(apply).toBeDisabled();
  const audit = await tp.api.get('/audit?action=config.imported');
  await check('the real run is in the audit log', audit.entries.some((e) => e.action === 'config.imported'), audit.entries.length);
});

test('a file over 4 MiB is refused before sending; a warning reads as a sentence', async ({ tp, page }, testInfo) => {
  await tp.signIn(page);
  await page.goto(tp.url + '/#/admin/transfer');
  let sent = 0;
  page.on('request', (r) => {
    if (r.url().includes('/config/import')) sent++;
  });
  const input = page.getByLabel('Configuration file');
  const big = testInfo.outputPath('big.json');
  writeFileSync(big, Buffer.alloc(4 * 1024 * 1024 + 1, 32));
  await input.setInputFiles(big);
  await expect(page.locator('#import .field-error')).toHaveText('The configuration file is too large (at most 4 MiB).');
  await expect(page.getByRole('button', { name: 'Dry run' })).toBeDisabled();

  const doc = {
    format: 'tavrinpublish-config',
    version: 1,
    groups: [],
    workspaces: [{ name: 'Ghost desk', chain: { after_reject: 'restart', stages: [{ name: 'Lone', rule: 'one', deadline_days: 0, reviewers: [{ user: 'Nobody' }] }] }, mounts: [], owners: [], members: [] }],
  };
  await input.setInputFiles({ name: 'ghost.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
  await page.getByRole('button', { name: 'Dry run' }).click();
  const warnings = page.locator('.report-warnings li');
  await expect(warnings).toHaveText([
    'Workspace “Ghost desk”: no user is called exactly “Nobody” (reviewers of stage “Lone”); the entry was left out.',
    'Workspace “Ghost desk”: none of the reviewers of stage “Lone” was found, so the approval chain was not imported.',
  ]);
  await expect(page.locator('.report-list').filter({ hasText: 'Skipped' })).toContainText('Ghost desk');
  expect(sent).toBe(1);
});
