// The route table without a browser: which screen (with which properties) an address shows to an
// administrator and to everybody else, the old address forms that move on, the addresses that lead
// nowhere, and a screen for every navigation entry. The table is bundled for Node with the modules
// around it replaced: a lazy screen stands as the name of its export in the area.
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');

const stubs = {
  './router': 'export const redirect = () => {}; export const href = (p) => "#" + p;',
  './i18n': 'export const t = (k) => k;',
  './ui/ui': 'export const PageHeader = () => null;',
  './ui/lazy': `export function chunk() {
    return { screen(pick) { const C = () => null; C.screen = pick(new Proxy({}, { get: (_, k) => k })); return C; } };
  }`,
  './screens/cms/api': 'export const inboxOpen = { value: 0 };',
  './screens/translations/api': 'export const openJobs = { value: 0 };',
  './screens/notifications/Notifications': 'export const Notifications = () => null; Notifications.screen = "Notifications";',
};

const out = await build({
  entryPoints: [join(src, 'routes.tsx')],
  bundle: true,
  write: false,
  format: 'esm',
  platform: 'neutral',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  logLevel: 'error',
  plugins: [
    {
      name: 'stubs',
      setup(b) {
        b.onResolve({ filter: /^\.\/areas\// }, (a) => ({ path: a.path, external: true }));
        b.onResolve({ filter: /^\.\// }, (a) => (a.path in stubs ? { path: a.path, namespace: 'stub' } : undefined));
        b.onLoad({ filter: /.*/, namespace: 'stub' }, (a) => ({ contents: stubs[a.path], loader: 'js' }));
      },
    },
  ],
});
const { screenFor, navigation } = await import('data:text/javascript;base64,' + Buffer.from(out.outputFiles[0].text).toString('base64'));

// What an address shows: the screen's name and its properties (without children).
function shown(path, admin) {
  const v = screenFor(path.split('/').filter(Boolean), admin);
  const { children: _, ...props } = v.props;
  return { screen: v.type.screen ?? v.type.name, props, key: v.key ?? undefined };
}

test('addresses lead to their screens with the ids they carry', () => {
  const cases = [
    // path, administrator, screen, properties, key
    ['/', false, 'Tasks', {}],
    ['/workspaces', false, 'Workspaces', {}],
    ['/workspaces/7', false, 'Workspace', { id: 7 }, '7'],
    ['/workspaces/7/team', false, 'WorkspaceTeam', { id: 7 }],
    ['/packages/12', false, 'Package', { id: 12 }, '12'],
    ['/packages/12/comment/3', false, 'Package', { id: 12, focusComment: 3 }, '12'],
    ['/packages/12/items/40', false, 'Editor', { id: 12, item: 40 }, '12/40'],
    ['/files', false, 'Files', {}],
    ['/files/4', false, 'Files', { folder: 4 }],
    ['/translations', false, 'Translations', {}],
    ['/notifications', false, 'Notifications', {}],
    ['/account', false, 'Account', {}],
    ['/settings/notifications', false, 'Account', {}],
    ['/help', false, 'Help', {}],
    ['/help/ADMIN', false, 'Help', { manual: 'ADMIN' }],
    ['/help/ADMIN/sicherheit', false, 'Help', { manual: 'ADMIN', heading: 'sicherheit' }],
    ['/admin/users', true, 'Users', {}],
    ['/admin/users/5', true, 'Users', { selected: 5 }],
    ['/admin/users/5/rights', true, 'UserRights', { id: 5 }],
    ['/admin/groups/2', true, 'Groups', { selected: 2 }],
    ['/admin/groups/2/rights', true, 'Groups', { selected: 2 }],
    ['/admin/groups/2/folders', true, 'Groups', { selected: 2 }],
    ['/admin/permissions/2', true, 'Permissions', { groupId: 2 }],
    ['/admin/workspaces', true, 'WorkspacesAdmin', {}],
    ['/admin/workspaces/new', true, 'WorkspaceAdmin', { id: 'new' }],
    ['/admin/workspaces/9', true, 'WorkspaceAdmin', { id: 9 }],
    ['/admin/cms', true, 'Connection', {}],
    ['/admin/cms/inbox', true, 'Inbox', {}],
    ['/admin/cms/schema', true, 'Schema', {}],
    ['/admin/system', true, 'SystemScreen', {}],
  ];
  for (const [path, admin, screen, props, key] of cases) assert.deepEqual(shown(path, admin), { screen, props, key }, path);
});

test('old address forms move on; addresses that fit nothing, or only administrators, are not found', () => {
  const cases = [
    ['/package/12', true, 'Redirect', { to: '/packages/12' }],
    ['/package/12/comment/3', false, 'Redirect', { to: '/packages/12/comment/3' }],
    ['/settings/cms', true, 'Redirect', { to: '/admin/cms' }],
    ['/inbox', true, 'Redirect', { to: '/admin/cms/inbox' }],
    ['/settings/cms', false, 'NotFound', {}],
    ['/inbox', false, 'NotFound', {}],
    ['/admin/users', false, 'NotFound', {}],
    ['/admin/cms', false, 'NotFound', {}],
    ['/admin', true, 'NotFound', {}],
    ['/admin/nothing', true, 'NotFound', {}],
    ['/admin/users/x', true, 'NotFound', {}],
    ['/admin/groups/2/members', true, 'NotFound', {}],
    ['/admin/cms/inbox/x', true, 'NotFound', {}],
    ['/packages', false, 'NotFound', {}],
    ['/packages/x', false, 'NotFound', {}],
    ['/workspaces/1/x', false, 'NotFound', {}],
    ['/package', false, 'NotFound', {}],
    ['/nothing/here', false, 'NotFound', {}],
  ];
  for (const [path, admin, screen, props] of cases) assert.deepEqual(shown(path, admin), { screen, props, key: undefined }, path);
});

test('every navigation entry opens a screen, the administration only for administrators', () => {
  assert.deepEqual(
    navigation.map((s) => [s.id, s.admin]),
    [
      ['work', false],
      ['admin', true],
      ['more', false],
    ],
  );
  for (const s of navigation)
    for (const i of s.items) {
      assert.notEqual(shown(i.path, true).screen, 'NotFound', i.path);
      assert.equal(shown(i.path, false).screen === 'NotFound', s.admin, i.path);
    }
});
