// The frame around every screen after sign-in: the top bar (menu button under 900 px, workspace
// switcher, bell, user menu), the left navigation, the banner while viewing as another user and
// the screen of the current route.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, pageVersion, takeStatus } from './api';
import { t, time } from './i18n';
import { navigation, navItemFor } from './nav';
import { href, navigate, redirect, route } from './router';
import { inboxOpen, refreshInboxCount } from './screens/cms/api';
import { Coming, NotFound } from './screens/Coming';
import { signOut } from './screens/auth/common';
import { ConnectionSwitch, maySteer, RemoteBanner } from './screens/connections/Remote';
import { helpFor, helpPath } from './screens/help/map';
import { onNotification, startLive, stopLive } from './screens/notifications/api';
import { Bell, Notifications, Toasts } from './screens/notifications/Notifications';
import { openJobs, refreshJobCount } from './screens/translations/api';
import type { Status } from './types';
import { Icon } from './ui/icons';
import { chunk } from './ui/lazy';
import { Button, useDismiss } from './ui/ui';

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

const Tasks = work.screen((m) => m.Tasks);
const Workspace = work.screen((m) => m.Workspace);
const Workspaces = work.screen((m) => m.Workspaces);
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
const Files = files.screen((m) => m.Files);
const Translations = translations.screen((m) => m.Translations);
const Help = help.screen((m) => m.Help);
const Account = account.screen((m) => m.Account);
// The CMS screens choose among themselves; a route of theirs that fits none is "not found".
const Cms = cms.screen((m) => ({ parts }: { parts: string[] }) => m.cmsScreen(parts) ?? <NotFound />);

function isCmsRoute([a, b]: string[]): boolean {
  return (a === 'admin' && b === 'cms') || (a === 'settings' && b === 'cms') || a === 'inbox';
}

function initials(name: string): string {
  const parts = name.trim().split(/[\s._@-]+/).filter(Boolean);
  return ((parts[0]?.[0] ?? '?') + (parts[1]?.[0] ?? '')).toUpperCase();
}

function Screen({ s }: { s: Status }) {
  const r = route.value;
  const [a, b, c] = r.parts;
  const admin = s.user?.role === 'admin';
  if ((a === 'account' && !b) || (a === 'settings' && b === 'notifications' && !c)) return <Account />;
  if (a === 'notifications' && !b) return <Notifications />;
  if (a === 'translations' && !b) return <Translations />;
  if (a === 'help') return <Help manual={b} heading={c} />;
  if (admin && isCmsRoute(r.parts)) return <Cms parts={r.parts} />;
  if (a === 'admin') {
    if (!admin) return <NotFound />;
    const id = c ? Number(c) : undefined;
    switch (b) {
      case 'users':
        if (r.parts[3] === 'rights' && id !== undefined) return <UserRights id={id} />;
        return <Users selected={id} />;
      case 'groups':
        return <Groups selected={id} />;
      case 'security':
        return <Security />;
      case 'tokens':
        return <Tokens />;
      case 'system':
        return <SystemScreen />;
      case 'audit':
        return <Audit />;
      case 'sso':
        return <SSO />;
      case 'scim':
        return <SCIM />;
      case 'connections':
        return <Connections />;
      case 'permissions':
        return <Permissions groupId={id} />;
      case 'workspaces':
        if (c === 'new') return <WorkspaceAdmin id="new" />;
        if (id !== undefined && !Number.isNaN(id)) return <WorkspaceAdmin id={id} />;
        return <WorkspacesAdmin />;
      case 'transfer':
        return <Transfer />;
      case 'mail':
        return <Mail />;
    }
  }
  if (a === 'workspaces' && r.parts[2] === 'team' && b && !Number.isNaN(Number(b))) return <WorkspaceTeam id={Number(b)} />;
  const num = (v: string | undefined) => (v && /^\d+$/.test(v) ? Number(v) : undefined);
  if (!a) return <Tasks />;
  if (a === 'workspaces' && !b) return <Workspaces />;
  if (a === 'workspaces' && num(b) && !c) return <Workspace key={b} id={num(b)!} />;
  if (a === 'files' && (!b || num(b) !== undefined) && !c) return <Files folder={num(b)} />;
  if (a === 'packages' && num(b) && c === 'items' && num(r.parts[3])) return <Editor key={`${b}/${r.parts[3]}`} id={num(b)!} item={num(r.parts[3])!} />;
  if (a === 'package' && num(b)) return <Redirect to={'/packages/' + r.parts.slice(1).join('/')} />;
  if (a === 'packages' && num(b))
    return <Package key={b} id={num(b)!} focusItem={c === 'items' ? num(r.parts[3]) : undefined} focusComment={c === 'comment' ? num(r.parts[3]) : undefined} />;
  const item = navItemFor(r.path);
  if (item && !item.ready && (!item.path.startsWith('/admin') || admin)) return <Coming item={item} />;
  return <NotFound />;
}

// An old form of an address: the screen moves to the current one.
function Redirect({ to }: { to: string }) {
  useEffect(() => redirect(to), [to]);
  return null;
}

