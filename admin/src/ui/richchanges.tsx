// A changed rich-text value as a reviewer needs it: both values formatted (links drawn as links but
// not followed, pictures and embedded frames shown by their addresses, never loaded) with the
// words that went and came marked, the changes the words do not show named in a sentence each (a
// link's target, a picture or frame and its address, invisible or look-alike characters with the
// words around them, formatting, heading levels, list structure), and the markup of both one click
// away, as text with its invisible characters named. The marks and the names come from one
// alignment of the tokens of the stored values, and what is drawn is copied from the same parse,
// so that both tell of the same words. A text whose visible characters stay while its value
// changes says so and shows both values with the invisible characters named.
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { t } from '../i18n';
import {
  embedded,
  isEmbed,
  markupChars,
  richDiff,
  SEP,
  tokensOf,
  UNREAD,
  visibleChars,
  wordsText,
  type Hidden,
  type MiniNode,
  type RichDiff,
  type Token,
} from './richdiff';
import { align, markedRuns, wordDiff } from './worddiff';

export const isRichType = (type: string) => type === 'richtext' || type === 'html';

// Parsing is inert: nothing runs and nothing loads.
const parse = (html: string) => new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html').body;

// The elements drawn as they are (older names of emphasis as their newer ones); any other element
// gives up its tag and keeps its content.
const DRAWN = new Set([
  'P',
  'H1',
  'H2',
  'H3',
  'H4',
  'H5',
  'H6',
  'UL',
  'OL',
  'LI',
  'BLOCKQUOTE',
  'PRE',
  'BR',
  'HR',
  'STRONG',
  'EM',
  'CODE',
  'DEL',
  'S',
  'U',
  'SUB',
  'SUP',
]);
const TABLES = new Set(['TABLE', 'CAPTION', 'THEAD', 'TBODY', 'TFOOT', 'TR', 'TD', 'TH']);
const RENAME: Record<string, string> = { B: 'strong', I: 'em', STRIKE: 'del', DIV: 'p' };

const clip = (s: string, max = 60) => (s.length > max ? s.slice(0, max - 1) + '…' : s);

const kindName = (kind: string) => t('package.changes.object.' + (kind === 'picture' ? 'img' : kind === 'object' ? 'embed' : kind));

// What stands for an embedded object: its kind, a picture's alternative text and its address.
function objectLabel(el: MiniNode): HTMLElement {
  const obj = embedded(el);
  const span = document.createElement('span');
  span.className = 'chg-object';
  const address = clip(obj.address, 100) || t('package.changes.noAddress');
  span.textContent = obj.alt
    ? t('package.changes.objectAlt', { kind: kindName(obj.kind), alt: obj.alt, address })
    : t('package.changes.objectShown', { kind: kindName(obj.kind), address });
  return span;
}

// A stored value as drawn: a detached element built from its inert parse, and each text node and
// object of the parse with the node that draws it.
interface Drawn {
  box: HTMLElement;
  tokens: Token[];
  at: Map<MiniNode, Node>;
}

function draw(html: string): Drawn {
  const root = parse(html);
  const at = new Map<MiniNode, Node>();
  const copy = (from: Node, into: Node) => {
    for (const c of Array.from(from.childNodes)) {
      if (c.nodeType === Node.TEXT_NODE) {
        const text = document.createTextNode(c.nodeValue ?? '');
        at.set(c, text);
        into.appendChild(text);
        continue;
      }
      if (c.nodeType !== Node.ELEMENT_NODE) continue;
      const tag = c.nodeName.toUpperCase();
      if (UNREAD.has(tag)) continue;
      if (isEmbed(tag)) {
        const label = objectLabel(c);
        at.set(c, label);
        into.appendChild(label);
        continue;
      }
      let el: HTMLElement | null = null;
      if (tag === 'A') (el = document.createElement('span')).className = 'chg-link';
      else if (DRAWN.has(tag) || TABLES.has(tag) || RENAME[tag]) el = document.createElement(RENAME[tag] ?? tag.toLowerCase());
      if (el) into.appendChild(el);
      copy(c, el ?? into);
    }
  };
  const box = document.createElement('div');
  copy(root, box);
  return { box, tokens: tokensOf(root), at };
}

