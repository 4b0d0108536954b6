// What a change of rich text does beyond its words. Both values are read as words, each with the
// formatting, link target and kind of block it stands in; the start and end of every block (a
// paragraph, heading, list, item, quote, table cell) and a line break part the words, so that two
// items never run together. The words both values share are compared for the rest: a link's
// target, bold, italic, code and the like, a heading's level, a paragraph that became a list item
// or an item that moved a level. A link whose target the old value does not hold at all is named
// where it came (and one gone where it went), since a reader of the words cannot see it.
//
// Works on any tree of nodes (a parsed document in the browser, plain objects in the tests).
import { align } from './worddiff';

export interface MiniNode {
  nodeType: number;
  nodeName: string;
  nodeValue: string | null;
  childNodes: ArrayLike<MiniNode>;
  getAttribute?(name: string): string | null;
}

export interface Token {
  // A run of characters without whitespace; "\n" where blocks part.
  word: string;
  // Whether whitespace stands before it.
  space: boolean;
  // Its formatting by name ("bold,italic"), its link's target (null outside a link) and its block
  // ("p", "h2", "ul1" for an item of a bulleted list at the first level, "ol2", "quote", "pre").
  marks: string;
  href: string | null;
  block: string;
  // Where it stands: its text node and the offset in it.
  node?: MiniNode;
  start?: number;
}

export const SEP = '\n';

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
const UNREAD = new Set(['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT', 'IFRAME', 'OBJECT']);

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

// The words of a tree in reading order.
export function tokensOf(root: MiniNode): Token[] {
  const out: Token[] = [];
  let gap = false;
  const part = () => {
    if (out.length && out[out.length - 1]!.word !== SEP) out.push({ word: SEP, space: false, marks: '', href: null, block: '' });
    gap = false;
  };
  const go = (n: MiniNode, w: Where) => {
    for (const c of Array.from(n.childNodes)) {
      if (c.nodeType === 3) {
        const text = c.nodeValue ?? '';
        const words = /\S+/g;
        let end = 0;
        for (let m = words.exec(text); m; m = words.exec(text)) {
          out.push({ word: m[0], space: gap || m.index > end, marks: w.marks.join(','), href: w.href, block: blockOf(w), node: c, start: m.index });
          end = m.index + m[0].length;
          gap = false;
        }
        if (end < text.length) gap = true;
        continue;
      }
      if (c.nodeType !== 1) continue;
      const tag = c.nodeName.toUpperCase();
      if (UNREAD.has(tag)) continue;
      const block = PARTS.has(tag);
      if (block) part();
      go(c, inside(w, tag, c));
      if (block) part();
    }
  };
  go(root, { marks: [], href: null, heading: 0, lists: [], quote: false, pre: false });
  if (out.length && out[out.length - 1]!.word === SEP) out.pop();
  return out;
}

// The words as text, blocks parted by " / ".
export function wordsText(tokens: Token[]): string {
  let s = '';
  let parted = false;
  for (const t of tokens) {
    if (t.word === SEP) s += ' /';
    else s += (s && (t.space || parted) ? ' ' : '') + t.word;
    parted = t.word === SEP;
  }
  return s;
}

export type Aspect = 'link' | 'format' | 'block';

// A change the words do not show: `text` (the words it concerns) went from `from` to `to` (a link
// target or "" for none; formatting names, "" for none; a block as in Token).
export interface Hidden {
  aspect: Aspect;
  text: string;
  from: string;
  to: string;
}

export interface RichDiff {
  // What the words alone do not show, links first, then formatting, then blocks; each in reading
  // order.
  hidden: Hidden[];
  // Whether both read as the same words in the same blocks.
  sameWords: boolean;
}

const aspects: Record<Aspect, (t: Token) => string> = {
  link: (t) => t.href ?? '',
  format: (t) => t.marks,
  block: (t) => t.block,
};

export function richDiff(a: Token[], b: Token[]): RichDiff {
  const steps = align(
    a.map((t) => t.word),
    b.map((t) => t.word),
  );
  const oldLinks = new Set(a.map((t) => t.href));
  const newLinks = new Set(b.map((t) => t.href));
  const hidden: Hidden[] = [];
  for (const aspect of ['link', 'format', 'block'] as Aspect[]) {
    const of = aspects[aspect];
    let cur: Hidden | null = null;
    for (const s of steps) {
      let change: [string, string, Token] | null = null;
      if (s.op === 'same') {
        const [x, y] = [a[s.a]!, b[s.b]!];
        if (x.word !== SEP && of(x) !== of(y)) change = [of(x), of(y), y];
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
      if (cur && cur.from === from && cur.to === to) cur.text += (t.space ? ' ' : '') + t.word;
      else hidden.push((cur = { aspect, text: t.word, from, to }));
    }
  }
  return { hidden, sameWords: a.length === b.length && steps.every((s) => s.op === 'same') };
}

// Characters that draw nothing (controls, format characters, fillers, variation selectors).
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Co}\u034f\u115f\u1160\u17b4\u17b5\u180b-\u180f\u2800\u3164\ufe00-\ufe0f\uffa0]/gu;

const looks = (v: string) => v.normalize('NFC').replace(INVISIBLE, '').replace(/\s+/g, ' ').trim();

// Whether two different texts look the same to a reader.
export const looksSame = (a: string, b: string) => a !== b && looks(a) === looks(b);

// A text with its invisible characters and its other blanks named ("⟨U+200B⟩") and its spaces
// drawn ("␣").
export function visibleChars(v: string): string {
  return v.replace(new RegExp(`${INVISIBLE.source}|\\s`, 'gu'), (c) =>
    c === ' ' ? '␣' : `⟨U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}⟩`,
  );
}
