// The markup of a rich-text ("richtext", "html") field as the formatted editor writes it: the
// elements the visual editor lets a person format in place (its RICH set) with their text, links
// by the visual editor's link rule, "b" and "i" written as "strong" and "em", a "div" (a browser's
// paragraph) as "p"; any other element gives up its tag and keeps its cleaned content, and
// script-like elements go with everything in them. Parsing is inert (DOMParser runs no script and
// loads nothing). An edited field keeps its text in blocks: text typed or pasted outside of one
// becomes a paragraph, in the box as in what is stored.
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

export interface Cleaned {
  // The cleaned content, in the document it was made for.
  frag: DocumentFragment;
  // Whether anything besides whitespace between blocks, a renamed tag or an empty link went: the
  // formatted editor could not keep the value as it stands.
  lost: boolean;
}

function copy(from: Node, into: Node, doc: Document, state: { lost: boolean }) {
  for (const child of Array.from(from.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      into.appendChild(doc.createTextNode(child.nodeValue ?? ''));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) {
      state.lost = true;
      continue;
    }
    const el = child as Element;
    const tag = el.nodeName.toUpperCase();
    if (DROP.has(tag)) {
      state.lost = true;
      continue;
    }
    const name = RENAME[tag] ?? (RICH.has(tag) ? tag.toLowerCase() : null);
    if (!name) {
      // A span or font of a browser's formatting keeps its text; anything else is a loss.
      if (tag !== 'SPAN' && tag !== 'FONT') state.lost = true;
      copy(el, into, doc, state);
      continue;
    }
    const out = doc.createElement(name);
    for (const a of Array.from(el.attributes)) {
      if (name === 'a' && a.name === 'href') {
        const act = linkAction(a.value);
        if (act.kind === 'apply' && act.href) out.setAttribute('href', act.href);
        else state.lost = true;
      } else if (a.name !== 'style' && a.name !== 'dir') state.lost = true;
    }
    // A link without an address it may keep is its text.
    if (name === 'a' && !out.hasAttribute('href')) {
      copy(el, into, doc, state);
      continue;
    }
    copy(el, out, doc, state);
    into.appendChild(out);
  }
}

// The cleaned content of a piece of markup, made for `doc`.
export function cleanMarkup(html: string, doc: Document = document): Cleaned {
  const parsed = new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html');
  const frag = doc.createDocumentFragment();
  const state = { lost: false };
  copy(parsed.body, frag, doc, state);
  return { frag, lost: state.lost };
}

// The elements that stand as blocks at the top of a field; anything else there (text, a link, bold
// words, a line break) belongs in a paragraph.
const BLOCKS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'PRE', 'TABLE', 'HR']);

const loose = (n: Node) => !(n.nodeType === Node.ELEMENT_NODE && BLOCKS.has(n.nodeName.toUpperCase()));

// Puts an edited element's top-level content into blocks in place: a run of text and inline
// elements becomes a paragraph, a browser's "div" paragraph a "p" (whitespace between blocks
// stays). The selection stays on the same characters. Answers whether anything changed.
export function settleBlocks(el: Element): boolean {
  const kids = Array.from(el.childNodes);
  const hasText = (n: Node) => n.nodeType !== Node.TEXT_NODE || /\S/.test(n.nodeValue ?? '');
  const runs: Node[][] = [];
  const divs: Element[] = [];
  for (let i = 0; i < kids.length; i++) {
    const n = kids[i]!;
    if (n.nodeName.toUpperCase() === 'DIV') divs.push(n as Element);
    if (!loose(n)) continue;
    const run = [n];
    while (i + 1 < kids.length && loose(kids[i + 1]!)) run.push(kids[++i]!);
    if (run.some(hasText)) runs.push(run);
  }
  if (!runs.length && !divs.length) return false;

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
  return true;
}

// The markup of an edited element's content, cleaned: what the field stores.
export function markupOf(el: Element): string {
  const doc = document.implementation.createHTMLDocument('');
  const box = doc.createElement('div');
  copy(el, box, doc, { lost: false });
  // A browser leaves a lone line break in an emptied field.
  const html = box.innerHTML;
  return html === '<br>' || html === '<p><br></p>' ? '' : html;
}
