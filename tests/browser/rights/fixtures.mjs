// The fixture of the rights, workspace and configuration screens: on top of the shared one, the
// collection and page areas released, groups "Editors" and "Legal", a member, two reviewers, a
// deputy and an owner, two media folders ("Media" and "Media / Sub"), a workspace "Library"
// that mounts the whole media library and a workspace "Base" with the collection, a folder
// mount, the owner, the editors and a one-stage chain. Seeded once per worker.
import { test as base } from '../lib/fixtures.mjs';

export { check, expect, expectAccessible } from '../lib/fixtures.mjs';

export const password = 'rights test password 1';

async function seed(tp) {
  const { api } = tp;
  const schema = await api.get('/cms/schema');
  for (const a of schema.areas) if (a.kind !== 'globals' && a.state !== 'released') await api.must('POST', '/cms/state', { key: a.key, state: 'released' }, 204);
  for (const f of schema.fields) if (!f.scope.startsWith('block:') && f.state !== 'released') await api.must('POST', '/cms/state', { key: f.key, state: 'released' }, 204);
  const group = (name) => api.must('POST', '/groups', { name, description: '' }, 201);
  const editors = await group('Editors');
  const legal = await group('Legal');
  const user = (username, display_name) => api.must('POST', '/users', { username, display_name, password, role: 'user' }, 201);
  const users = {
    mia: await user('mia', 'Mia Member'),
    rex: await user('rex', 'Rex Reviewer'),
    rita: await user('rita', 'Rita Reviewer'),
    dora: await user('dora', 'Dora Deputy'),
    otto: await user('otto', 'Otto Owner'),
  };
  await api.must('POST', `/groups/${editors.id}/members`, { user_id: users.mia.id });
  await api.must('POST', `/groups/${legal.id}/members`, { user_id: users.rita.id });
  // Folders are made through the gallery, which drops the program's cached folder list; its
  // rights come from a workspace that mounts the whole library.
  const library = await api.must('POST', '/workspaces', { name: 'Library', mounts: [{ kind: 'folder', ref: 0 }] }, 201);
  const folder = (name, parent_id = 0) => api.must('POST', '/file-folders', { name, parent_id }, 201);
  const media = await folder('Media');
  const sub = await folder('Sub', media.id);
  const baseWs = await api.must(
    'POST',
    '/workspaces',
    {
      name: 'Base',
      mounts: [
        { kind: 'collection', ref: 1 },
        { kind: 'folder', ref: media.id },
      ],
      owners: [{ user_id: users.otto.id }],
      members: [{ group_id: editors.id }],
      chain: { after_reject: 'restart', stages: [{ name: 'Desk', rule: 'one', reviewers: [{ user_id: users.rex.id }] }] },
    },
    201,
  );
  return { groups: { editors, legal }, users, folders: { media, sub }, base: baseWs, library, folder };
}

export const test = base.extend({
  // A file of these screens runs in a worker of its own (options other than the shared default).
  tpSeed: [{ connect: true, pages: 3, items: 2, name: 'rights' }, { scope: 'worker', option: true }],
  rights: [async ({ tp }, use) => use(await seed(tp)), { scope: 'worker', timeout: 60000 }],
});

// The entries of the audit log with this action.
export async function auditCount(tp, action) {
  const list = await tp.api.get('/audit?action=' + encodeURIComponent(action) + '&limit=200');
  return list.entries.filter((e) => e.action === action).length;
}
