// Reading of the preview markers that the CMS writes into its preview HTML: block starts
// ("tc-block:" path ":" id ":" type, or path ":" id ":global:" global id for a reference to a
// global block), list and slot starts, and field attributes. Pure functions, no DOM.

export const BLOCK = 'tc-block:';
export const LIST = 'tc-blocks:';
export const SLOT = 'tc-slot:';

// The record of a block start from the text after "tc-block:", or null when it names no id.
// At least four parts with "global" second-last make a reference; anything else is an ordinary
// block. The path keeps every ":" it contains.
export function parseBlockStart(rest) {
  const parts = rest.split(':');
  const n = parts.length;
  if (n >= 4 && parts[n - 2] === 'global') {
    const gid = Number(parts[n - 1]);
    const id = parts[n - 3];
    if (!id) return null;
    return { id, path: parts.slice(0, n - 3).join(':'), type: '', global: Number.isFinite(gid) ? gid : 0 };
  }
  if (n < 2 || !parts[n - 2]) return null;
  return { id: parts[n - 2], path: parts.slice(0, n - 2).join(':'), type: parts[n - 1], global: 0 };
}

// The key of the list a block path lies in: the path without a final "/" and digits.
export function listKeyOf(path) {
  return path.replace(/\/\d+$/, '');
}

// Splits a data-tc-field text into the block path and the parameter, or null without a "/".
export function splitField(text) {
  if (typeof text !== 'string') return null;
  const i = text.lastIndexOf('/');
  if (i < 0) return null;
  return { path: text.slice(0, i), param: text.slice(i + 1) };
}

// Splits a slot list key (block path + "/slots/" + name) into its block path and slot name.
export function splitSlotKey(key) {
  const i = key.lastIndexOf('/slots/');
  if (i < 0) return null;
  return { path: key.slice(0, i), slot: key.slice(i + 7) };
}

// Whether a list accepts a block of the given type: an empty or missing list of types accepts
// every block; a list that names types never takes a global reference.
export function admits(allow, type, isGlobal) {
  if (!Array.isArray(allow) || allow.length === 0) return true;
  return !isGlobal && allow.includes(type);
}

// The score of a drop candidate for the pointer at (x, y): the vertical distance to its line plus
// twice the horizontal distance outside its span. Candidates at 400 or more are no target.
export const MAX_SCORE = 400;
export function dropScore(c, x, y) {
  const out = x < c.x1 ? c.x1 - x : x > c.x2 ? x - c.x2 : 0;
  return Math.abs(y - c.y) + 2 * out;
}

// The best candidate under the pointer, or null when none scores below 400.
export function bestDrop(cands, x, y) {
  let best = null;
  let bestScore = MAX_SCORE;
  for (const c of cands) {
    const s = dropScore(c, x, y);
    if (s < bestScore) {
      best = c;
      bestScore = s;
    }
  }
  return best;
}
