// The whole map of the front end in one table: each address pattern with its screen (and the area
// whose chunk holds it), whether only administrators reach it, and its navigation entry. The
// navigation shows the entries in the table's order, grouped by section.
import type { VNode } from 'preact';
import { useEffect } from 'preact/hooks';
import { readAhead } from './api';
import { t } from './i18n';
import { href, redirect } from './router';
import { inboxOpen } from './screens/cms/api';
import { Notifications } from './screens/notifications/Notifications';
import { openJobs } from './screens/translations/api';
import type { IconName } from './ui/icons';
import { chunk, type Area } from './ui/lazy';
import { PageHeader } from './ui/ui';

// The areas, each fetched when one of its screens is first shown (src/areas/).
const work = chunk(() => import('./areas/work'));
const pkg = chunk(() => import('./areas/package'));
const editor = chunk(() => import('./areas/editor'));
const rights = chunk(() => import('./areas/rights'));
const system = chunk(() => import('./areas/system'));
const identity = chunk(() => import('./areas/identity'));
const cms = chunk(() => import('./areas/cms'));
const files = chunk(() => import('./areas/files'));
const translations = chunk(() => import('./areas/translations'));
const help = chunk(() => import('./areas/help'));
const account = chunk(() => import('./areas/account'));

// Each screen once, so that moving between two addresses of the same screen keeps it (and its
// state): "/admin/users" and "/admin/users/5" are the same list.
const Tasks = work.screen((m) => m.Tasks);
const Workspaces = work.screen((m) => m.Workspaces);
const Workspace = work.screen((m) => m.Workspace);
const Package = pkg.screen((m) => m.Package);
const Editor = editor.screen((m) => m.Editor);
const Users = rights.screen((m) => m.Users);
const UserRights = rights.screen((m) => m.UserRights);
const Groups = rights.screen((m) => m.Groups);
const Permissions = rights.screen((m) => m.Permissions);
const WorkspacesAdmin = rights.screen((m) => m.WorkspacesAdmin);
const WorkspaceAdmin = rights.screen((m) => m.WorkspaceAdmin);
const WorkspaceTeam = rights.screen((m) => m.WorkspaceTeam);
const Security = system.screen((m) => m.Security);
const SystemScreen = system.screen((m) => m.SystemScreen);
const Tokens = system.screen((m) => m.Tokens);
const Audit = system.screen((m) => m.Audit);
const Connections = system.screen((m) => m.Connections);
const Transfer = system.screen((m) => m.Transfer);
const Mail = system.screen((m) => m.Mail);
const SSO = identity.screen((m) => m.SSO);
const SCIM = identity.screen((m) => m.SCIM);
const CmsConnection = cms.screen((m) => m.Connection);
const CmsInbox = cms.screen((m) => m.Inbox);
const CmsSchema = cms.screen((m) => m.Schema);
const Files = files.screen((m) => m.Files);
const Translations = translations.screen((m) => m.Translations);
const Help = help.screen((m) => m.Help);
const Account = account.screen((m) => m.Account);

export type NavSectionId = 'work' | 'admin' | 'more';

export interface NavItem {
  path: string;
  section: NavSectionId;
  label: string; // catalogue key
  icon: IconName;
  // A count shown beside the entry, with its text for screen readers (catalogue key).
  badge?: { count: () => number; text: string };
}

// A pattern's segments are literal, ":name" (a number, such as an id) or "*name" (any one
// segment); a last segment "**" takes whatever follows. The screen gets the named segments.
// `reads` are the API paths (GET) its screen asks for first: on the first visit of its area they
// are asked for beside the area's chunk, and the screen takes their answers (see readAhead).
interface RouteDef {
  path: string;
  view: (p: Record<string, string>, rest: string[]) => VNode | null;
  reads?: (p: Record<string, string>) => string[];
  admin?: true;
  nav?: Omit<NavItem, 'path'>;
}

