// The frame around every screen after sign-in: the top bar (menu button under 900 px, workspace
// switcher, bell, user menu), the left navigation, the banner while viewing as another user and
// the screen of the current route.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, pageVersion, takeStatus } from './api';
import { t, time } from './i18n';
import { href, navigate, route } from './router';
import { navigation, navItemFor, screenFor } from './routes';
import { refreshInboxCount } from './screens/cms/api';
import { signOut } from './screens/auth/common';
import { ConnectionSwitch, maySteer, RemoteBanner } from './screens/connections/Remote';
import { helpFor, helpPath } from './screens/help/map';
import { onNotification, startLive, stopLive } from './screens/notifications/api';
import { Bell, Toasts } from './screens/notifications/Notifications';
import { refreshJobCount } from './screens/translations/api';
import { sessionResumed } from './state';
import type { Status } from './types';
import { Icon } from './ui/icons';
import { Button, useDismiss } from './ui/ui';

function initials(name: string): string {
  const parts = name
    .trim()
    .split(/[\s._@-]+/)
    .filter(Boolean);
  return ((parts[0]?.[0] ?? '?') + (parts[1]?.[0] ?? '')).toUpperCase();
}

function Badge({ count, text }: { count: number; text: string }) {
  if (count <= 0) return null;
  return (
    <span class="count-badge">
      <span aria-hidden="true">{count}</span>
      <span class="sr-only">{t(text, { count })}</span>
    </span>
  );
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
      <button class="user-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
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
  }, [s.user?.id, s.impersonating?.user.id, sessionResumed.value]);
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
        <a class="brand" href={href('/')}>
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
                        {i.badge && <Badge count={i.badge.count()} text={i.badge.text} />}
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
          {screenFor(route.value.parts, admin)}
        </main>
        <Toasts />
      </div>
    </div>
  );
}
