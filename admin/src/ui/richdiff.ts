// What a change of rich text does beyond its words. Both values are read as words, each with the
// formatting, link target and kind of block it stands in; the start and end of every block (a
// paragraph, heading, list, item, quote, table cell) and a line break part the words, so that two
// items never run together. Words are compared by what they show (characters that draw nothing
// left out), so that "Plain" and "Plain" with a zero-width space in it are the same word whose
// characters changed. A picture, an embedded frame and other embedded objects are one token each,
// compared by kind, so that a picture whose address changed is the same picture with a new
// address. The tokens both values share are compared for the rest: a link's target, bold,
// italic, code and the like, a heading's level, a paragraph that became a list item or an item
// that moved a level, the characters of a word and the blank before it, an object's address and a
// picture's alternative text. A link whose target the old value does not hold at all is named
// where it came (and one gone where it went), since a reader of the words cannot see it; so are
// invisible or look-alike characters and objects that came or went.
//
// Works on any tree of nodes (a parsed document in the browser, plain objects in the tests).
import { align, type Step } from './worddiff';

export interface MiniNode {
  nodeType: number;
  nodeName: string;
  nodeValue: string | null;
  childNodes: ArrayLike<MiniNode>;
  getAttribute?(name: string): string | null;
}

// An embedded object: its kind ("img", "iframe", "video"…), its addresses as one text, and a
// picture's alternative text.
export interface Embedded {
  kind: string;
  address: string;
  alt: string;
}

export interface Token {
  // What it shows: a run of characters without whitespace, its invisible characters left out; "\n"
  // where blocks part; an object's kind after OBJ.
  word: string;
  // The run as stored ("" for a block's end and an object).
  raw: string;
  // What stands before it in its block, runs of ordinary whitespace as one space (none at the start
  // of a block); at a block's end, what stands after its last word.
  gap: string;
  // Whether whitespace stands before it.
  space: boolean;
  // Its formatting by name ("bold,italic"), its link's target (null outside a link) and its block
  // ("p", "h2", "ul1" for an item of a bulleted list at the first level, "ol2", "quote", "pre").
  marks: string;
  href: string | null;
  block: string;
  obj?: Embedded;
  // Where it stands: its text node and the offset in it (an object: its element).
  node?: MiniNode;
  start?: number;
}

export const SEP = '\n';
export const OBJ = '\u0001';

const FORMAT: Record<string, string> = {
  STRONG: 'bold',
  B: 'bold',
  EM: 'italic',
  I: 'italic',
  CODE: 'code',
  DEL: 'strike',
  S: 'strike',
  STRIKE: 'strike',
  U: 'underline',
  SUB: 'sub',
  SUP: 'sup',
};
const PARTS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'PRE', 'TABLE', 'TR', 'TD', 'TH', 'HR', 'BR']);
// Elements whose text nobody reads.
export const UNREAD = new Set(['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT', 'LINK', 'META', 'BASE']);
// Embedded objects with the attributes that hold what they show; the sources inside them count.
const EMBEDS: Record<string, string[]> = {
  IMG: ['src', 'srcset'],
  PICTURE: [],
  IFRAME: ['src', 'srcdoc'],
  EMBED: ['src'],
  OBJECT: ['data'],
  VIDEO: ['src', 'poster'],
  AUDIO: ['src'],
};
const INNER: Record<string, string[]> = { SOURCE: ['src', 'srcset'], IMG: ['src', 'srcset'], TRACK: ['src'] };
export const isEmbed = (tag: string) => tag in EMBEDS;