const routeTable: RouteDef[] = [
  // Work
  { path: '/', view: () => <Tasks />, reads: () => ['/me/tasks', '/packages?state=open'], nav: { section: 'work', label: 'nav.tasks', icon: 'home' } },
  { path: '/workspaces', view: () => <Workspaces />, reads: () => ['/workspaces'], nav: { section: 'work', label: 'nav.workspaces', icon: 'layers' } },
  { path: '/workspaces/:id', view: ({ id }) => <Workspace key={id} id={+id} />, reads: ({ id }) => [`/workspaces/${id}`] },
  { path: '/workspaces/:id/team', view: ({ id }) => <WorkspaceTeam id={+id} /> },
  { path: '/packages/:id', view: ({ id }) => <Package key={id} id={+id} />, reads: ({ id }) => [`/packages/${id}`] },
  {
    path: '/packages/:id/items/:item',
    view: ({ id, item }) => <Editor key={`${id}/${item}`} id={+id} item={+item} />,
    reads: ({ id, item }) => [`/packages/${id}/items/${item}`, `/packages/${id}`, '/me/permissions'],
  },
  {
    path: '/packages/:id/comment/:comment',
    view: ({ id, comment }) => <Package key={id} id={+id} focusComment={+comment} />,
    reads: ({ id }) => [`/packages/${id}`],
  },
  {
    path: '/translations',
    view: () => <Translations />,
    nav: { section: 'work', label: 'nav.translations', icon: 'languages', badge: { count: () => openJobs.value, text: 'translations.openCount' } },
  },
  { path: '/files', view: () => <Files />, nav: { section: 'work', label: 'nav.files', icon: 'image' } },
  { path: '/files/:folder', view: ({ folder }) => <Files folder={+folder} /> },
  { path: '/notifications', view: () => <Notifications />, nav: { section: 'work', label: 'nav.notifications', icon: 'bell' } },

  // Administration
  { path: '/admin/users', admin: true, view: () => <Users />, nav: { section: 'admin', label: 'nav.users', icon: 'users' } },
  { path: '/admin/users/:id', admin: true, view: ({ id }) => <Users selected={+id} /> },
  { path: '/admin/users/:id/rights', admin: true, view: ({ id }) => <UserRights id={+id} /> },
  { path: '/admin/groups', admin: true, view: () => <Groups />, nav: { section: 'admin', label: 'nav.groups', icon: 'groups' } },
  { path: '/admin/groups/:id', admin: true, view: ({ id }) => <Groups selected={+id} /> },
  // The group dialog's tabs (the dialog reads which one from the address).
  { path: '/admin/groups/:id/rights', admin: true, view: ({ id }) => <Groups selected={+id} /> },
  { path: '/admin/groups/:id/folders', admin: true, view: ({ id }) => <Groups selected={+id} /> },
  { path: '/admin/permissions', admin: true, view: () => <Permissions />, nav: { section: 'admin', label: 'nav.permissions', icon: 'lock' } },
  { path: '/admin/permissions/:id', admin: true, view: ({ id }) => <Permissions groupId={+id} /> },
  { path: '/admin/workspaces', admin: true, view: () => <WorkspacesAdmin />, nav: { section: 'admin', label: 'nav.adminWorkspaces', icon: 'layers' } },
  { path: '/admin/workspaces/new', admin: true, view: () => <WorkspaceAdmin id="new" /> },
  { path: '/admin/workspaces/:id', admin: true, view: ({ id }) => <WorkspaceAdmin id={+id} /> },
  {
    path: '/admin/cms',
    admin: true,
    view: () => <CmsConnection />,
    nav: { section: 'admin', label: 'nav.cms', icon: 'database', badge: { count: () => inboxOpen.value, text: 'inbox.openCount' } },
  },
  { path: '/admin/cms/inbox', admin: true, view: () => <CmsInbox /> },
  { path: '/admin/cms/schema', admin: true, view: () => <CmsSchema /> },
  { path: '/admin/mail', admin: true, view: () => <Mail />, nav: { section: 'admin', label: 'nav.mail', icon: 'mail' } },
  { path: '/admin/sso', admin: true, view: () => <SSO />, nav: { section: 'admin', label: 'nav.sso', icon: 'signin' } },
  { path: '/admin/scim', admin: true, view: () => <SCIM />, nav: { section: 'admin', label: 'nav.scim', icon: 'sync' } },
  { path: '/admin/tokens', admin: true, view: () => <Tokens />, nav: { section: 'admin', label: 'nav.tokens', icon: 'key' } },
  { path: '/admin/connections', admin: true, view: () => <Connections />, nav: { section: 'admin', label: 'nav.connections', icon: 'link' } },
  { path: '/admin/transfer', admin: true, view: () => <Transfer />, nav: { section: 'admin', label: 'nav.transfer', icon: 'transfer' } },
  { path: '/admin/security', admin: true, view: () => <Security />, nav: { section: 'admin', label: 'nav.security', icon: 'shield' } },
  { path: '/admin/audit', admin: true, view: () => <Audit />, nav: { section: 'admin', label: 'nav.audit', icon: 'list' } },
  { path: '/admin/system', admin: true, view: () => <SystemScreen />, nav: { section: 'admin', label: 'nav.system', icon: 'server' } },

  // More
  { path: '/account', view: () => <Account />, nav: { section: 'more', label: 'nav.account', icon: 'user' } },
  { path: '/settings/notifications', view: () => <Account /> },
  { path: '/help', view: () => <Help />, nav: { section: 'more', label: 'nav.help', icon: 'help' } },
  { path: '/help/*manual', view: ({ manual }) => <Help manual={manual} /> },
  { path: '/help/*manual/*heading', view: ({ manual, heading }) => <Help manual={manual} heading={heading} /> },

  // Older forms of addresses that notifications and mails carry
  { path: '/package/:id/**', view: ({ id }, rest) => <Redirect to={['/packages', id, ...rest].join('/')} /> },
  { path: '/settings/cms', admin: true, view: () => <Redirect to="/admin/cms" /> },
  { path: '/inbox', admin: true, view: () => <Redirect to="/admin/cms/inbox" /> },
];

