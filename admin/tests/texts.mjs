// The catalogues of the five languages for the text tests, and the check that a list of keys has
// a text of its own in each (missing, empty and repeated texts are reported).
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const langs = ['en', 'de', 'fr', 'it', 'es'];
const catalogues = Object.fromEntries(langs.map((l) => [l, JSON.parse(readFileSync(join(here, '..', 'src', 'i18n', l + '.json'), 'utf8'))]));
export const lookup = (l, key) => key.split('.').reduce((node, k) => (node && typeof node === 'object' ? node[k] : undefined), catalogues[l]);

export function ownTextProblems(keys) {
  const problems = [];
  for (const l of langs) {
    const seen = new Map();
    for (const key of keys) {
      const text = lookup(l, key);
      if (typeof text !== 'string' || !text.trim()) {
        problems.push(`${l} ${key}: missing`);
        continue;
      }
      if (seen.has(text)) problems.push(`${l} ${key}: same text as ${seen.get(text)}`);
      seen.set(text, key);
    }
  }
  return problems;
}