// Wraps the tokens of `marked` in `tag` elements, the consecutive words of one text node in one,
// an object's stand-in whole.
function markTokens(d: Drawn, marked: Set<number>, tag: Mark) {
  const runs: { node: Node; start: number; end: number }[] = [];
  let cur: (typeof runs)[number] | null = null;
  d.tokens.forEach((tk, i) => {
    const node = tk.node && d.at.get(tk.node);
    if (!marked.has(i) || tk.word === SEP || !node) return void (cur = null);
    if (tk.obj) {
      const wrap = document.createElement(tag);
      node.parentNode?.replaceChild(wrap, node);
      wrap.appendChild(node);
      return void (cur = null);
    }
    const end = tk.start! + tk.raw.length;
    if (cur && cur.node === node) cur.end = end;
    else runs.push((cur = { node, start: tk.start!, end }));
  });
  // Back to front: splitting a text node keeps the offsets of the runs before in it.
  for (const r of runs.reverse()) {
    const range = document.createRange();
    range.setStart(r.node, r.start);
    range.setEnd(r.node, r.end);
    range.surroundContents(document.createElement(tag));
  }
}

type Mark = 'ins' | 'del' | 'mark';

// Two stored values drawn with the words only the old one has struck and those only the new one
// has marked as inserted (or, for two values side by side, both highlighted), from one alignment.
export function richPair(
  from: string,
  to: string,
  [went, came]: [Mark, Mark] = ['del', 'ins'],
): { oldBox: HTMLElement; newBox: HTMLElement; diff: RichDiff; old: Token[]; new: Token[] } {
  const [x, y] = [draw(from), draw(to)];
  const diff = richDiff(x.tokens, y.tokens);
  const onlyOld = new Set<number>();
  const onlyNew = new Set<number>();
  for (const s of diff.steps)
    if (s.op === 'del') onlyOld.add(s.a);
    else if (s.op === 'add') onlyNew.add(s.b);
  markTokens(x, onlyOld, went);
  markTokens(y, onlyNew, came);
  return { oldBox: x.box, newBox: y.box, diff, old: x.tokens, new: y.tokens };
}

export function Formatted({ box }: { box: HTMLElement }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.replaceChildren(...Array.from((box.cloneNode(true) as HTMLElement).childNodes));
  }, [box]);
  return <div class="chg-rich-body" ref={ref} />;
}

// A stored rich-text value, formatted.
export function RichValue({ html }: { html: string }) {
  const box = useMemo(() => draw(html).box, [html]);
  return <Formatted box={box} />;
}

// A stored rich-text value formatted with the words it has and `from` lacks marked.
export function RichMarked({ from, to }: { from: string; to: string }) {
  const box = useMemo(() => richPair(from, to).newBox, [from, to]);
  return <Formatted box={box} />;
}

function formatName(marks: string): string {
  if (!marks) return t('package.changes.format.none');
  return marks
    .split(',')
    .map((m) => t('package.changes.format.' + m))
    .join(', ');
}

function blockName(block: string): string {
  const m = /^(ul|ol)(\d+)$/.exec(block);
  if (m) return t(`package.changes.block.${m[1]}${m[2] === '1' ? '' : 'Level'}`, { level: Number(m[2]) });
  if (/^h\d$/.test(block)) return t('package.changes.block.heading', { level: Number(block[1]) });
  return t('package.changes.block.' + (block === 'quote' || block === 'pre' ? block : 'p'));
}

