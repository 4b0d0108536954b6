// A tab list whose tabs are addresses: each tab a link, the chosen one marked, the arrow keys and
// Home/End moving to the neighbouring tab (its address and its focus). The panel names itself
// with idOf('panel') and is labelled by idOf(current).
import { href, navigate } from '../router';

export interface Tab {
  name: string;
  path: string;
  label: string;
}

export function TabList({ label, tabs, current, idOf }: { label: string; tabs: Tab[]; current: string; idOf: (name: string) => string }) {
  const onKey = (e: KeyboardEvent) => {
    const i = tabs.findIndex((x) => x.name === current);
    const to = e.key === 'ArrowRight' ? i + 1 : e.key === 'ArrowLeft' ? i - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? tabs.length - 1 : null;
    if (to === null) return;
    e.preventDefault();
    const next = tabs[(to + tabs.length) % tabs.length]!;
    navigate(next.path);
    requestAnimationFrame(() => document.getElementById(idOf(next.name))?.focus());
  };
  return (
    <div class="tabs" role="tablist" aria-label={label} onKeyDown={onKey}>
      {tabs.map((x) => (
        <a
          key={x.name}
          id={idOf(x.name)}
          role="tab"
          class={current === x.name ? 'tab active' : 'tab'}
          href={href(x.path)}
          aria-selected={current === x.name ? 'true' : 'false'}
          aria-controls={idOf('panel')}
          tabIndex={current === x.name ? 0 : -1}
          aria-current={current === x.name ? 'page' : undefined}
        >
          {x.label}
        </a>
      ))}
    </div>
  );
}
