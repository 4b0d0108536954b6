// The markup of a rich-text ("richtext", "html") field as the formatted editor writes it: the
// elements the visual editor lets a person format in place (its RICH set) with their text, links
// by the visual editor's link rule, "b" and "i" written as "strong" and "em", a "div" (a browser's
// paragraph) as "p"; any other element gives up its tag and keeps its cleaned content, and
// script-like elements go with everything in them. Parsing is inert (DOMParser runs no script and
// loads nothing).
import { linkAction } from '../../../visual/src/links.js';
import { RICH } from '../../../visual/src/serialise.js';

const DROP = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'TEMPLATE', 'SVG', 'MATH', 'NOSCRIPT', 'LINK', 'META', 'BASE', 'FORM', 'TEXTAREA', 'SELECT', 'BUTTON', 'IMG', 'VIDEO', 'AUDIO']);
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

// The markup of an edited element's content, cleaned: what the field stores.
export function markupOf(el: Element): string {
  const doc = document.implementation.createHTMLDocument('');
  const box = doc.createElement('div');
  copy(el, box, doc, { lost: false });
  // A browser leaves a lone line break in an emptied field.
  const html = box.innerHTML;
  return html === '<br>' || html === '<p><br></p>' ? '' : html;
}
