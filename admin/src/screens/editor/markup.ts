// The markup of a rich-text ("richtext", "html") field as the formatted editor writes it: the
// elements the visual editor lets a person format in place (its RICH set) with their text, links
// by the visual editor's link rule, "b" and "i" written as "strong" and "em", a "div" (a browser's
// paragraph) as "p"; any other element gives up its tag and keeps its cleaned content, and
// script-like elements go with everything in them. Parsing is inert (DOMParser runs no script and
// loads nothing). An edited field keeps its text in blocks: text typed or pasted outside of one
// becomes a paragraph, in the box as in what is stored, and line breaks between blocks stay as the
// space between them. A paragraph or heading holds only text and inline elements: a list or
// another block inside one stands beside it instead (a browser or a site reading
// `<p><ul>…</ul></p>` would make two empty paragraphs of it), and a paragraph or heading without
// any content is left out. Those rules are for what the field itself makes: the blocks a person
// did not edit are written back as they were stored (fillBox), and a stored value the rules would
// change opens as source (keeps).
import { linkAction } from '../../../visual/src/links.js';
import { RICH } from '../../../visual/src/serialise.js';

const DROP = new Set([
  'SCRIPT',
  'STYLE',
  'IFRAME',
  'OBJECT',
  'EMBED',
  'TEMPLATE',
  'SVG',
  'MATH',
  'NOSCRIPT',
  'LINK',
  'META',
  'BASE',
  'FORM',
  'TEXTAREA',
  'SELECT',
  'BUTTON',
  'IMG',
  'VIDEO',
  'AUDIO',
]);
const RENAME: Record<string, string> = { B: 'strong', I: 'em', DIV: 'p', STRIKE: 'del' };

// Emphasis under its older names: shown as stored, written anew as "strong", "em" and "del".
const OLDER = new Set(['B', 'I', 'STRIKE']);

// The cleaned copy of one node, appended to `into`; `shown` keeps the older names of emphasis (a
// stored value as the field shows it).
function copyNode(child: Node, into: Node, doc: Document, shown = false) {
  if (child.nodeType === Node.TEXT_NODE) {
    into.appendChild(doc.createTextNode(child.nodeValue ?? ''));
    return;
  }
  if (child.nodeType !== Node.ELEMENT_NODE) return;
  const el = child as Element;
  const tag = el.nodeName.toUpperCase();
  if (DROP.has(tag)) return;
  const name = shown && OLDER.has(tag) ? tag.toLowerCase() : (RENAME[tag] ?? (RICH.has(tag) ? tag.toLowerCase() : null));
  // Any other element (a browser's span or font among them) gives up its tag.
  if (!name) return copy(el, into, doc, shown);
  const out = doc.createElement(name);
  const href = name === 'a' ? el.getAttribute('href') : null;
  if (href !== null) {
    const act = linkAction(href);
    if (act.kind === 'apply' && act.href) out.setAttribute('href', act.href);
  }
  // A link without an address it may keep is its text.
  if (name === 'a' && !out.hasAttribute('href')) return copy(el, into, doc, shown);
  copy(el, out, doc, shown);
  // A paragraph or heading with nothing at all in it shows nothing (a browser's empty one holds a
  // line break).
  if (!out.firstChild && HOSTS.has(name.toUpperCase())) return;
  into.appendChild(out);
}

function copy(from: Node, into: Node, doc: Document, shown = false) {
  for (const child of Array.from(from.childNodes)) copyNode(child, into, doc, shown);
}

const parse = (html: string) => new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html').body;

// The cleaned content of a piece of markup as the field shows it, made for `doc`; `made` is told
// each top-level node of the markup that became one element, with that element as it was made.
function build(html: string, doc: Document, made?: (from: Element, shown: Element, as: string) => void): DocumentFragment {
  const box = doc.createElement('div');
  for (const n of Array.from(parse(html).childNodes)) {
    const count = box.childNodes.length;
    copyNode(n, box, doc, true);
    const last = box.lastChild;
    if (made && n.nodeType === Node.ELEMENT_NODE && box.childNodes.length === count + 1 && last?.nodeType === Node.ELEMENT_NODE)
      made(n as Element, last as Element, (last as Element).outerHTML);
  }
  liftBlocks(box);
  const frag = doc.createDocumentFragment();
  frag.append(...Array.from(box.childNodes));
  return frag;
}

// The cleaned content of a piece of markup as the field shows it, made for `doc`.
export function cleanMarkup(html: string, doc: Document = document): DocumentFragment {
  return build(html, doc);
}

