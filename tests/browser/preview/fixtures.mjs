// The preview screens' fixture: on top of the frame's `tp`, a fake CMS of its own (connected and
// synced in place of the frame's) whose every page preview answers the marker page of the visual
// editor (fixtures/visual-doc.html), and a team.
//   Block types match the marker page: "hero" (title and shout as text, lead as textarea, note as
//   text made read-only by a rule of the group, body as Markdown, image), "columns" (slot "left"
//   takes one text block, slot "right" text blocks only), "text" (text, caption, title) and "note".
//   "Page 1" holds the blocks of the marker page: b1 hero, b2 columns with b3 in "left", g1 (a
//   reference to the global block "Footer"), b5 and b6 texts. The collection "articles" has no
//   detail page.
//   olivia (owner, in the group "Editors") and rex (reviewer, in the group "Readers", which may read).
// `pv` (worker): { cms, ws, root, pages, items, globalId, pageId(title), users, signIn(page, name),
// pkg(title, objects, user = admin) → { id, items } }.
//
// `watch(context, problems)` gives a context opened by the test itself (a fresh one without
// cookies) the frame's failure rules: console errors, page errors and policy violations count.
import { join } from 'node:path';
import { connectCMS, paths, sessions, startFakeCMS, test as base } from '../lib/fixtures.mjs';
export { check, expect, expectAccessible } from '../lib/fixtures.mjs';

const password = 'preview screens password 1';

const text = (name, label) => ({ name, label, type: 'text', required: false });
const blockTypes = [
  {
    name: 'hero',
    label: 'Hero',
    description: 'A large title',
    icon: 'image',
    category: 'layout',
    params: [
      text('title', 'Headline'),
      { name: 'lead', label: 'Lead', type: 'textarea', required: false },
      text('shout', 'Shout'),
      text('note', 'Note'),
      { name: 'body', label: 'Body', type: 'markdown', required: false },
      { name: 'image', label: 'Picture', type: 'image', required: false },
    ],
    slots: [],
  },
  {
    name: 'columns',
    label: 'Columns',
    description: 'Two columns',
    icon: 'layers',
    category: 'layout',
    params: [],
    slots: [
      { name: 'left', label: 'Left column', allow: ['text'], max: 1 },
      { name: 'right', label: 'Right column', allow: ['text'] },
    ],
  },
  { name: 'text', label: 'Text', description: 'A paragraph', icon: 'list', category: 'content', params: [text('text', 'Text'), text('caption', 'Caption'), text('title', 'Title')], slots: [] },
  { name: 'note', label: 'Note', description: 'A note', icon: 'info', category: 'content', params: [], slots: [] },
];

export async function watch(context, problems) {
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
    });
  });
  context.on('page', (page) => {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const url = msg.location()?.url ?? '';
      // A refused call of the API is normal use (the neutral page after a revocation).
      if (/Failed to load resource: the server responded with a status of (4\d\d|502)/.test(msg.text()) && url.includes('/api/v1/')) return;
      problems.push(`console: ${msg.text()} (${url})`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  });
}