// An object's kind, addresses and alternative text (of a picture element: of its picture).
export function embedded(el: MiniNode): Embedded {
  const tag = el.nodeName.toUpperCase();
  const attr = (n: MiniNode, name: string) => n.getAttribute?.(name) ?? '';
  const addresses = EMBEDS[tag]!.map((a) => attr(el, a));
  let alt = tag === 'IMG' ? attr(el, 'alt') : '';
  const inner = (n: MiniNode) => {
    for (const c of Array.from(n.childNodes)) {
      if (c.nodeType !== 1) continue;
      const t = c.nodeName.toUpperCase();
      for (const a of INNER[t] ?? []) addresses.push(attr(c, a));
      if (t === 'IMG' && tag === 'PICTURE') alt = attr(c, 'alt');
      inner(c);
    }
  };
  inner(el);
  return { kind: tag.toLowerCase(), address: addresses.filter(Boolean).join(' '), alt };
}

interface Where {
  marks: string[];
  href: string | null;
  heading: number;
  lists: string[];
  quote: boolean;
  pre: boolean;
}

function blockOf(w: Where): string {
  if (w.heading) return 'h' + w.heading;
  if (w.lists.length) return w.lists[w.lists.length - 1]! + w.lists.length;
  if (w.quote) return 'quote';
  if (w.pre) return 'pre';
  return 'p';
}

function inside(w: Where, tag: string, el: MiniNode): Where {
  if (FORMAT[tag]) return { ...w, marks: w.marks.includes(FORMAT[tag]!) ? w.marks : [...w.marks, FORMAT[tag]!].sort() };
  if (tag === 'A') return { ...w, href: el.getAttribute?.('href') ?? '' };
  if (/^H[1-6]$/.test(tag)) return { ...w, heading: Number(tag[1]) };
  // An item counts its level by the lists around it; an item outside of a list is a bulleted one.
  if (tag === 'UL' || tag === 'OL') return { ...w, lists: [...w.lists, tag.toLowerCase()] };
  if (tag === 'LI' && !w.lists.length) return { ...w, lists: ['ul'] };
  if (tag === 'BLOCKQUOTE') return { ...w, quote: true };
  if (tag === 'PRE') return { ...w, pre: true };
  return w;
}

// Characters that draw nothing (controls, format characters, fillers, variation selectors).
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Co}\u034f\u115f\u1160\u17b4\u17b5\u180b-\u180f\u2800\u3164\ufe00-\ufe0f\uffa0]/gu;

// What a run of characters shows.
const shows = (v: string) => v.normalize('NFC').replace(INVISIBLE, '');

// Whether a text holds a character that draws nothing or a blank other than an ordinary one.
const ODD = new RegExp(`${INVISIBLE.source}|[^\\S \\t\\n\\r\\f]`, 'u');
const odd = (v: string) => ODD.test(v);

// The words of a tree in reading order.
export function tokensOf(root: MiniNode): Token[] {
  const out: Token[] = [];
  // What stands since the last token in the current block, as stored.
  let pending = '';
  const atStart = () => !out.length || out[out.length - 1]!.word === SEP;
  const gapOf = () => {
    const g = pending.replace(/[ \t\n\r\f]+/g, ' ');
    pending = '';
    return atStart() ? g.replace(/^ /, '') : g;
  };
  const push = (t: Omit<Token, 'gap' | 'space'>) => {
    const space = /\s/.test(pending);
    out.push({ ...t, gap: gapOf(), space });
  };
  const part = () => {
    const gap = gapOf().replace(/ $/, '');
    if (gap || !atStart()) out.push({ word: SEP, raw: '', gap, space: false, marks: '', href: null, block: '' });
  };
  const go = (n: MiniNode, w: Where) => {
    for (const c of Array.from(n.childNodes)) {
      if (c.nodeType === 3) {
        const text = c.nodeValue ?? '';
        const runs = /\s+|\S+/gu;
        for (let m = runs.exec(text); m; m = runs.exec(text)) {
          const word = /\s/.test(m[0][0]!) ? '' : shows(m[0]);
          if (!word) pending += m[0];
          else push({ word, raw: m[0], marks: w.marks.join(','), href: w.href, block: blockOf(w), node: c, start: m.index });
        }
        continue;
      }
      if (c.nodeType !== 1) continue;
      const tag = c.nodeName.toUpperCase();
      if (UNREAD.has(tag)) continue;
      if (isEmbed(tag)) {
        const obj = embedded(c);
        push({ word: OBJ + obj.kind, raw: '', marks: w.marks.join(','), href: w.href, block: blockOf(w), obj, node: c });
        continue;
      }
      const block = PARTS.has(tag);
      if (block) part();
      go(c, inside(w, tag, c));
      if (block) part();
    }
  };
  go(root, { marks: [], href: null, heading: 0, lists: [], quote: false, pre: false });
  part();
  if (out.length && out[out.length - 1]!.word === SEP && !out[out.length - 1]!.gap) out.pop();
  return out;
}

