// Who else has the item open: a report every 15 s, at once when editing starts or stops, and a
// leave report when the editor closes (sent with keepalive, so it survives a closing tab).
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { editorApi, type Presence } from './api';

export const presenceEvery = 15_000;

export function usePresence(pkg: number, item: number, editing: boolean): Presence[] {
  const [others, setOthers] = useState<Presence[]>([]);
  const editingRef = useRef(editing);
  editingRef.current = editing;
  const report = () => {
    editorApi.presence(pkg, item, editingRef.current).then(
      (r) => setOthers(r.others),
      () => undefined,
    );
  };
  useEffect(() => {
    report();
    const timer = setInterval(report, presenceEvery);
    const leave = () => void editorApi.presence(pkg, item, false, true).catch(() => undefined);
    window.addEventListener('pagehide', leave);
    return () => {
      clearInterval(timer);
      window.removeEventListener('pagehide', leave);
      leave();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pkg, item]);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    report();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editing]);
  return others;
}

export function PresenceBar({ others }: { others: Presence[] }) {
  if (!others.length) return null;
  return (
    <div class="ed-presence" role="status" aria-live="polite">
      <span>{t('editor.presence.title')}</span>
      <ul>
        {others.map((o) => (
          <li key={o.user_id} class={o.editing ? 'is-editing' : undefined}>
            {o.name || '#' + o.user_id}
            {o.editing && <strong> · {t('editor.presence.editing')}</strong>}
          </li>
        ))}
      </ul>
    </div>
  );
}