export const test = base.extend({
  tpSeed: [{ name: 'preview', connect: false, pages: 0, items: 0 }, { scope: 'worker', option: true }],

  pv: [
    async ({ tp }, use, workerInfo) => {
      const cms = await startFakeCMS(`preview-token-${workerInfo.workerIndex}`, [
        '-pages', '3', '-items', '2', '-layouts', '1', '-preview-page', join(paths.fixtures, 'visual-doc.html'),
      ]);
      try {
        const schema = (await cms.api('GET', '/api/v1/schema')).body;
        await cms.api('PUT', '/_fake/schema', { ...schema, version: '2', block_types: blockTypes });
        const batch = async (key, ops) => {
          const res = await cms.api('POST', '/api/v1/batch', { idempotency_key: `preview-seed-${key}-${Date.now()}`, ops });
          if (res.status !== 200) throw new Error(`batch: ${res.status} ${res.text}`);
          return res.body;
        };
        const created = await batch('g', [
          { op: 'create', kind: 'global_block', ref: 'g', data: { name: 'Footer', blocks: [{ id: 'f1', type: 'text', params: { text: 'Global footer' }, slots: {} }] } },
        ]);
        const globalId = created.results[0].id;
        const pages = (await cms.api('GET', '/api/v1/pages')).body;
        const pageId = (title) => pages.find((p) => p.title === title).id;
        await batch('p', [
          {
            op: 'update',
            kind: 'page',
            id: pageId('Page 1'),
            data: {
              blocks: [
                { id: 'b1', type: 'hero', params: { title: 'Hello world', lead: 'Line one\nLine two', shout: 'quiet', note: 'Locked text' }, slots: {} },
                { id: 'b2', type: 'columns', params: {}, slots: { left: [{ id: 'b3', type: 'text', params: { text: 'Inner text' }, slots: {} }], right: [] } },
                { id: 'g1', global: globalId, overrides: {} },
                { id: 'b5', type: 'text', params: { caption: 'Twin' }, slots: {} },
                { id: 'b6', type: 'text', params: { title: 'Single' }, slots: {} },
              ],
            },
          },
        ]);
        const api = tp.api;
        await connectCMS(tp, cms);
        const items = (await cms.api('GET', '/api/v1/collections/1/items')).body;
        const root = pages.find((p) => !p.parent_id);
        const site = `site:${root.id}`;

        const users = {};
        for (const [name, display] of [
          ['olivia', 'Olivia Owner'],
          ['rex', 'Rex Reviewer'],
        ])
          users[name] = await api.must('POST', '/users', { username: name, display_name: display, email: `${name}@example.org`, password, role: 'user' }, 201);
        const editors = await api.must('POST', '/groups', { name: 'Editors', description: '' }, 201);
        await api.must('POST', `/groups/${editors.id}/members`, { user_id: users.olivia.id });
        await api.must('PUT', `/permissions/groups/${editors.id}`, {
          areas: { [site]: ['read', 'edit', 'create'], 'collection:1': ['read', 'edit', 'create'], globals: ['read', 'edit'] },
          fields: { [site]: { 'block:hero#note': 'readonly' } },
        });
        const readers = await api.must('POST', '/groups', { name: 'Readers', description: '' }, 201);
        await api.must('POST', `/groups/${readers.id}/members`, { user_id: users.rex.id });
        await api.must('PUT', `/permissions/groups/${readers.id}`, { areas: { [site]: ['read'], 'collection:1': ['read'], globals: ['read'] } });
        const ws = await api.must(
          'POST',
          '/workspaces',
          {
            name: `Previews ${workerInfo.workerIndex}`,
            mounts: [
              { kind: 'page', ref: root.id },
              { kind: 'collection', ref: 1 },
              { kind: 'globals', ref: 0 },
            ],
            owners: [{ user_id: users.olivia.id }],
            chain: { after_reject: 'restart', stages: [{ name: 'Desk', rule: 'one', reviewers: [{ user_id: users.rex.id }] }] },
          },
          201,
        );
        const signedIn = sessions(tp, password);
        const as = (name) => (name ? signedIn(name) : api);
        const pkg = async (title, objects, user) => {
          const client = await as(user);
          const p = await client.must('POST', `/workspaces/${ws.id}/packages`, { title }, 201);
          const id = p.package?.id ?? p.id;
          const added = [];
          for (const o of objects) {
            const r = await client.must('POST', `/packages/${id}/items`, o, 201);
            added.push(r.item ?? r);
          }
          return { id, items: added };
        };
        await use({ cms, ws, root, pages, items, globalId, pageId, users, api: as, pkg, signIn: (page, name) => tp.signIn(page, name, password) });
      } finally {
        await cms.stop();
      }
    },
    { scope: 'worker', timeout: 120000 },
  ],
});
