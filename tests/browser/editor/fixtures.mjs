// The editor's fixture: on top of the frame's `tp`, a fake CMS of its own whose schema has block
// types with slots (connected and synced in place of the frame's), every area and field released,
// and a team:
//   olivia (owner) and mia (member), both in the group "Editors", rex (reviewer). Editors may
//   read, edit and create pages, do everything with the collection "articles" and read and edit
//   global blocks; a rule of the group makes a page's "meta_title" read-only and hides "noindex".
// Content: "Home" (the root page) holds `homeBlocks`; "Page 1" has a hero, a columns block (slot "left" allows text only, at most 2; slot
// "right" text and hero) and a text block; "Page 3" holds a reference to the global block
// "Footer" (its block b1 is a hero, b2 a block of typed parameters with a rich text); "Page 2" is the German version of "Page 1"; the media
// library holds the public image "harbour.png"; the third article's body is `reportBody`.
// `ed` (worker): { ws, users, root, pageId(title), articleId (the first article), articleIds, globalId, signIn(page, name), api(name),
// pkg(name, title, objects) (a package of that user with the objects added: answers { id, items }),
// cmsPage(id, data) and cmsItem(id, data) (change a page or an article in the CMS from outside) }.
import { connectCMS, sessions, startFakeCMS, test as base } from '../lib/fixtures.mjs';
export { check, expect, expectAccessible } from '../lib/fixtures.mjs';

export const password = 'editor screens password 1';

const blockTypes = [
  {
    name: 'hero',
    label: 'Hero',
    description: 'A large title with an image',
    icon: 'image',
    category: 'layout',
    params: [
      { name: 'title', label: 'Headline', type: 'text', required: true, default: 'New hero' },
      { name: 'image', label: 'Picture', type: 'image', required: false },
      { name: 'style', label: 'Style', type: 'select', required: false, options: ['light', 'dark'], design: true },
    ],
    slots: [],
  },
  { name: 'text', label: 'Text', description: 'A paragraph', icon: 'list', category: 'content', params: [{ name: 'body', label: 'Body', type: 'textarea', required: false }], slots: [] },
  {
    name: 'columns',
    label: 'Columns',
    description: 'Two columns',
    icon: 'layers',
    category: 'layout',
    params: [],
    slots: [
      { name: 'left', label: 'Left column', allow: ['text'], max: 2 },
      { name: 'right', label: 'Right column', allow: ['text', 'hero'] },
    ],
  },
  { name: 'section', label: 'Section', description: 'A titled group', icon: 'layers', category: 'layout', params: [{ name: 'heading', label: 'Heading', type: 'text', required: false }], slots: [{ name: 'content', label: 'Inside' }] },
  {
    name: 'facts',
    label: 'Facts',
    description: 'One parameter of each typed kind',
    icon: 'list',
    category: 'content',
    params: [
      { name: 'day', label: 'Day', type: 'date', required: false },
      { name: 'when', label: 'Starts', type: 'datetime', required: false },
      { name: 'at', label: 'Doors', type: 'time', required: false },
      { name: 'site', label: 'Website', type: 'url', required: false },
      { name: 'mail', label: 'Contact', type: 'email', required: false },
      { name: 'tint', label: 'Tint', type: 'color', required: false },
      { name: 'count', label: 'Seats', type: 'integer', required: false },
      { name: 'story', label: 'Story', type: 'richtext', required: false },
      { name: 'embed', label: 'Embed', type: 'html', required: false },
    ],
    slots: [],
  },
];

// The root page ("Home", its address part empty): a text two sections deep and a block of typed
// parameters whose rich-text values are written as a browser would not write them.
export const homeBlocks = [
  {
    id: 's1',
    type: 'section',
    params: { heading: 'Outer' },
    slots: { content: [{ id: 's2', type: 'section', params: { heading: 'Inner' }, slots: { content: [{ id: 't9', type: 'text', params: { body: 'Deep words' }, slots: {} }] } }] },
  },
  {
    id: 'f1',
    type: 'facts',
    params: { day: '2026-12-16', when: '2026-12-16T10:30', at: '10:30', site: 'https://example.org/', mail: 'desk@example.org', tint: '#336699', count: 3, story: '<p>Body <i>kept</i> as it is</p>', embed: '<b>Raw</b>  <em>markup</em>' },
    slots: {},
  },
];

// A body with a heading, a link, bold words and a nested list.
export const reportBody = '<h2>Plan</h2><p>Read <a href="https://example.org/good">the report</a> and <strong>act</strong>.</p><ul><li>First point<ul><li>nested a</li></ul></li></ul>';