// What the top-level blocks of a filled field were stored as, with their markup in the field at
// that moment: a block still shown that way is written back as it was stored.
const asStored = new WeakMap<Element, { from: Element; shown: string }>();

// Fills an element with the cleaned content of a stored value. An edit of one block then changes
// only that block in what markupOf writes: the others keep their stored markup.
export function fillBox(el: Element, html: string): void {
  const made: [Element, Element, string][] = [];
  el.replaceChildren(build(html, el.ownerDocument, (from, shown, as) => made.push([shown, from, as])));
  for (const [shown, from, as] of made) asStored.set(shown, { from, shown: as });
}

// The elements that stand as blocks at the top of a field; anything else there (text, a link, bold
// words, a line break) belongs in a paragraph.
const BLOCKS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'PRE', 'TABLE', 'HR']);
// The blocks that hold only text and inline elements.
const HOSTS = new Set(['P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);
const lower = (set: Set<string>) => Array.from(set, (n) => n.toLowerCase()).join(',');
// A block inside a paragraph or heading of the element (not of anything around it).
const NESTED = `:scope :is(${lower(HOSTS)}) :is(${lower(BLOCKS)})`;

const loose = (n: Node) => !(n.nodeType === Node.ELEMENT_NODE && BLOCKS.has(n.nodeName.toUpperCase()));
const blank = (n: Node) => n.nodeType === Node.TEXT_NODE && !/\S/.test(n.nodeValue ?? '');

const isBreak = (n: Node) => n.nodeName.toUpperCase() === 'BR';
const space = (n: Node) => isBreak(n) || blank(n);

// The part of a run of loose top-level nodes beside a block that becomes a paragraph. Line breaks
// before its first text or inline element, and those after the one that ends its last, are the
// space between blocks as other editing programs write it (`<p>a</p><br><p>b</p>`): drawn as the empty
// lines they are, they stay where they stand. The break that ends the line goes with it (at the
// end of a paragraph it draws nothing); `ending` is told it. A run of breaks alone gives nothing.
function lineOf(run: ChildNode[], ending: (br: ChildNode) => void): ChildNode[] {
  let from = 0;
  while (from < run.length && space(run[from]!)) from++;
  if (from === run.length) return [];
  let to = run.length;
  while (space(run[to - 1]!)) to--;
  let end = to;
  while (end < run.length && blank(run[end]!)) end++;
  if (end < run.length) (ending(run[end]!), (to = end + 1));
  return run.slice(from, to);
}

// Puts an edited element's top-level content into blocks in place: a run of text and inline
// elements becomes a paragraph, a browser's "div" paragraph a "p" (whitespace and line breaks
// between blocks stay, lineOf), and a block inside a paragraph or heading is lifted out of it
// (liftBlocks). The selection stays on the same characters. Answers whether anything changed.
export function settleBlocks(el: Element): boolean {
  // Cheap when there is nothing to lift: one query.
  const lifted = el.querySelector(NESTED) !== null && keepCaret(el, () => liftBlocks(el));
  const kids = Array.from(el.childNodes);
  const runs: ChildNode[][] = [];
  const divs: Element[] = [];
  const endings: ChildNode[] = [];
  for (let i = 0; i < kids.length; i++) {
    const n = kids[i]!;
    if (n.nodeName.toUpperCase() === 'DIV') divs.push(n as Element);
    if (!loose(n)) continue;
    const run = [n];
    while (i + 1 < kids.length && loose(kids[i + 1]!)) run.push(kids[++i]!);
    // (Without any block beside it, all of the run is one line.)
    const line = run.length < kids.length ? lineOf(run, (br) => endings.push(br)) : run;
    if (!line.every(blank)) runs.push(line);
  }
  if (!runs.length && !divs.length) return lifted;

  // Where the selection's ends are, by node: moving a node keeps a point inside it, but a point
  // between the element's own children or inside a replaced division needs placing again.
  const doc = el.ownerDocument;
  const sel = doc.getSelection();
  const ends =
    sel && sel.rangeCount && el.contains(sel.anchorNode) && el.contains(sel.focusNode)
      ? [[sel.anchorNode!, sel.anchorOffset] as const, [sel.focusNode!, sel.focusOffset] as const]
      : null;
  const marks = ends?.map(([node, offset]) => (node === el ? { before: kids[offset - 1] ?? null, after: kids[offset] ?? null } : null));

  const moved = new Map<Node, Element>();
  for (const run of runs) {
    const p = doc.createElement('p');
    el.insertBefore(p, run[0]!);
    for (const n of run) (p.appendChild(n), moved.set(n, p));
  }
  const renamed = new Map<Node, Element>();
  for (const d of divs) {
    const p = doc.createElement('p');
    d.replaceWith(p);
    p.append(...Array.from(d.childNodes));
    renamed.set(d, p);
  }

  if (ends && sel) {
    const place = (i: number): [Node, number] => {
      const [node, offset] = ends[i]!;
      const m = marks![i];
      if (renamed.has(node)) return [renamed.get(node)!, offset];
      if (!m) return [node, offset];
      const at = (n: Node) => Array.prototype.indexOf.call(n.parentNode!.childNodes, n) as number;
      if (m.before && moved.has(m.before)) return [moved.get(m.before)!, at(m.before) + 1];
      if (m.after && moved.has(m.after)) return [moved.get(m.after)!, at(m.after)];
      const next = m.after && (renamed.get(m.after) ?? m.after);
      return next ? [el, at(next)] : [el, el.childNodes.length];
    };
    const [a, ao] = place(0);
    const [f, fo] = place(1);
    sel.setBaseAndExtent(a, ao, f, fo);
  }
  // (The selection follows a node's removal by itself.)
  for (const br of endings) br.remove();
  return true;
}

// The content of an edited element as the field stores it, in a new element of `doc`: a block
// shown as fillBox made it keeps its stored markup, everything else is cleaned.
function storedForm(el: Element, doc: Document): Element {
  const box = doc.createElement('div');
  for (const n of Array.from(el.childNodes)) {
    const kept = n.nodeType === Node.ELEMENT_NODE ? asStored.get(n as Element) : undefined;
    if (kept && kept.shown === (n as Element).outerHTML) {
      box.appendChild(doc.importNode(kept.from, true));
      continue;
    }
    const part = doc.createElement('div');
    copyNode(n, part, doc);
    liftBlocks(part);
    box.append(...Array.from(part.childNodes));
  }
  return box;
}

// The markup of an edited element's content, cleaned: what the field stores.
export function markupOf(el: Element): string {
  const html = storedForm(el, document.implementation.createHTMLDocument('')).innerHTML;
  // A browser leaves a lone line break in an emptied field.
  return html === '<br>' || html === '<p><br></p>' ? '' : html;
}

// A field's content in the form two values are compared in: "b", "i" and "strike" named as the
// field writes them (they look the same), paragraphs and headings with nothing in them and
// whitespace between blocks left out (they show nothing), and content of text and inline elements
// only in one paragraph (the one line it is).
function comparable(root: Element): string {
  const doc = root.ownerDocument;
  for (const e of Array.from(root.querySelectorAll('b, i, strike'))) {
    const named = doc.createElement(RENAME[e.nodeName.toUpperCase()]!);
    for (const a of Array.from(e.attributes)) named.setAttribute(a.name, a.value);
    named.append(...Array.from(e.childNodes));
    e.replaceWith(named);
  }
  // Innermost first, so that a heading holding only an empty paragraph goes too.
  for (const h of Array.from(root.querySelectorAll(lower(HOSTS))).reverse()) if (!h.firstChild) h.remove();
  const edge = (n: ChildNode | null) => !n || !loose(n);
  for (const n of Array.from(root.childNodes)) if (blank(n) && edge(beside(n, 'previousSibling')) && edge(beside(n, 'nextSibling'))) n.remove();
  if (root.firstChild && Array.from(root.childNodes).every(loose)) {
    const p = doc.createElement('p');
    p.append(...Array.from(root.childNodes));
    root.append(p);
  }
  return root.innerHTML;
}

// Whether the formatted view keeps a stored value: the value is what the field would store for it
// once it has settled its blocks (settleBlocks), the differences of `comparable` aside. Anything
// else (a block inside a paragraph, heading, link or emphasis; text beside blocks; an element,
// attribute or link address the view drops or changes) would change where nobody edited, so such
// a value is edited as source.
export function keeps(html: string): boolean {
  const doc = document.implementation.createHTMLDocument('');
  const box = doc.createElement('div');
  box.append(cleanMarkup(html, doc));
  settleBlocks(box);
  return comparable(storedForm(box, doc)) === comparable(doc.importNode(parse(html), true));
}

// Lifts every block inside a paragraph or heading of `root` out of it: the paragraph is split
// around the block (the inline elements the block stood in are split with it), and a part left
// without text goes. Answers whether anything changed.
export function liftBlocks(root: Element): boolean {
  let changed = false;
  for (let block = root.querySelector(NESTED); block; block = root.querySelector(NESTED)) {
    const host = block.parentElement!.closest(lower(HOSTS))!;
    // What follows the block, in copies of the elements it stood in, up to a copy of the host.
    let tail: Node = block;
    for (let node: Node = block; node !== host; node = node.parentNode!) {
      const copy = node.parentNode!.cloneNode(false);
      if (tail !== block) copy.appendChild(tail);
      while (node.nextSibling) copy.appendChild(node.nextSibling);
      tail = copy;
    }
    host.after(block, tail);
    for (const part of [host, tail as Element]) if (!/\S/.test(part.textContent ?? '')) part.remove();
    changed = true;
  }
  return changed;
}

// The elements that begin a line of text.
const LINES = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'LI', 'BLOCKQUOTE', 'PRE', 'TR']);

