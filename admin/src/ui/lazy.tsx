// Screens that live in a chunk of their own: the chunk is fetched when the address first leads to
// a screen of it (the shell stays, and a loading state stands where the screen will be) and is
// kept for the rest of the visit. A chunk that cannot be fetched (the network, or a new version of the
// program that no longer has it) offers a reload.
import type { ComponentType, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { Button, Loading } from './ui';

// A chunk as the router sees it (each screen of the chunk carries it as `area`): the router asks
// for it as soon as an address leads to one of its screens, beside the screen's first data.
export interface Area {
  get: () => Promise<unknown>;
  loaded: () => unknown;
}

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
  const area: Area = { get, loaded: () => mod };
  // A component of the chunk, shown once the chunk is here (picked once, so that it keeps its
  // identity and its state across renders).
  function screen<P>(pick: (m: M) => ComponentType<P>) {
    let picked: ComponentType<P> | undefined;
    function LazyScreen(props: P & JSX.IntrinsicAttributes) {
      const [, setTick] = useState(0);
      const [failed, setFailed] = useState(false);
      // Whether this render found the chunk: the router asks for it before the screen is drawn,
      // so it may come between the render and the effect, which then still has to draw again.
      const here = mod !== undefined;
      useEffect(() => {
        if (here || failed) return;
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
    }
    LazyScreen.area = area;
    return LazyScreen;
  }
  return { ...area, screen };
}
