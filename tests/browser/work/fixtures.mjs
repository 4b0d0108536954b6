// The work screens' fixture: on top of the frame's `tp`, a fake CMS of its own with page layouts
// and global blocks (connected and synced in place of the frame's), every area and field of the
// schema released, and a team:
//   olivia (owner), mia (member, in the group "Editors"), rex and rita (reviewers of the two stages
//   "Editing desk" and "Legal"). Editors may read, edit and create pages (not delete them), do
//   everything in the collection "articles", and read, edit and create global blocks.
// `work` (worker): { ws, users, password, root, pageId(title), itemId(title), signIn(page, name),
// api(name) (an API client signed in as that user), workspace(name, extra) }.
import { join } from 'node:path';
import { connectCMS, sessions, paths, sizes, startFakeCMS, test as base } from '../lib/fixtures.mjs';
export { check, expect, expectAccessible } from '../lib/fixtures.mjs';

const password = 'work screens password 1';

// Screenshots of a dialog, which a reload closes: like the frame's helper (NAME-{light,dark}-
// {desktop,phone}.png, desktop project only), but `open(page)` opens the dialog after each reload.
export async function dialogShots(page, testInfo, name, open, ready) {
  if (testInfo.project.name !== 'desktop') return;
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => localStorage.setItem('tp-theme', t), theme);
    for (const [size, viewport] of Object.entries(sizes)) {
      await page.setViewportSize(viewport);
      await page.reload();
      await open(page);
      await page.locator(ready).first().waitFor();
      await page.screenshot({ path: join(paths.shots, `${name}-${theme}-${size}.png`) });
    }
  }
  await page.evaluate(() => localStorage.setItem('tp-theme', 'light'));
  await page.setViewportSize(sizes.desktop);
  await page.reload();
}

export const test = base.extend({
  tpSeed: [{ name: 'work', connect: false, pages: 0, items: 0 }, { scope: 'worker', option: true }],

  work: [
    async ({ tp }, use, workerInfo) => {
      const cms = await startFakeCMS(`work-token-${workerInfo.workerIndex}`, ['-pages', '6', '-items', '12', '-globals', '4', '-layouts', '2']);
      try {
        const api = tp.api;
        await connectCMS(tp, cms);

        const users = {};
        for (const [name, display] of [
          ['olivia', 'Olivia Owner'],
          ['mia', 'Mia Member'],
          ['rex', 'Rex Reviewer'],
          ['rita', 'Rita Reviewer'],
        ])
          users[name] = await api.must('POST', '/users', { username: name, display_name: display, email: `${name}@example.org`, password, role: 'user' }, 201);
        const editors = await api.must('POST', '/groups', { name: 'Editors', description: '' }, 201);
        for (const u of ['olivia', 'mia']) await api.must('POST', `/groups/${editors.id}/members`, { user_id: users[u].id });
        const pages = (await cms.api('GET', '/api/v1/pages')).body;
        const root = pages.find((p) => !p.parent_id);
        const items = (await cms.api('GET', '/api/v1/collections/1/items')).body;
        const pageId = (title) => pages.find((p) => p.title === title).id;
        const itemId = (title) => items.find((it) => it.data.title === title).id;
        await api.must('PUT', `/permissions/groups/${editors.id}`, {
          areas: {
            [`site:${root.id}`]: ['read', 'edit', 'create'],
            'collection:1': ['read', 'edit', 'create', 'delete'],
            globals: ['read', 'edit', 'create'],
          },
        });
        const workspace = (name, extra = {}) =>
          api.must(
            'POST',
            '/workspaces',
            {
              name,
              description: 'The magazine: its pages, articles and global blocks.',
              mounts: [
                { kind: 'page', ref: root.id },
                { kind: 'collection', ref: 1 },
                { kind: 'globals', ref: 0 },
              ],
              owners: [{ user_id: users.olivia.id }],
              members: [{ user_id: users.mia.id }],
              chain: {
                after_reject: 'restart',
                stages: [
                  { name: 'Editing desk', rule: 'one', reviewers: [{ user_id: users.rex.id }], deadline_days: 2 },
                  { name: 'Legal', rule: 'one', reviewers: [{ user_id: users.rita.id }] },
                ],
              },
              ...extra,
            },
            201,
          );
        const ws = await workspace('Magazine');
        const as = sessions(tp, password);
        await use({
          ws,
          users,
          password,
          root,
          pageId,
          itemId,
          workspace,
          api: as,
          signIn: (page, name) => tp.signIn(page, name, password),
        });
      } finally {
        await cms.stop();
      }
    },
    { scope: 'worker', timeout: 120000 },
  ],
});
