// The notification calls and the live connection of this tab: one stream (GET
// notifications/stream) that sets the unread count, adds or replaces entries and raises toasts;
// while no stream is open the count is polled every 60 s. Screens listen with onNotification, and
// with onPackageChange to every step of a package they may see (submitted, approved, rejected,
// withdrawn, sent back to editing, published ...), which reaches them also without a notification.
import { signal } from '@preact/signals';
import { ApiError, call, reloadStatus, stream } from '../../api';

export interface Notification {
  id: number;
  type: string;
  params: Record<string, unknown>;
  link: string;
  package_id?: number;
  created_at: number;
  read_at: number;
}

export interface NotificationList {
  notifications: Notification[];
  unread: number;
  has_more: boolean;
}

export interface PrefRow {
  id: string;
  app: boolean;
  mail: boolean;
  mandatory: boolean;
  admin: boolean;
  app_on: boolean;
  mail_on: boolean;
}

export interface Prefs {
  rows: PrefRow[];
  toast: boolean;
  mail: { available: boolean; has_email: boolean; email: string };
}

export interface Choice {
  app?: boolean;
  mail?: boolean;
}

export interface Candidate {
  id: number;
  username: string;
  name: string;
}

export const notifyApi = {
  list: (filter: 'all' | 'unread', before?: number, limit = 30) =>
    call<NotificationList>('GET', `/notifications?filter=${filter}&limit=${limit}${before ? `&before=${before}` : ''}`),
  unread: () => call<{ unread: number }>('GET', '/notifications/unread'),
  read: (body: { ids?: number[]; all?: boolean }) => call<{ unread: number }>('POST', '/notifications/read', body),
  prefs: () => call<Prefs>('GET', '/account/notifications'),
  savePrefs: (body: { choices?: Record<string, Choice>; toast?: boolean }) => call<Prefs>('PUT', '/account/notifications', body),
  mentions: (pkg: number, q: string) => call<Candidate[]>('GET', `/packages/${pkg}/mentions?q=${encodeURIComponent(q)}`),
};

// ---- the live state ----

// The unread count; null until the first answer.
export const unread = signal<number | null>(null);
// Whether a live stream is open right now (else the count is polled).
export const live = signal(false);
// Pop-ups waiting to be shown (newest last).
export const toasts = signal<Notification[]>([]);

type Listener = (n: Notification, merged: boolean) => void;
const listeners = new Set<Listener>();

// Calls fn with every notification that arrives live; gives the function that stops it.
export function onNotification(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

type PackageListener = (packageId: number) => void;
const packageListeners = new Set<PackageListener>();

// Calls fn with the id of every package the stream reports changed; gives the function that stops it.
export function onPackageChange(fn: PackageListener): () => void {
  packageListeners.add(fn);
  return () => packageListeners.delete(fn);
}

export function dismissToast(id: number) {
  toasts.value = toasts.value.filter((n) => n.id !== id);
}

interface LiveData {
  notification?: Notification;
  unread?: number;
  toast?: boolean;
  merged?: boolean;
  reason?: string;
  package_id?: number;
}

const pollEvery = 60_000;
const maxToasts = 3;

let running: AbortController | null = null;
let pollTimer: ReturnType<typeof setInterval> | undefined;

function poll() {
  notifyApi.unread().then(
    (r) => (unread.value = r.unread),
    () => undefined,
  );
}

function startPolling() {
  if (pollTimer) return;
  poll();
  pollTimer = setInterval(poll, pollEvery);
}

function stopPolling() {
  if (pollTimer) clearInterval(pollTimer);
  pollTimer = undefined;
}

function handle(name: string, d: LiveData) {
  switch (name) {
    case 'hello':
    case 'unread':
      if (typeof d.unread === 'number') unread.value = d.unread;
      break;
    case 'notification':
      if (typeof d.unread === 'number') unread.value = d.unread;
      if (d.notification) {
        const n = d.notification;
        if (d.toast) toasts.value = [...toasts.value.filter((x) => x.id !== n.id), n].slice(-maxToasts);
        for (const l of listeners) l(n, !!d.merged);
      }
      break;
    case 'package':
      if (typeof d.package_id === 'number') for (const l of packageListeners) l(d.package_id);
      break;
  }
}

// Opens the stream and keeps it open: after an end or a drop it reconnects with back-off (2 s
// doubling up to 60 s), polling meanwhile; "auth" and "identity" ends reload the sign-in status
// first. A refusal for too many streams (429) falls back to polling for good.
export function startLive() {
  if (running) return;
  const ctl = new AbortController();
  running = ctl;
  void (async () => {
    let delay = 2000;
    while (!ctl.signal.aborted) {
      let ended = '';
      const opened = Date.now();
      try {
        await stream(
          '/notifications/stream',
          (name, data) => {
            const d = (data ?? {}) as LiveData;
            if (name === 'hello') {
              live.value = true;
              stopPolling();
            }
            if (name === 'end') ended = d.reason ?? 'closed';
            else handle(name, d);
          },
          ctl.signal,
        );
      } catch (e) {
        if (e instanceof ApiError && (e.status === 429 || e.status === 401 || e.status === 403)) {
          live.value = false;
          if (e.status === 429) startPolling();
          return;
        }
      }
      live.value = false;
      if (ctl.signal.aborted) return;
      startPolling();
      if (ended === 'auth' || ended === 'identity') {
        const s = await reloadStatus();
        if (!s?.user) return;
      }
      if (Date.now() - opened > 60_000) delay = 2000;
      await new Promise((r) => setTimeout(r, delay));
      delay = Math.min(delay * 2, 60_000);
    }
  })();
}

export function stopLive() {
  running?.abort();
  running = null;
  live.value = false;
  stopPolling();
  unread.value = null;
  toasts.value = [];
}