// An element's text as a caret walks it: each line begins with one separator ("\n"), a line break
// counts one ("\r"), text its characters. A caret position is a count of these.
function walk(root: Node, visit: (node: Node, size: number) => boolean): void {
  const go = (n: Node): boolean => {
    for (let c = n.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === Node.TEXT_NODE) {
        if (visit(c, (c as Text).length)) return true;
      } else if (c.nodeType === Node.ELEMENT_NODE) {
        const tag = c.nodeName.toUpperCase();
        if (tag === 'BR' ? visit(c, 1) : (LINES.has(tag) && visit(c, -1)) || go(c)) return true;
      }
    }
    return false;
  };
  go(root);
}

function flat(root: Node): string {
  let s = '';
  walk(root, (n, size) => ((s += size === -1 ? '\n' : n.nodeName === 'BR' ? '\r' : (n as Text).data), false));
  return s;
}

// The caret position of a point inside `root`.
function offsetOf(root: Element, node: Node, offset: number): number {
  const r = root.ownerDocument.createRange();
  r.setStart(root, 0);
  r.setEnd(node, offset);
  return flat(r.cloneContents()).length;
}

// The point of a caret position inside `root` (its end when the position lies beyond).
function pointAt(root: Element, at: number): [Node, number] {
  let pos = 0;
  let point: [Node, number] | null = null;
  let last: [Node, number] = [root, 0];
  const index = (n: Node) => Array.prototype.indexOf.call(n.parentNode!.childNodes, n) as number;
  walk(root, (n, size) => {
    if (size === -1) {
      // A line begins: a position before its separator is the end of the line before.
      if (pos >= at && pos > 0) return !!(point = last);
      pos += 1;
      last = [n, 0];
    } else if (n.nodeType === Node.TEXT_NODE) {
      if (at <= pos + size) return !!(point = [n, Math.max(0, at - pos)]);
      pos += size;
      last = [n, size];
    } else {
      if (at <= pos) return !!(point = [n.parentNode!, index(n)]);
      pos += 1;
      // A line break that ends its line draws nothing: the line ends before it.
      last = [n.parentNode!, index(n) + (n.nextSibling ? 1 : 0)];
    }
    return false;
  });
  return point ?? last;
}

