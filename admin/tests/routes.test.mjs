// The route table without a browser: which screen (with which properties) an address shows to an
// administrator and to everybody else, the old address forms that move on, the addresses that lead
// nowhere, a screen for every navigation entry, and what a first visit asks for ahead. The table
// is bundled for Node with the modules around it replaced: a lazy screen stands as the name of its
// export in the area.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadStubbed } from './stubbed.mjs';

// What the table starts as addresses are shown: 'chunk' for an area's chunk, a list for the reads.
globalThis.started = [];

const stubs = {
  './router': 'export const redirect = () => {}; export const href = (p) => "#" + p;',
  './i18n': 'export const t = (k) => k;',
  './ui/ui': 'export const PageHeader = () => null;',
  './ui/lazy': `export function chunk() {
    const area = { here: false, get: () => (globalThis.started.push('chunk'), Promise.resolve()), loaded: () => area.here };
    return { screen(pick) { const C = () => null; C.screen = pick(new Proxy({}, { get: (_, k) => k })); C.area = area; return C; } };
  }`,
  './api': 'export const readAhead = (paths) => globalThis.started.push(paths);',
  './screens/cms/api': 'export const inboxOpen = { value: 0 };',
  './screens/translations/api': 'export const openJobs = { value: 0 };',
  './screens/notifications/Notifications': 'export const Notifications = () => null; Notifications.screen = "Notifications";',
};

const { screenFor, navigation } = await loadStubbed('routes.tsx', stubs, /^\.\/areas\//);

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

test('a first visit of an area asks for its chunk and the first reads of its screen together', () => {
  const visit = (path) => {
    globalThis.started = [];
    const v = screenFor(path.split('/').filter(Boolean), true);
    return { area: v.type.area, started: globalThis.started };
  };
  const cases = [
    // path, what is started (the same address drawn again starts nothing)
    ['/packages/12', ['chunk', ['/packages/12']]],
    ['/packages/12', []],
    ['/packages/12/comment/3', ['chunk', ['/packages/12']]],
    ['/packages/12/items/40', ['chunk', ['/packages/12/items/40', '/packages/12', '/me/permissions']]],
    ['/workspaces/7', ['chunk', ['/workspaces/7']]],
    ['/', ['chunk', ['/me/tasks', '/packages?state=open']]],
    // A screen without reads still gets its chunk; an address that is no screen drops what was kept.
    ['/files', ['chunk', []]],
    ['/nothing/here', [[]]],
    ['/notifications', [[]]],
  ];
  for (const [path, want] of cases) assert.deepEqual(visit(path).started, want, path);

  // Once the area is here, the screen asks for its data itself, as on any later visit.
  visit('/packages/12').area.here = true;
  assert.deepEqual(visit('/packages/13').started, [[]]);
  assert.deepEqual(visit('/packages/13/items/41').started, ['chunk', ['/packages/13/items/41', '/packages/13', '/me/permissions']]);
});
