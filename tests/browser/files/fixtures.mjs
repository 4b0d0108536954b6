// The file gallery's fixture: on top of the shared one, media folders, folder mounts and group
// folder rules, seeded once per worker through the API:
//   folders  Media / Pictures / Events, Press kit, Hidden (Media and Hidden are mounted by no
//            workspace of the users below, so Media shows only as the way to Pictures)
//   Gallery  a workspace that mounts Pictures and the site's pages; its members are the group
//            "Photo desk" (eddie) and the reader rhea
//   Press    a workspace whose folder mount is "Press kit" (empty), members "Photo desk"
//   rules    "Photo desk": read, edit, create, delete on Pictures and on Press kit;
//            "Readers" (rhea): read on Pictures
//   files    cover.png in Pictures, used by the draft of the open package "Spring cover" (its
//            page's share image), and unused.txt in Pictures
// A workspace "Library" that mounts the whole library (no members) lets the administrator make
// the folders.
// `gallery` (worker): { users, groups, folders, files, workspaces, pkg, password, signIn(page, name), api(name) }.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Api, paths, sizes, test as base } from '../lib/fixtures.mjs';
export { check, expect, expectAccessible } from '../lib/fixtures.mjs';

export const password = 'gallery test password 1';

// A 1 × 1 PNG.
export const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// Uploads a file into a folder through the gallery's API as the client's user.
export async function uploadFile(api, folder, name, content, type = 'application/octet-stream') {
  const form = new FormData();
  form.append('folder_id', String(folder));
  form.append('file', new Blob([content], { type }), name);
  const res = await fetch(api.base + '/api/v1/files', { method: 'POST', headers: { 'X-TP-CSRF': '1', Cookie: api.cookie }, body: form });
  const text = await res.text();
  if (res.status !== 201) throw new Error(`upload ${name}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Screenshots of the page as it stands (a dialog or an upload in flight, which a reload would
// lose): light and dark at desktop and phone width, desktop project only.
export async function shotsInPlace(page, testInfo, name) {
  if (testInfo.project.name !== 'desktop') return;
  mkdirSync(paths.shots, { recursive: true });
  const before = page.viewportSize();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((th) => {
      document.documentElement.setAttribute('data-theme', th);
      document.documentElement.style.colorScheme = th;
    }, theme);
    for (const [size, viewport] of Object.entries(sizes)) {
      await page.setViewportSize(viewport);
      await page.screenshot({ path: join(paths.shots, `${name}-${theme}-${size}.png`), fullPage: true });
    }
  }
  await page.evaluate(() => {
    document.documentElement.setAttribute('data-theme', 'light');
    document.documentElement.style.colorScheme = 'light';
  });
  if (before) await page.setViewportSize(before);
}

async function seed(tp) {
  const { api } = tp;
  const schema = await api.get('/cms/schema');
  for (const a of schema.areas) if (a.kind !== 'globals' && a.state !== 'released') await api.must('POST', '/cms/state', { key: a.key, state: 'released' }, 204);
  for (const f of schema.fields) if (!f.scope.startsWith('block:') && f.state !== 'released') await api.must('POST', '/cms/state', { key: f.key, state: 'released' }, 204);

  const user = (username, display_name) => api.must('POST', '/users', { username, display_name, password, role: 'user' }, 201);
  const users = { eddie: await user('eddie', 'Eddie Editor'), rhea: await user('rhea', 'Rhea Reader') };
  const group = (name) => api.must('POST', '/groups', { name, description: '' }, 201);
  const groups = { desk: await group('Photo desk'), readers: await group('Readers') };
  await api.must('POST', `/groups/${groups.desk.id}/members`, { user_id: users.eddie.id });
  await api.must('POST', `/groups/${groups.readers.id}/members`, { user_id: users.rhea.id });

  const library = await api.must('POST', '/workspaces', { name: 'Library', mounts: [{ kind: 'folder', ref: 0 }] }, 201);
  const folder = (name, parent_id = 0) => api.must('POST', '/file-folders', { name, parent_id }, 201);
  const media = await folder('Media');
  const pictures = await folder('Pictures', media.id);
  const events = await folder('Events', pictures.id);
  const press = await folder('Press kit');
  const hidden = await folder('Hidden');

  const root = (await tp.cms.api('GET', '/api/v1/pages')).body.find((p) => !p.parent_id);
  const pages = (await tp.cms.api('GET', '/api/v1/pages')).body.filter((p) => p.parent_id);
  const galleryWs = await api.must(
    'POST',
    '/workspaces',
    {
      name: 'Gallery',
      mounts: [
        { kind: 'folder', ref: pictures.id },
        { kind: 'page', ref: root.id },
      ],
      members: [{ group_id: groups.desk.id }, { user_id: users.rhea.id }],
    },
    201,
  );
  const pressWs = await api.must('POST', '/workspaces', { name: 'Press', mounts: [{ kind: 'folder', ref: press.id }], members: [{ group_id: groups.desk.id }] }, 201);
  const all = ['read', 'edit', 'create', 'delete'];
  await api.must('PUT', `/permissions/groups/${groups.desk.id}/files`, { folders: { [pictures.id]: all, [press.id]: all } });
  await api.must('PUT', `/permissions/groups/${groups.readers.id}/files`, { folders: { [pictures.id]: ['read'] } });

  const cover = await uploadFile(api, pictures.id, 'cover.png', png, 'image/png');
  const unused = await uploadFile(api, pictures.id, 'unused.txt', 'plain text', 'text/plain');
  const view = await api.must('POST', `/workspaces/${galleryWs.id}/packages`, { title: 'Spring cover' }, 201);
  await api.must('POST', `/packages/${view.package.id}/items`, { kind: 'page', op: 'update', id: pages[0].id, data: { og_image_file_id: cover.id } }, 201);

  const sessions = {};
  const as = async (name) => {
    if (!sessions[name]) {
      sessions[name] = new Api(api.base);
      await sessions[name].login(name, password);
    }
    return sessions[name];
  };
  return {
    users,
    groups,
    folders: { media, pictures, events, press, hidden },
    files: { cover, unused },
    workspaces: { library, gallery: galleryWs, press: pressWs },
    pkg: view.package,
    password,
    api: as,
    signIn: (page, name) => tp.signIn(page, name, password),
  };
}

export const test = base.extend({
  // The files of the gallery run in workers of their own (options other than the shared default).
  tpSeed: [{ connect: true, pages: 3, items: 2, name: 'gallery' }, { scope: 'worker', option: true }],
  gallery: [async ({ tp }, use) => use(await seed(tp)), { scope: 'worker', timeout: 90000 }],
});