export function hiddenText(h: Hidden): string {
  const text = clip(h.text);
  switch (h.aspect) {
    case 'link':
      if (!h.from) return t('package.changes.linkAdded', { text, to: h.to });
      if (!h.to) return t('package.changes.linkRemoved', { text, from: h.from });
      return t('package.changes.link', { text, from: h.from, to: h.to });
    case 'object': {
      const kind = kindName(h.text);
      const [from, to] = [h.from || t('package.changes.noAddress'), h.to || t('package.changes.noAddress')];
      return t('package.changes.' + (!h.from ? 'objectAdded' : !h.to ? 'objectRemoved' : 'objectChanged'), { kind, from, to });
    }
    case 'alt':
      return t('package.changes.' + (!h.from ? 'altAdded' : !h.to ? 'altRemoved' : 'altChanged'), {
        kind: kindName(h.text),
        address: clip(h.address || t('package.changes.noAddress'), 100),
        from: h.from,
        to: h.to,
      });
    case 'chars': {
      const [from, to] = [h.from || t('package.changes.empty'), h.to || t('package.changes.empty')];
      return text ? t('package.changes.chars', { text, from, to }) : t('package.changes.charsAlone', { from, to });
    }
  }
  const name = h.aspect === 'format' ? formatName : blockName;
  return t('package.changes.restyled', { text, from: name(h.from), to: name(h.to) });
}

// The hidden changes shown at most; the rest are counted.
const MAX_HIDDEN = 30;

// What a change of rich text does beyond its words, a sentence each.
export function HiddenList({ hidden }: { hidden: Hidden[] }) {
  if (!hidden.length) return null;
  return (
    <div class="chg-hidden">
      <p>{t('package.changes.hiddenTitle')}</p>
      <ul>
        {hidden.slice(0, MAX_HIDDEN).map((h, i) => (
          <li key={i} data-aspect={h.aspect}>
            {hiddenText(h)}
          </li>
        ))}
      </ul>
      {hidden.length > MAX_HIDDEN && <p class="muted">{t('package.changes.hiddenMore', { count: hidden.length - MAX_HIDDEN })}</p>}
    </div>
  );
}

export function RichOldNew({ from, to }: { from: string; to: string }) {
  const view = useMemo(() => richPair(from, to), [from, to]);
  const { hidden, sameWords } = view.diff;
  return (
    <div class="chg-rich">
      <div class="chg-side chg-old">
        <span class="chg-side-label">{t('package.changes.before')}</span>
        {from.trim() ? <Formatted box={view.oldBox} /> : <em class="muted">{t('package.changes.empty')}</em>}
      </div>
      <div class="chg-side chg-new">
        <span class="chg-side-label">{t('package.changes.after')}</span>
        {to.trim() ? <Formatted box={view.newBox} /> : <em class="muted">{t('package.changes.empty')}</em>}
      </div>
      <HiddenList hidden={hidden} />
      {sameWords && !hidden.length && <p class="chg-hidden">{t('package.changes.markupOnly')}</p>}
      <details class="chg-markup">
        <summary>{t('package.changes.showMarkup')}</summary>
        <p class="chg-side-label">{t('package.changes.before')}</p>
        <pre>
          <code>{markupChars(from)}</code>
        </pre>
        <p class="chg-side-label">{t('package.changes.after')}</p>
        <pre>
          <code>{markupChars(to)}</code>
        </pre>
      </details>
    </div>
  );
}

// A text whose visible characters stayed while its value changed.
export function SameLooking({ from, to }: { from: string; to: string }) {
  return (
    <div class="chg-rich">
      <p class="chg-hidden">{t('package.changes.sameLooking')}</p>
      <div class="chg-side chg-old">
        <span class="chg-side-label">{t('package.changes.before')}</span>
        <code class="chg-raw">{visibleChars(from)}</code>
      </div>
      <div class="chg-side chg-new">
        <span class="chg-side-label">{t('package.changes.after')}</span>
        <code class="chg-raw">{visibleChars(to)}</code>
      </div>
    </div>
  );
}