// How a token reads in a sentence: a word as it shows, an object by its alternative text or
// address.
const shown = (t: Token) => (t.obj ? t.obj.alt || t.obj.address : t.word);

// The words as text, blocks parted by " / ".
export function wordsText(tokens: Token[]): string {
  let s = '';
  let parted = false;
  for (const t of tokens) {
    if (t.word === SEP) s += ' /';
    else s += (s && (t.space || parted) ? ' ' : '') + shown(t);
    parted = t.word === SEP;
  }
  return s;
}

export type Aspect = 'link' | 'object' | 'alt' | 'chars' | 'format' | 'block';

// A change the words do not show: `text` (the words it concerns; an object's kind) went from
// `from` to `to` (a link target or "" for none; an object's address or "" for none; a picture's
// alternative text; the characters around a change with the invisible ones named; formatting
// names, "" for none; a block as in Token). `address` names the picture whose alternative text
// changed.
export interface Hidden {
  aspect: Aspect;
  text: string;
  from: string;
  to: string;
  address?: string;
}

export interface RichDiff {
  // The one alignment of both values' tokens that marks and names are taken from.
  steps: Step[];
  // What the words alone do not show, links first, then objects, characters, formatting and
  // blocks; each in reading order.
  hidden: Hidden[];
  // Whether both read as the same words in the same blocks.
  sameWords: boolean;
}

const aspects: Record<'link' | 'format' | 'block', (t: Token) => string> = {
  link: (t) => t.href ?? '',
  format: (t) => t.marks,
  block: (t) => t.block,
};

// The tokens of both values that one step stands for.
const sides = (a: Token[], b: Token[], s: Step): [Token | undefined, Token | undefined] => [
  s.op === 'add' ? undefined : a[s.a],
  s.op === 'del' ? undefined : b[s.b],
];

// A run of tokens as stored text, invisible characters and blanks named; the first token's gap is
// left out when it only gives the place.
function charsText(tokens: Token[], context: boolean): string {
  return tokens
    .map(
      (t, i) => (i || !context ? visibleChars(t.gap) : '') + (t.word === SEP ? (i < tokens.length - 1 ? ' / ' : '') : t.obj ? shown(t) : visibleChars(t.raw)),
    )
    .join('');
}

// Changes of invisible or look-alike characters: a run of steps whose characters changed, with
// the word on either side for its place.
function charChanges(a: Token[], b: Token[], steps: Step[]): Hidden[] {
  const changed = steps.map((s) => {
    const [x, y] = sides(a, b, s);
    if (x && y) return x.raw !== y.raw || x.gap !== y.gap;
    const t = (x ?? y)!;
    return odd(t.raw) || odd(t.gap);
  });
  const sep = (i: number) => {
    const [x, y] = sides(a, b, steps[i]!);
    return (x ?? y)!.word === SEP;
  };
  const out: Hidden[] = [];
  for (let s = 0; s < steps.length; s++) {
    if (!changed[s]) continue;
    let e = s;
    while (e + 1 < steps.length && changed[e + 1]) e++;
    // The nearest word before and after, across the ends of blocks.
    let f = s;
    while (f > 0 && sep(f - 1)) f--;
    const from = f > 0 ? f - 1 : s;
    let g = e;
    while (g + 1 < steps.length && sep(g + 1)) g++;
    const to = g + 1 < steps.length ? g + 1 : e;
    const run = steps.slice(from, to + 1).map((st) => sides(a, b, st));
    const olds = run.map(([x]) => x).filter((x): x is Token => !!x);
    const news = run.map(([, y]) => y).filter((y): y is Token => !!y);
    const [x, y] = from < s ? run[0]! : [undefined, undefined];
    out.push({
      aspect: 'chars',
      text: wordsText(news.length ? news : olds).replace(/^(\/ )+|( \/)+$/g, ''),
      from: charsText(olds, !!x),
      to: charsText(news, !!y),
    });
    s = e;
  }
  return out;
}