// An old form of an address: the screen moves to the current one.
function Redirect({ to }: { to: string }) {
  useEffect(() => redirect(to), [to]);
  return null;
}

function matches(pattern: string[], parts: string[], params: Record<string, string>): string[] | null {
  const restAt = pattern[pattern.length - 1] === '**' ? pattern.length - 1 : -1;
  if (restAt < 0 ? parts.length !== pattern.length : parts.length < restAt) return null;
  const len = restAt < 0 ? pattern.length : restAt;
  for (let i = 0; i < len; i++) {
    const p = pattern[i]!;
    const v = parts[i]!;
    if (p.startsWith(':')) {
      if (!/^\d+$/.test(v)) return null;
      params[p.slice(1)] = v;
    } else if (p.startsWith('*')) params[p.slice(1)] = v;
    else if (p !== v) return null;
  }
  return parts.slice(len);
}

const compiled = routeTable.map((r) => ({ def: r, pattern: r.path.split('/').filter(Boolean) }));

// The screen of an address's parts for this person; "page not found" where none fits. On the
// first visit of the screen's area, its chunk and its first reads are asked for together here
// (the screen would otherwise ask for its data only once its chunk had come).
export function screenFor(parts: string[], admin: boolean): VNode | null {
  for (const { def, pattern } of compiled) {
    if (def.admin && !admin) continue;
    const params: Record<string, string> = {};
    const rest = matches(pattern, parts, params);
    if (!rest) continue;
    const view = def.view(params, rest);
    startAddress(parts, view, def.reads?.(params) ?? []);
    return view;
  }
  startAddress(parts, null, []);
  return <NotFound />;
}

// The address last started: the shell draws the same address many times.
let started: string | undefined;

function startAddress(parts: string[], view: VNode | null, reads: string[]) {
  const address = parts.join('/');
  if (address === started) return;
  started = address;
  const area = (view?.type as { area?: Area } | undefined)?.area;
  if (!area || area.loaded()) return readAhead([]);
  area.get().catch(() => undefined); // the screen offers a reload when the chunk fails
  readAhead(reads);
}

export interface NavSection {
  id: NavSectionId;
  title: string; // catalogue key
  admin: boolean;
  items: NavItem[];
}

const sections: Omit<NavSection, 'items'>[] = [
  { id: 'work', title: 'nav.work', admin: false },
  { id: 'admin', title: 'nav.administration', admin: true },
  { id: 'more', title: 'nav.more', admin: false },
];

export const navigation: NavSection[] = sections.map((s) => ({
  ...s,
  items: routeTable.filter((r) => r.nav?.section === s.id).map((r) => ({ path: r.path, ...r.nav! })),
}));

// The navigation entry that a path belongs to (the longest matching prefix).
export function navItemFor(path: string): NavItem | undefined {
  let best: NavItem | undefined;
  for (const s of navigation)
    for (const i of s.items) {
      const match = i.path === '/' ? path === '/' : path === i.path || path.startsWith(i.path + '/');
      if (match && (!best || i.path.length > best.path.length)) best = i;
    }
  return best;
}

export function NotFound() {
  return (
    <div class="page">
      <PageHeader title={t('notFound.title')} />
      <p>{t('notFound.text')}</p>
      <a class="btn btn-secondary" href={href('/')}>
        {t('notFound.home')}
      </a>
    </div>
  );
}