// Where a caret position of `before` stands in `after`: on the same characters when it lies
// outside what changed, else at the end of what changed (what undo or redo restored).
function carry(before: string, after: string, at: number): number {
  const most = Math.min(before.length, after.length);
  let head = 0;
  while (head < most && before[head] === after[head]) head++;
  let tail = 0;
  while (tail < most - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
  if (at < head) return at;
  if (at > before.length - tail) return after.length - (before.length - at);
  return after.length - tail;
}

// Runs `change` on `root` and keeps the selection (when it is inside `root`) on the same
// characters across it, however the nodes were replaced. Answers what `change` answered.
export function keepCaret<T>(root: Element, change: () => T): T {
  const sel = root.ownerDocument.getSelection();
  const inside = sel && sel.rangeCount > 0 && root.contains(sel.anchorNode) && root.contains(sel.focusNode);
  if (!inside) return change();
  const before = flat(root);
  const anchor = offsetOf(root, sel.anchorNode!, sel.anchorOffset);
  const focus = offsetOf(root, sel.focusNode!, sel.focusOffset);
  const out = change();
  const after = flat(root);
  const [a, ao] = pointAt(root, carry(before, after, anchor));
  const [f, fo] = pointAt(root, carry(before, after, focus));
  sel.setBaseAndExtent(a, ao, f, fo);
  return out;
}

export type BlockFormat = 'ul' | 'ol' | 'p' | 'h2' | 'h3';

// The lines of an edited element: its top-level blocks, a list by its items.
function linesOf(el: Element): Element[] {
  const out: Element[] = [];
  for (const c of Array.from(el.children)) {
    const tag = c.nodeName.toUpperCase();
    if (tag === 'UL' || tag === 'OL') out.push(...Array.from(c.children).filter((i) => i.nodeName.toUpperCase() === 'LI'));
    else if (HOSTS.has(tag) || tag === 'DIV') out.push(c);
  }
  return out;
}

// The sibling of `n` on one side, blank text between them passed over.
function beside(n: Node, side: 'previousSibling' | 'nextSibling'): ChildNode | null {
  let s = n[side];
  while (s && blank(s)) s = s[side];
  return s;
}

// Makes `line` a top-level block `tag` with its content; an item leaves its list, which is split
// around it.
function retag(el: Element, line: Element, tag: string): Element {
  const doc = el.ownerDocument;
  const block = doc.createElement(tag);
  block.append(...Array.from(line.childNodes));
  if (line.parentElement === el) {
    line.replaceWith(block);
    return block;
  }
  const list = line.parentElement!;
  const rest = list.cloneNode(false) as Element;
  while (line.nextSibling) rest.appendChild(line.nextSibling);
  line.remove();
  list.after(block, rest);
  for (const l of [list, rest]) if (!l.querySelector('li')) l.remove();
  return block;
}

// The toolbar's block formats, applied to the lines the selection touches: a paragraph or heading
// takes each line (an item out of its list); a list takes them as its items, joined with the
// lists of its kind just before and after, and a list of that kind already is taken apart into
// paragraphs. Blocks are never put inside a paragraph or heading (as a browser's own commands do).
// The selection stays on the same characters. Answers whether anything changed.
export function formatBlocks(el: Element, tag: BlockFormat): boolean {
  const sel = el.ownerDocument.getSelection();
  if (!sel || !sel.rangeCount || !el.contains(sel.getRangeAt(0).commonAncestorContainer)) return false;
  return keepCaret(el, () => {
    settleBlocks(el);
    // An empty field gets a line to format, the caret in it.
    if (!linesOf(el).length && !/\S/.test(el.textContent ?? '')) {
      const p = el.ownerDocument.createElement('p');
      p.appendChild(el.ownerDocument.createElement('br'));
      el.replaceChildren(p);
      sel.collapse(p, 0);
    }
    // So does the empty line of a line break between blocks that the caret stands on.
    const on = sel.isCollapsed && sel.anchorNode === el ? el.childNodes[sel.anchorOffset] : null;
    if (on && isBreak(on)) {
      const p = el.ownerDocument.createElement('p');
      on.replaceWith(p);
      p.appendChild(on);
      sel.collapse(p, 0);
    }
    const range = sel.getRangeAt(0);
    const touched = linesOf(el).filter((l) => range.intersectsNode(l));
    // A selection that ends where a line begins (a whole paragraph picked) leaves that line out.
    const last = touched[touched.length - 1];
    if (last && touched.length > 1 && !range.collapsed) {
      const head = el.ownerDocument.createRange();
      head.setStart(last, 0);
      head.setEnd(range.endContainer, range.endOffset);
      if (flat(head.cloneContents()) === '') touched.pop();
    }
    if (!touched.length) return false;
    const list = tag === 'ul' || tag === 'ol';
    const unlist = list && touched.every((l) => l.parentElement!.nodeName.toLowerCase() === tag);
    const blocks = touched.map((l) => retag(el, l, list ? 'p' : tag));
    if (list && !unlist) {
      const doc = el.ownerDocument;
      let into: Element | null = null;
      for (const b of blocks) {
        // Consecutive lines become one list (whitespace between them aside).
        const prev = beside(b, 'previousSibling');
        if (!into || prev !== into) {
          into = prev && prev.nodeName.toLowerCase() === tag ? (prev as Element) : doc.createElement(tag);
          if (into !== prev) b.before(into);
        }
        const li = doc.createElement('li');
        li.append(...Array.from(b.childNodes));
        into.appendChild(li);
        b.remove();
      }
      // The list just after the last one joins it.
      const next = beside(into!, 'nextSibling');
      if (next && next.nodeName.toLowerCase() === tag) (into!.append(...Array.from(next.childNodes)), next.remove());
    }
    liftBlocks(el);
    return true;
  });
}

// Whether pasted markup carried formatting that a plain-text paste leaves behind: links, lists,
// headings, emphasis and the like (paragraphs and line breaks come through as lines).
export function pastedFormatting(html: string): boolean {
  if (!html) return false;
  return Array.from(cleanMarkup(html).querySelectorAll('*')).some((e) => !['P', 'BR'].includes(e.nodeName.toUpperCase()));
}