export const test = base.extend({
  tpSeed: [{ name: 'editor', connect: false, pages: 0, items: 0 }, { scope: 'worker', option: true }],

  ed: [
    async ({ tp }, use, workerInfo) => {
      const cms = await startFakeCMS(`editor-token-${workerInfo.workerIndex}`, ['-pages', '4', '-items', '3', '-layouts', '1']);
      try {
        const schema = (await cms.api('GET', '/api/v1/schema')).body;
        await cms.api('PUT', '/_fake/schema', { ...schema, version: '2', block_types: blockTypes });
        const pages = (await cms.api('GET', '/api/v1/pages')).body;
        const root = pages.find((p) => !p.parent_id);
        const pageId = (title) => pages.find((p) => p.title === title).id;
        const articleIds = (await cms.api('GET', '/api/v1/collections/1/items')).body.map((i) => i.id);
        const articleId = articleIds[0];
        let batchNo = 0;
        const batch = async (ops) => {
          const res = await cms.api('POST', '/api/v1/batch', { idempotency_key: `editor-seed-${batchNo++}-${Date.now()}`, ops });
          if (res.status !== 200) throw new Error(`batch: ${res.status} ${res.text}`);
          return res.body;
        };
        const created = await batch([
          { op: 'create', kind: 'global_block', ref: 'g', data: { name: 'Footer', blocks: [{ id: 'b1', type: 'hero', params: { title: 'Global hello' }, slots: {} }, { id: 'b2', type: 'facts', params: { story: '<p>Quay 1</p><p>Boats leave from here.</p>' }, slots: {} }] } },
        ]);
        const globalId = created.results[0].id;
        const cmsPage = (id, data) => batch([{ op: 'update', kind: 'page', id, data }]);
        const cmsItem = (id, data) => batch([{ op: 'update', kind: 'item', collection: '1', id, data }]);
        await cmsPage(pageId('Page 1'), {
          blocks: [
            { id: 'h1', type: 'hero', params: { title: 'Welcome', style: 'light' }, slots: {} },
            { id: 'c1', type: 'columns', params: {}, slots: { left: [], right: [] } },
            { id: 't1', type: 'text', params: { body: 'First words' }, slots: {} },
          ],
        });
        await cmsPage(pageId('Page 3'), { blocks: [{ id: 'g1', global: globalId, overrides: {} }] });
        await cmsPage(root.id, { blocks: homeBlocks });
        await batch([{ op: 'update', kind: 'item', collection: '1', id: articleIds[2], data: { body: reportBody } }]);
        await cms.api('PUT', `/_fake/translations/page/${pageId('Page 1')}`, [
          { id: pageId('Page 1'), lang: 'en', title: 'Page 1', path: '/page-1', site_id: root.id, published: true, current: true },
          { id: pageId('Page 2'), lang: 'de', title: 'Page 2', path: '/page-2', site_id: root.id, published: true, current: false },
        ]);
        const form = new FormData();
        form.append('private', 'false');
        // A 1 × 1 PNG.
        const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
        form.append('file', new Blob([png], { type: 'image/png' }), 'harbour.png');
        const up = await fetch(cms.url + '/api/v1/files', { method: 'POST', headers: { Authorization: `Bearer ${cms.token}` }, body: form });
        if (!up.ok) throw new Error(`upload: ${up.status} ${await up.text()}`);

        const api = tp.api;
        await connectCMS(tp, cms);
        const user = (username, display_name) => api.must('POST', '/users', { username, display_name, email: `${username}@example.org`, password, role: 'user' }, 201);
        const users = { olivia: await user('olivia', 'Olivia Owner'), mia: await user('mia', 'Mia Member'), rex: await user('rex', 'Rex Reviewer') };
        const editors = await api.must('POST', '/groups', { name: 'Editors', description: '' }, 201);
        for (const u of [users.olivia, users.mia]) await api.must('POST', `/groups/${editors.id}/members`, { user_id: u.id });
        const site = `site:${root.id}`;
        await api.must('PUT', `/permissions/groups/${editors.id}`, {
          areas: { [site]: ['read', 'edit', 'create'], 'collection:1': ['read', 'edit', 'create', 'delete'], globals: ['read', 'edit'] },
          fields: { [site]: { 'page#meta_title': 'readonly', 'page#noindex': 'hidden' } },
        });
        await api.must('PUT', `/permissions/groups/${editors.id}/files`, { folders: { 0: ['read'] } });
        const mounts = [['page', root.id], ['collection', 1], ['globals', 0], ['folder', 0]].map(([kind, ref]) => ({ kind, ref }));
        const desk = { name: 'Desk', rule: 'one', reviewers: [{ user_id: users.rex.id }] };
        const ws = await api.must('POST', '/workspaces', { name: 'Newsroom', description: 'Pages, articles and global blocks.', mounts, owners: [{ user_id: users.olivia.id }], members: [{ user_id: users.mia.id }], chain: { after_reject: 'restart', stages: [desk] } }, 201);
        const as = sessions(tp, password);
        const pkg = async (name, title, objects) => {
          const client = await as(name);
          const p = await client.must('POST', `/workspaces/${ws.id}/packages`, { title }, 201);
          const id = p.package?.id ?? p.id;
          const items = [];
          for (const o of objects) items.push(await client.must('POST', `/packages/${id}/items`, o, 201));
          return { id, items };
        };
        await use({ ws, users, root, pageId, articleId, articleIds, globalId, cmsPage, cmsItem, pkg, api: as, signIn: (page, name) => tp.signIn(page, name, password) });
      } finally {
        await cms.stop();
      }
    },
    { scope: 'worker', timeout: 120000 },
  ],
});
