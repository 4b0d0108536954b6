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

window.addEventListener('hashchange', () => {
  route.value = parse(location.hash);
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
