// Screens that live in a chunk of their own: the chunk is fetched when a screen of it is first
// shown (the shell stays, and a loading state stands where the screen will be) and is kept for
// the rest of the visit. A chunk that cannot be fetched (the network, or a new version of the
// program that no longer has it) offers a reload.
import type { ComponentType, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { Button, Loading } from './ui';

// One chunk: its module, fetched at most once at a time.
export function chunk<M>(load: () => Promise<M>) {
  let mod: M | undefined;
  let pending: Promise<M> | undefined;
  const get = (): Promise<M> =>
    (pending ??= load().then(
      (m) => (mod = m),
      (e) => {
        pending = undefined;
        throw e;
      },
    ));
  // A component of the chunk, shown once the chunk is here (picked once, so that it keeps its
  // identity and its state across renders).
  function screen<P>(pick: (m: M) => ComponentType<P>) {
    let picked: ComponentType<P> | undefined;
    return function LazyScreen(props: P & JSX.IntrinsicAttributes) {
      const [, setTick] = useState(0);
      const [failed, setFailed] = useState(false);
      useEffect(() => {
        if (mod || failed) return;
        let live = true;
        get().then(
          () => live && setTick((n) => n + 1),
          () => live && setFailed(true),
        );
        return () => {
          live = false;
        };
      }, [failed]);
      if (mod) {
        const C = (picked ??= pick(mod));
        return <C {...props} />;
      }
      if (failed)
        return (
          <div class="page" role="alert">
            <p>{t('app.chunkFailed')}</p>
            <Button kind="primary" onClick={() => location.reload()}>
              {t('app.reload')}
            </Button>
          </div>
        );
      return <Loading />;
    };
  }
  return { get, screen, loaded: () => mod };
}