// The runs of tokens only one side of a diff has, each as its words (an object by its alternative
// text or address).
function onlyIn(d: RichDiff, a: Token[], b: Token[]): { old: string[]; new: string[] } {
  const out = { old: [] as string[], new: [] as string[] };
  let cur: Token[] = [];
  let side: 'old' | 'new' = 'old';
  const flush = () => {
    const words = cur.map((tk, i) => (i && tk.space ? ' ' : '') + (tk.obj ? tk.obj.alt || tk.obj.address : tk.word)).join('');
    if (words) out[side].push(clip(words));
    cur = [];
  };
  for (const s of d.steps) {
    const [op, tk] = s.op === 'add' ? (['new', b[s.b]!] as const) : s.op === 'del' ? (['old', a[s.a]!] as const) : [null, null];
    if (op !== side || !tk || tk.word === SEP) flush();
    if (op && tk && tk.word !== SEP) {
      side = op;
      cur.push(tk);
    }
  }
  flush();
  return out;
}

// What each of two values has that the other lacks: the runs of words only it has and, where
// the words are the same, the changes they do not show (as sentences, from the first to the
// second). `rich` reads both as rich text, else as plain texts.
export interface Apart {
  onlyA: string[];
  onlyB: string[];
  hidden: string[];
}

export function apart(a: string, b: string, rich: boolean): Apart {
  if (rich) {
    const p = richPair(a, b);
    const runs = onlyIn(p.diff, p.old, p.new);
    return { onlyA: runs.old, onlyB: runs.new, hidden: p.diff.hidden.map(hiddenText) };
  }
  const parts = wordDiff(a, b);
  const [onlyA, onlyB] = [markedRuns(parts.old).map((r) => clip(r)), markedRuns(parts.new).map((r) => clip(r))];
  const hidden = a !== b && !onlyA.length && !onlyB.length ? [t('package.changes.charsAlone', { from: visibleChars(a), to: visibleChars(b) })] : [];
  return { onlyA, onlyB, hidden };
}

const MAX_RUNS = 4;

// What keeping one value drops of the other, `side` naming the other: the words only it has, or
// else what its words do not show.
export function DropNote({ runs, hidden, side, id }: { runs: string[]; hidden: string[]; side: string; id?: string }) {
  const words = runs.slice(0, MAX_RUNS).map((r) => t('package.changes.dropWords', { words: r }));
  if (runs.length > MAX_RUNS) words.push(t('package.changes.dropsMore', { count: runs.length - MAX_RUNS }));
  let text: string;
  if (words.length) text = t('package.changes.drops', { side, words: words.join('; ') });
  else if (hidden.length) text = t('package.changes.dropsHidden', { side, changes: hidden.slice(0, MAX_RUNS).join('; ') });
  else text = t('package.changes.dropsNothing', { side });
  return (
    <span class="chg-drops" id={id}>
      {text}
    </span>
  );
}

// The blocks of a rich-text value, each as its words.
function blocksOf(html: string): string[] {
  const out: string[] = [];
  let cur: Token[] = [];
  for (const tk of [...tokensOf(parse(html)), null]) {
    if (tk && tk.word !== SEP) cur.push(tk);
    else if (cur.length) out.push(wordsText((cur = cur.splice(0))));
  }
  return out;
}

// Where a value changed its base: the base's blocks it changed or removed ("b3") and the places
// between them where it added some ("g3": before the base's block 3).
function touched(base: string[], side: string[]): Set<string> {
  const out = new Set<string>();
  let at = 0;
  for (const s of align(base, side)) {
    if (s.op === 'same') at = s.a + 1;
    else if (s.op === 'del') out.add('b' + (at = s.a));
    else out.add('g' + at);
  }
  return out;
}

// Whether two rich-text values changed different blocks of their common base (both changed it).
export function changedApart(base: string, a: string, b: string): boolean {
  const blocks = blocksOf(base);
  const [x, y] = [touched(blocks, blocksOf(a)), touched(blocks, blocksOf(b))];
  return x.size > 0 && y.size > 0 && [...x].every((k) => !y.has(k));
}
