// The colour theme: "light", "dark" or "system" (the browser's preference). The choice is kept
// in browser storage under "tp-theme" (absent for "system"); index.html applies it before the
// first paint, this module keeps it applied afterwards.
import { signal } from '@preact/signals';

export type Theme = 'light' | 'dark' | 'system';

function stored(): Theme {
  try {
    const v = localStorage.getItem('tp-theme');
    if (v === 'light' || v === 'dark') return v;
  } catch {
    /* storage blocked */
  }
  return 'system';
}

export const theme = signal<Theme>(stored());

const media = window.matchMedia?.('(prefers-color-scheme: dark)');

function apply() {
  const t = theme.value === 'system' ? (media?.matches ? 'dark' : 'light') : theme.value;
  document.documentElement.setAttribute('data-theme', t);
  document.documentElement.style.colorScheme = t;
}

export function setTheme(t: Theme) {
  theme.value = t;
  try {
    if (t === 'system') localStorage.removeItem('tp-theme');
    else localStorage.setItem('tp-theme', t);
  } catch {
    /* storage blocked */
  }
  apply();
}

media?.addEventListener?.('change', () => {
  if (theme.value === 'system') apply();
});
