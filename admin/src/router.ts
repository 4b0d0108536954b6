// The front end's position lives in the address fragment ("#/admin/users/5"); the server only
// ever sees "/" (and "/p/{token}" for public preview pages).
import { signal } from '@preact/signals';

export interface Route {
  path: string; // "/admin/users/5"
  parts: string[]; // ["admin", "users", "5"]
  query: URLSearchParams;
}

function parse(hash: string): Route {
  let h = hash.replace(/^#/, '');
  if (!h.startsWith('/')) h = '/' + h;
  const [path, query = ''] = h.split('?', 2) as [string, string?];
  return { path, parts: path.split('/').filter(Boolean).map(decodeURIComponent), query: new URLSearchParams(query) };
}

export const route = signal<Route>(parse(location.hash));

// Screens that may hold the person back from leaving (unsaved changes): each answers whether
// going to the route is fine, asking the person when it has to. Refused, the address goes back
// to where it was (a new history entry after Back or Forward: the browser tells no direction).
// Why a screen is left: another address, the person signing out, or another account taking over
// the page after its session ended.
export type LeaveWhy = 'route' | 'signout' | 'switch';
type LeaveGuard = (to: Route, why: LeaveWhy) => boolean;
const guards = new Set<LeaveGuard>();
let shown = location.hash;

export function guardLeave(g: LeaveGuard): () => void {
  guards.add(g);
  return () => guards.delete(g);
}

// Whether every guard lets the person go to `to` (signing out and another account taking over
// pass no route: everything is left).
export function mayLeave(to: Route | null = null, why: LeaveWhy = to ? 'route' : 'signout'): boolean {
  const dest = to ?? { path: '', parts: [], query: new URLSearchParams() };
  for (const g of guards) if (!g(dest, why)) return false;
  return true;
}

window.addEventListener('hashchange', () => {
  if (location.hash === shown) return;
  const to = parse(location.hash);
  if (!mayLeave(to)) {
    location.hash = shown;
    return;
  }
  shown = location.hash;
  route.value = to;
});

export function navigate(path: string) {
  if (location.hash !== '#' + path) location.hash = '#' + path;
}

// Moves to path in place of the current address (an old form of an address), so that Back does
// not lead to it again.
export function redirect(path: string) {
  location.replace('#' + path);
}

export function href(path: string): string {
  return '#' + path;
}

// The token of a public page address, or null for any other address.
export function publicToken(path = location.pathname): string | null {
  const m = /^\/p\/([^/]+)\/?$/.exec(path);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]!);
  } catch {
    return null;
  }
}
