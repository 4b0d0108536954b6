// Texts in five languages: one catalogue per language (keys grouped by screen), the chosen
// language as a signal, and numbers and dates through Intl in that language.
//
// The catalogues are not part of the script: the build writes each to a file of its own named by
// its hash (the table of names is compiled in), and only the interface language's catalogue is
// fetched; the page's inline script asks for it while the script itself is still loading. Another
// language is fetched when the person switches to it, and the language changes once it is here.
//
// A text may hold "{name}" placeholders, filled from the params given to t(); a key may have
// plural forms under the key plus "#one" (or another form of Intl.PluralRules, such as "#many"),
// chosen by the param "count" as the language's plural rules say.
import { computed, signal } from '@preact/signals';

export const languages = ['en', 'de', 'fr', 'it', 'es'] as const;
export type Lang = (typeof languages)[number];

type Tree = { [key: string]: string | Tree };

// The build's table of catalogue addresses ("/assets/i18n-de-<hash>.json"); absent when the
// sources are bundled without the build (the Node tests), where catalogues are given by hand.
declare const __TP_CATALOGUES__: Record<Lang, string> | undefined;
const addresses: Partial<Record<Lang, string>> = typeof __TP_CATALOGUES__ === 'undefined' ? {} : __TP_CATALOGUES__;

const flat: Partial<Record<Lang, Map<string, string>>> = {};
const loading: Partial<Record<Lang, Promise<void>>> = {};

function flatten(tree: Tree, prefix: string, out: Map<string, string>): Map<string, string> {
  for (const [k, v] of Object.entries(tree)) {
    if (typeof v === 'string') out.set(prefix + k, v);
    else flatten(v, prefix + k + '.', out);
  }
  return out;
}

// Makes tree the catalogue of l (the build's files, or a test's own).
export function provideCatalogue(l: Lang, tree: Tree) {
  flat[l] = flatten(tree, '', new Map());
}

// Fetches the catalogue of l once; later calls share the first one's outcome, and a failed fetch
// may be tried again.
export function loadCatalogue(l: Lang): Promise<void> {
  if (flat[l]) return Promise.resolve();
  const address = addresses[l];
  if (!address) return Promise.reject(new Error(`no catalogue for "${l}"`));
  return (loading[l] ??= fetch(address, { credentials: 'same-origin' })
    .then((r) => {
      if (!r.ok) throw new Error(`catalogue "${l}": HTTP ${r.status}`);
      return r.json() as Promise<Tree>;
    })
    .then((tree) => provideCatalogue(l, tree))
    .finally(() => delete loading[l]));
}

const empty = new Map<string, string>();
function catalogue(l: Lang): Map<string, string> {
  return flat[l] ?? empty;
}

export function isLang(v: unknown): v is Lang {
  return typeof v === 'string' && (languages as readonly string[]).includes(v);
}

// The language chosen on this browser ("tp-lang"), else the browser's own, else English.
function browserLang(): Lang {
  try {
    const stored = localStorage.getItem('tp-lang');
    if (isLang(stored)) return stored;
  } catch {
    /* storage blocked */
  }
  for (const l of navigator.languages ?? [navigator.language]) {
    const base = (l || '').slice(0, 2).toLowerCase();
    if (isLang(base)) return base;
  }
  return 'en';
}

export const lang = signal<Lang>(browserLang());

// Makes l the interface language and remembers it on this browser. The texts change once its
// catalogue is here (what the screens hold stays as it is); until then, or when it cannot be
// fetched, the present language stays. Tells whether the language changed.
export async function setLang(l: Lang, remember = true): Promise<boolean> {
  try {
    await loadCatalogue(l);
  } catch {
    return false;
  }
  lang.value = l;
  document.documentElement.lang = l;
  if (remember) {
    try {
      localStorage.setItem('tp-lang', l);
    } catch {
      /* storage blocked */
    }
  }
  return true;
}

// Follows the account's language when it has one; an account without one keeps the browser's.
export function followAccount(locale: string | undefined) {
  if (isLang(locale) && locale !== lang.value) void setLang(locale);
}

export type Params = Record<string, unknown>;

export function has(key: string): boolean {
  return catalogue(lang.value).has(key);
}

const pluralRules = computed(() => new Intl.PluralRules(lang.value));

// The key of the form that the language's plural rules give to count ("#one", "#many", ...), where
// the catalogue has it, else key. A form that writes the number out in words ("One account") is
// taken for exactly 1 only: French also gives 0 the "one" form, which holds only with {count}.
function pluralKey(key: string, count: unknown, cat: Map<string, string>): string {
  if (typeof count !== 'number') return key;
  const form = key + '#' + pluralRules.value.select(count);
  const text = cat.get(form);
  if (text === undefined || form === key + '#other') return key;
  return count === 1 || text.includes('{count}') ? form : key;
}

export function t(key: string, params?: Params): string {
  const l = lang.value;
  const k = params ? pluralKey(key, params.count, catalogue(l)) : key;
  const text = catalogue(l).get(k) ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => {
    const v = params[name];
    if (v === undefined || v === null) return m;
    return typeof v === 'number' ? num(v) : String(v);
  });
}

const numberFmt = computed(() => new Intl.NumberFormat(lang.value));
const dateFmt = computed(() => new Intl.DateTimeFormat(lang.value, { dateStyle: 'medium' }));
const dateTimeFmt = computed(() => new Intl.DateTimeFormat(lang.value, { dateStyle: 'medium', timeStyle: 'short' }));
const timeFmt = computed(() => new Intl.DateTimeFormat(lang.value, { timeStyle: 'short' }));
const relFmt = computed(() => new Intl.RelativeTimeFormat(lang.value, { numeric: 'auto' }));

export function num(n: number): string {
  return numberFmt.value.format(n);
}

// Unix seconds as a date, a date with time, or a time of day.
export function date(unix: number): string {
  return dateFmt.value.format(new Date(unix * 1000));
}
export function dateTime(unix: number): string {
  return dateTimeFmt.value.format(new Date(unix * 1000));
}
export function time(unix: number): string {
  return timeFmt.value.format(new Date(unix * 1000));
}

// Unix seconds relative to now ("3 hours ago", "in 2 days").
export function relative(unix: number, nowMs = Date.now()): string {
  const diff = unix - nowMs / 1000;
  const abs = Math.abs(diff);
  const units: [Intl.RelativeTimeFormatUnit, number][] = [
    ['year', 31536000],
    ['month', 2592000],
    ['week', 604800],
    ['day', 86400],
    ['hour', 3600],
    ['minute', 60],
  ];
  for (const [unit, secs] of units) {
    if (abs >= secs) return relFmt.value.format(Math.round(diff / secs), unit);
  }
  return relFmt.value.format(0, 'second');
}

// The names of the languages, each in its own language (for the language choice).
export const languageNames: Record<Lang, string> = {
  en: 'English',
  de: 'Deutsch',
  fr: 'Français',
  it: 'Italiano',
  es: 'Español',
};