// Objects that came, went or changed their address, and pictures whose alternative text changed.
function objectChanges(a: Token[], b: Token[], steps: Step[]): Hidden[] {
  const out: Hidden[] = [];
  for (const s of steps) {
    const [x, y] = sides(a, b, s);
    const [p, q] = [x?.obj, y?.obj];
    if (!p && !q) continue;
    const kind = (p ?? q)!.kind;
    if ((p?.address ?? '') !== (q?.address ?? '') || !p || !q) out.push({ aspect: 'object', text: kind, from: p?.address ?? '', to: q?.address ?? '' });
    if (p && q && p.alt !== q.alt) out.push({ aspect: 'alt', text: kind, from: p.alt, to: q.alt, address: q.address });
  }
  return out;
}

export function richDiff(a: Token[], b: Token[]): RichDiff {
  const steps = align(
    a.map((t) => t.word),
    b.map((t) => t.word),
  );
  const oldLinks = new Set(a.map((t) => t.href));
  const newLinks = new Set(b.map((t) => t.href));
  const hidden: Hidden[] = [];
  const look = (aspect: 'link' | 'format' | 'block') => {
    const of = aspects[aspect];
    let cur: Hidden | null = null;
    for (const s of steps) {
      let change: [string, string, Token] | null = null;
      if (s.op === 'same') {
        const [x, y] = [a[s.a]!, b[s.b]!];
        if (x.word !== SEP && (aspect === 'link' || !x.obj) && of(x) !== of(y)) change = [of(x), of(y), y];
      } else if (aspect === 'link') {
        // Words that came or went name their link only when its target is new or gone.
        const t = s.op === 'add' ? b[s.b]! : a[s.a]!;
        if (t.href !== null && !(s.op === 'add' ? oldLinks : newLinks).has(t.href)) change = s.op === 'add' ? ['', t.href, t] : [t.href, '', t];
      }
      if (!change) {
        cur = null;
        continue;
      }
      const [from, to, t] = change;
      if (cur && cur.from === from && cur.to === to) cur.text += (t.space ? ' ' : '') + shown(t);
      else hidden.push((cur = { aspect, text: shown(t), from, to }));
    }
  };
  look('link');
  hidden.push(...objectChanges(a, b, steps), ...charChanges(a, b, steps));
  look('format');
  look('block');
  return { steps, hidden, sameWords: a.length === b.length && steps.every((s) => s.op === 'same') };
}

const looks = (v: string) => shows(v).replace(/\s+/g, ' ').trim();

// Whether two different texts look the same to a reader.
export const looksSame = (a: string, b: string) => a !== b && looks(a) === looks(b);

const named = (c: string) => `⟨U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}⟩`;

// A text with its invisible characters and its other blanks named ("⟨U+200B⟩") and its spaces
// drawn ("␣").
export function visibleChars(v: string): string {
  return v.replace(new RegExp(`${INVISIBLE.source}|\\s`, 'gu'), (c) => (c === ' ' ? '␣' : named(c)));
}

// Markup as text with the characters that draw nothing and the blanks other than ordinary spaces,
// tabs and line ends named.
export function markupChars(v: string): string {
  return v.replace(new RegExp(`${INVISIBLE.source}|[^\\S \\t\\n\\r]`, 'gu'), (c) => (c === '\t' || c === '\n' || c === '\r' ? c : named(c)));
}
