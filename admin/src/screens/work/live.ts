// Keeping work screens current without a reload: the live stream carries notifications only, so a
// screen reloads its view on a notification (for its package, when it names one), when the window
// gains focus and, where asked, every 30 s while the page is visible.
import { useEffect, useRef } from 'preact/hooks';

type Listener = (packageId: number | undefined) => void;
const listeners = new Set<Listener>();
let source: EventSource | null = null;

function open() {
  if (source || typeof EventSource === 'undefined') return;
  source = new EventSource('/api/v1/notifications/stream');
  source.addEventListener('notification', (e) => {
    let pkg: number | undefined;
    try {
      pkg = (JSON.parse((e as MessageEvent<string>).data) as { notification?: { package_id?: number } }).notification?.package_id;
    } catch {
      pkg = undefined;
    }
    for (const l of listeners) l(pkg);
  });
  // The server ends the stream when the session ends; the browser's own retry covers dropped
  // connections.
  source.addEventListener('end', () => close());
}

function close() {
  source?.close();
  source = null;
}

export function useLiveReload(reload: () => unknown, opts: { packageId?: number; every30s?: boolean } = {}) {
  const fn = useRef(reload);
  fn.current = reload;
  const { packageId, every30s } = opts;
  useEffect(() => {
    const onNote: Listener = (pkg) => {
      if (packageId === undefined || pkg === packageId) void fn.current();
    };
    const onFocus = () => void fn.current();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void fn.current();
    };
    listeners.add(onNote);
    open();
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    const timer = every30s
      ? setInterval(() => {
          if (document.visibilityState === 'visible') void fn.current();
        }, 30_000)
      : undefined;
    return () => {
      listeners.delete(onNote);
      if (listeners.size === 0) close();
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
      if (timer) clearInterval(timer);
    };
  }, [packageId, every30s]);
}