function ViewBanner({ s }: { s: Status }) {
  const imp = s.impersonating!;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const end = async () => {
    setBusy(true);
    try {
      takeStatus(await api.endViewing());
      navigate('/admin/users');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const who = imp.user.display_name || imp.user.username;
  return (
    <div class="view-banner" role="region" aria-label={t('viewAs.bannerLabel')}>
      <Icon name="eye" />
      <div class="view-banner-text">
        <strong>{t('viewAs.banner', { name: who, username: imp.user.username })}</strong>
        <span>{t('viewAs.bannerDetail', { until: time(imp.expires_at) })}</span>
        {error && <span class="view-banner-error">{error}</span>}
      </div>
      <Button kind="primary" small busy={busy} onClick={end}>
        {t('viewAs.end')}
      </Button>
    </div>
  );
}

function UserMenu({ s }: { s: Status }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const user = (s.impersonating?.by ?? s.user)!;
  const name = user.display_name || user.username;
  useDismiss(open, ref, () => setOpen(false));
  return (
    <div class="user-menu" ref={ref}>
      <button class="user-button" aria-haspopup="menu" aria-expanded={open} aria-label={name} onClick={() => setOpen(!open)}>
        <span class="avatar" aria-hidden="true">
          {initials(name)}
        </span>
        <span class="user-name">{name}</span>
        <Icon name="chevron" size={16} />
      </button>
      {open && (
        <div class="menu" role="menu">
          <div class="menu-head">
            <strong>{name}</strong>
            <span>{user.username}</span>
          </div>
          <a role="menuitem" href={href('/account')} onClick={() => setOpen(false)}>
            <Icon name="user" />
            {t('nav.account')}
          </a>
          <button role="menuitem" onClick={() => void signOut()}>
            <Icon name="logout" />
            {t('auth.signOut')}
          </button>
          <div class="menu-foot">{t('common.version', { version: pageVersion })}</div>
        </div>
      )}
    </div>
  );
}

export function Shell({ s }: { s: Status }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const path = route.value.path;
  const current = navItemFor(path);
  const admin = s.user?.role === 'admin';
  const mainRef = useRef<HTMLElement>(null);

  useEffect(() => {
    setMenuOpen(false);
    mainRef.current?.scrollTo?.(0, 0);
  }, [path]);
  useEffect(() => {
    if (admin && !s.impersonating) void refreshInboxCount();
  }, [admin, s.impersonating]);
  useEffect(() => {
    startLive();
    refreshJobCount();
    const stop = onNotification((n) => n.type === 'translation_requested' && refreshJobCount());
    return () => {
      stop();
      stopLive();
    };
  }, [s.user?.id, s.impersonating?.user.id]);
  const title = current ? t(current.label) : null;
  useEffect(() => {
    document.title = title ? `${title} · TavrinPublish` : 'TavrinPublish';
  }, [title]);

  return (
    <div class={`app${menuOpen ? ' nav-open' : ''}`}>
      <button class="skip-link" onClick={() => mainRef.current?.focus()}>
        {t('common.skipToContent')}
      </button>
      {s.impersonating && <ViewBanner s={s} />}
      {s.remote && <RemoteBanner remote={s.remote} />}
      <header class="topbar">
        <Button
          kind="ghost"
          icon={menuOpen ? 'x' : 'menu'}
          class="menu-button"
          aria-label={t('nav.menu')}
          aria-expanded={menuOpen}
          aria-controls="sidenav"
          onClick={() => setMenuOpen(!menuOpen)}
        />
        <a class="brand" href={href('/')} aria-label="TavrinPublish">
          <span class="brand-mark" aria-hidden="true">
            T
          </span>
          <span class="brand-name">TavrinPublish</span>
        </a>
        <a class="workspace-switch" href={href('/workspaces')} title={t('nav.workspaceSwitch')}>
          <Icon name="layers" size={16} />
          <span>{t('nav.allWorkspaces')}</span>
        </a>
        <div class="topbar-spacer" />
        {maySteer(s) && <ConnectionSwitch s={s} />}
        <a class="icon-link" href={href(helpPath(helpFor(route.value.parts, admin)))} aria-label={t('help.forPage')} title={t('help.forPage')}>
          <Icon name="help" />
        </a>
        <Bell />
        <UserMenu s={s} />
      </header>
      <div class="frame">
        <nav id="sidenav" class="sidenav" aria-label={t('nav.main')}>
          {navigation
            .filter((sec) => !sec.admin || admin)
            .map((sec) => (
              <div class="nav-section" key={sec.title}>
                <div class="nav-title">{t(sec.title)}</div>
                <ul>
                  {sec.items.map((i) => (
                    <li key={i.path}>
                      <a href={href(i.path)} title={t(i.label)} class={current === i ? 'active' : undefined} aria-current={current === i ? 'page' : undefined}>
                        <Icon name={i.icon} />
                        <span>{t(i.label)}</span>
                        {!i.ready && <span class="soon">{t('nav.soon')}</span>}
                        {i.path === '/translations' && openJobs.value > 0 && (
                          <span class="count-badge">
                            <span aria-hidden="true">{openJobs.value}</span>
                            <span class="sr-only">{t('translations.openCount', { count: openJobs.value })}</span>
                          </span>
                        )}
                        {i.path === '/admin/cms' && inboxOpen.value > 0 && (
                          <span class="count-badge">
                            <span aria-hidden="true">{inboxOpen.value}</span>
                            <span class="sr-only">{t('inbox.openCount', { count: inboxOpen.value })}</span>
                          </span>
                        )}
                      </a>
                    </li>
                  ))}
                </ul>
              </div>
            ))}
          <div class="nav-version">{t('common.version', { version: pageVersion })}</div>
        </nav>
        <div class="scrim" onClick={() => setMenuOpen(false)} aria-hidden="true" />
        <main id="main" ref={mainRef} tabIndex={-1}>
          <Screen s={s} />
        </main>
        <Toasts />
      </div>
    </div>
  );
}
