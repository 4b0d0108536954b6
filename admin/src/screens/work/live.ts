// Keeping work screens current without a reload: a screen reloads its view on a notification or a
// package change on the live stream (for its package, when it names one), when the window gains
// focus and, where asked, every 30 s while the page is visible. The stream itself is the shell's
// one connection (notifications/api.ts).
import { useEffect, useRef } from 'preact/hooks';
import { onNotification, onPackageChange } from '../notifications/api';

export function useLiveReload(reload: () => unknown, opts: { packageId?: number; every30s?: boolean } = {}) {
  const fn = useRef(reload);
  fn.current = reload;
  const { packageId, every30s } = opts;
  useEffect(() => {
    // One step often brings several events (a notification and the package's own, an approval
    // and the next stage's request): a reload asked for while one runs follows it once.
    let running = false;
    let again = false;
    const run = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        do {
          again = false;
          await fn.current();
        } while (again);
      } catch {
        // the screen shows its own failures
      } finally {
        running = false;
      }
    };
    const mine = (id: number | undefined) => {
      if (packageId === undefined || id === packageId) void run();
    };
    const stopNotes = onNotification((n) => mine(n.package_id));
    const stopChanges = onPackageChange(mine);
    const onFocus = () => void run();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void run();
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    const timer = every30s
      ? setInterval(() => {
          if (document.visibilityState === 'visible') void run();
        }, 30_000)
      : undefined;
    return () => {
      stopNotes();
      stopChanges();
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
      if (timer) clearInterval(timer);
    };
  }, [packageId, every30s]);
}
