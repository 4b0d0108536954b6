// The bell in the top bar with its panel, the pop-ups of live notifications, and the page
// "#/notifications" (all or unread, paged by the server). Lists follow the live stream: a new
// notification is added on top, a merged one replaces its entry.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { relative, t } from '../../i18n';
import { href, route } from '../../router';
import { Icon } from '../../ui/icons';
import { Alert, Button, Empty, Loading, PageHeader, useDismiss } from '../../ui/ui';
import { dismissToast, live, type Notification, notifyApi, onNotification, toasts, unread } from './api';
import { detail, linkPath, sentence } from './text';

// One list of notifications from the server, kept current by the live stream.
function useNotifications(filter: 'all' | 'unread', limit: number, active = true) {
  const [items, setItems] = useState<Notification[] | null>(null);
  const [hasMore, setHasMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);
  const load = async (more: boolean) => {
    const mine = ++seq.current;
    setBusy(true);
    try {
      const before = more && items?.length ? items[items.length - 1]!.id : undefined;
      const r = await notifyApi.list(filter, before, limit);
      if (mine !== seq.current) return;
      unread.value = r.unread;
      setItems((old) => (more && old ? [...old, ...r.notifications.filter((n) => !old.some((o) => o.id === n.id))] : r.notifications));
      setHasMore(r.has_more);
      setError(null);
    } catch (e) {
      if (mine === seq.current) setError(errorText(e));
    } finally {
      if (mine === seq.current) setBusy(false);
    }
  };
  useEffect(() => {
    if (!active) return;
    setItems(null);
    void load(false);
    return onNotification((n) => setItems((old) => (old ? [n, ...old.filter((o) => o.id !== n.id)] : old)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filter, active]);
  const markRead = async (ids: number[] | 'all') => {
    try {
      const r = await notifyApi.read(ids === 'all' ? { all: true } : { ids });
      unread.value = r.unread;
      const now = Math.floor(Date.now() / 1000);
      setItems((old) =>
        old
          ? filter === 'unread'
            ? old.filter((n) => ids !== 'all' && !ids.includes(n.id))
            : old.map((n) => (ids === 'all' || ids.includes(n.id) ? { ...n, read_at: n.read_at || now } : n))
          : old,
      );
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return { items, hasMore, error, busy, more: () => load(true), markRead };
}

function Entry({ n, onOpen, onRead }: { n: Notification; onOpen?: () => void; onRead: (id: number) => void }) {
  const text = sentence(n);
  const more = detail(n);
  const isUnread = !n.read_at;
  return (
    <li class={`note${isUnread ? ' note-unread' : ''}`}>
      <a
        class="note-link"
        href={href(linkPath(n.link || ''))}
        onClick={() => {
          if (isUnread) onRead(n.id);
          onOpen?.();
        }}
      >
        {isUnread && <span class="sr-only">{t('notifications.unreadMark')}</span>}
        <span class="note-text">{text}</span>
        {more && <q class="note-detail">{more}</q>}
        <span class="note-time muted">{relative(n.created_at)}</span>
      </a>
      {isUnread && (
        <Button
          small
          kind="ghost"
          icon="check"
          aria-label={t('notifications.markOne', { text })}
          title={t('notifications.markRead')}
          onClick={() => onRead(n.id)}
        />
      )}
    </li>
  );
}

function List({ items, onOpen, onRead }: { items: Notification[]; onOpen?: () => void; onRead: (id: number) => void }) {
  return (
    <ul class="notes">
      {items.map((n) => (
        <Entry key={n.id} n={n} onOpen={onOpen} onRead={onRead} />
      ))}
    </ul>
  );
}

function Panel({ onClose }: { onClose: () => void }) {
  const list = useNotifications('all', 10);
  const count = unread.value ?? 0;
  return (
    <div class="note-panel" role="dialog" aria-label={t('notifications.title')}>
      <div class="note-panel-head">
        <strong>{t('notifications.title')}</strong>
        <Button small disabledReason={count ? null : t('notifications.noneUnread')} onClick={() => void list.markRead('all')}>
          {t('notifications.markAll')}
        </Button>
      </div>
      {list.error && <Alert kind="error">{list.error}</Alert>}
      {!list.items ? (
        <Loading />
      ) : list.items.length ? (
        <List items={list.items} onOpen={onClose} onRead={(id) => void list.markRead([id])} />
      ) : (
        <Empty>{t('notifications.none')}</Empty>
      )}
      <a class="note-panel-all" href={href('/notifications')} onClick={onClose}>
        {t('notifications.showAll')}
      </a>
    </div>
  );
}

export function Bell() {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const count = unread.value ?? 0;
  useDismiss(open, ref, () => setOpen(false));
  const path = route.value.path;
  useEffect(() => setOpen(false), [path]);
  return (
    <div class="bell" ref={ref}>
      <button
        class="icon-link bell-button"
        aria-expanded={open}
        aria-label={count ? t('notifications.bellUnread', { count }) : t('notifications.bell')}
        title={live.value ? undefined : t('notifications.polling')}
        onClick={() => setOpen(!open)}
      >
        <Icon name="bell" />
        {count > 0 && (
          <span class="bell-count" aria-hidden="true">
            {count > 99 ? '99+' : count}
          </span>
        )}
      </button>
      {open && <Panel onClose={() => setOpen(false)} />}
    </div>
  );
}

function Toast({ n }: { n: Notification }) {
  useEffect(() => {
    const timer = setTimeout(() => dismissToast(n.id), 10_000);
    return () => clearTimeout(timer);
  }, [n.id]);
  return (
    <div class="toast">
      <Icon name="bell" />
      <a href={href(linkPath(n.link || ''))} onClick={() => dismissToast(n.id)}>
        {sentence(n)}
      </a>
      <Button small kind="ghost" icon="x" aria-label={t('common.close')} onClick={() => dismissToast(n.id)} />
    </div>
  );
}

// The pop-ups, announced politely to screen readers.
export function Toasts() {
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.value.map((n) => (
        <Toast key={n.id} n={n} />
      ))}
    </div>
  );
}

export function Notifications() {
  const [filter, setFilter] = useState<'all' | 'unread'>('all');
  const list = useNotifications(filter, 30);
  const count = unread.value ?? 0;
  return (
    <div class="page">
      <PageHeader
        title={t('notifications.title')}
        subtitle={t('notifications.unreadCount', { count })}
        actions={
          <>
            <a class="btn btn-ghost" href={href('/settings/notifications')}>
              <Icon name="edit" />
              {t('notifications.settings')}
            </a>
            <Button kind="primary" icon="check" disabledReason={count ? null : t('notifications.noneUnread')} onClick={() => void list.markRead('all')}>
              {t('notifications.markAll')}
            </Button>
          </>
        }
      />
      <div class="segmented" role="group" aria-label={t('notifications.filter')}>
        {(['all', 'unread'] as const).map((f) => (
          <button key={f} class={filter === f ? 'on' : undefined} aria-pressed={filter === f} onClick={() => setFilter(f)}>
            {t(`notifications.filter_${f}`)}
          </button>
        ))}
      </div>
      {list.error && <Alert kind="error">{list.error}</Alert>}
      {!list.items ? (
        <Loading />
      ) : list.items.length ? (
        <div class="card">
          <List items={list.items} onRead={(id) => void list.markRead([id])} />
          {list.hasMore && (
            <div class="row">
              <Button busy={list.busy} onClick={() => void list.more()}>
                {t('notifications.more')}
              </Button>
            </div>
          )}
        </div>
      ) : (
        <Empty>{filter === 'unread' ? t('notifications.noneUnread') : t('notifications.none')}</Empty>
      )}
    </div>
  );
}
