// The whole map of the front end: every screen has its place in the navigation, also those whose
// API does not exist yet (they show a short "coming" page).
import type { IconName } from './ui/icons';

export interface NavItem {
  path: string;
  label: string; // catalogue key
  icon: IconName;
  ready: boolean;
}

export interface NavSection {
  title: string; // catalogue key
  admin: boolean;
  items: NavItem[];
}

export const navigation: NavSection[] = [
  {
    title: 'nav.work',
    admin: false,
    items: [
      { path: '/', label: 'nav.tasks', icon: 'home', ready: true },
      { path: '/workspaces', label: 'nav.workspaces', icon: 'layers', ready: true },
      { path: '/translations', label: 'nav.translations', icon: 'languages', ready: true },
      { path: '/files', label: 'nav.files', icon: 'image', ready: true },
      { path: '/notifications', label: 'nav.notifications', icon: 'bell', ready: true },
    ],
  },
  {
    title: 'nav.administration',
    admin: true,
    items: [
      { path: '/admin/users', label: 'nav.users', icon: 'users', ready: true },
      { path: '/admin/groups', label: 'nav.groups', icon: 'groups', ready: true },
      { path: '/admin/permissions', label: 'nav.permissions', icon: 'lock', ready: true },
      { path: '/admin/workspaces', label: 'nav.adminWorkspaces', icon: 'layers', ready: true },
      { path: '/admin/cms', label: 'nav.cms', icon: 'database', ready: true },
      { path: '/admin/mail', label: 'nav.mail', icon: 'mail', ready: true },
      { path: '/admin/sso', label: 'nav.sso', icon: 'signin', ready: true },
      { path: '/admin/scim', label: 'nav.scim', icon: 'sync', ready: true },
      { path: '/admin/tokens', label: 'nav.tokens', icon: 'key', ready: true },
      { path: '/admin/connections', label: 'nav.connections', icon: 'link', ready: true },
      { path: '/admin/transfer', label: 'nav.transfer', icon: 'transfer', ready: true },
      { path: '/admin/security', label: 'nav.security', icon: 'shield', ready: true },
      { path: '/admin/audit', label: 'nav.audit', icon: 'list', ready: true },
      { path: '/admin/system', label: 'nav.system', icon: 'server', ready: true },
    ],
  },
  {
    title: 'nav.more',
    admin: false,
    items: [
      { path: '/account', label: 'nav.account', icon: 'user', ready: true },
      { path: '/help', label: 'nav.help', icon: 'help', ready: true },
    ],
  },
];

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
