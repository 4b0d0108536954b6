// The allowlist pass over a manual's HTML before it enters the page: the only place the front end
// inserts markup that came from the server. The text is parsed inert (DOMParser runs no script
// and loads nothing), then copied node by node into fresh elements of this document: allowed
// elements with their allowed attributes only; other elements give up their tag and keep their
// cleaned content; script-like elements go with everything in them. Links keep their target only
// when it is "#…", a manual file "NAME.md#…" or http(s).
const ELEMENTS = new Set([
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'p',
  'ul',
  'ol',
  'li',
  'a',
  'strong',
  'em',
  'del',
  'code',
  'pre',
  'blockquote',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'hr',
  'br',
  'input',
  'section',
  'sup',
]);
const DROP = new Set([
  'script',
  'style',
  'iframe',
  'object',
  'embed',
  'template',
  'svg',
  'math',
  'noscript',
  'link',
  'meta',
  'base',
  'form',
  'textarea',
  'select',
  'button',
  'frame',
  'frameset',
]);
const ATTRS: Record<string, string[]> = {
  '*': ['id'],
  a: ['href'],
  ol: ['start'],
  th: ['align'],
  td: ['align'],
  input: ['type', 'checked', 'disabled'],
};

// A link target the manuals may carry: "#id", "NAME.md#id" (a manual file, any language) or an
// absolute http(s) address; null for anything else.
export function safeHref(href: string): string | null {
  if (/^#[\w-]*$/.test(href)) return href;
  if (/^[A-Z]+(\.[a-z]{2})?\.md(#[\w-]*)?$/.test(href)) return href;
  try {
    const u = new URL(href);
    if ((u.protocol === 'http:' || u.protocol === 'https:') && /^https?:\/\//i.test(href)) return u.href;
  } catch {
    /* not absolute */
  }
  return null;
}

function copy(from: Node, into: Node, doc: Document) {
  for (const child of Array.from(from.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      into.appendChild(doc.createTextNode(child.textContent ?? ''));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const el = child as Element;
    const tag = el.localName;
    if (DROP.has(tag)) continue;
    if (!ELEMENTS.has(tag)) {
      copy(el, into, doc);
      continue;
    }
    if (tag === 'input' && el.getAttribute('type') !== 'checkbox') continue;
    const out = doc.createElement(tag);
    for (const name of [...ATTRS['*']!, ...(ATTRS[tag] ?? [])]) {
      const v = el.getAttribute(name);
      if (v === null) continue;
      if (name === 'href') {
        const h = safeHref(v);
        if (h !== null) out.setAttribute('href', h);
      } else if (name === 'id') {
        if (/^[\w-]+$/.test(v)) out.setAttribute('id', v);
      } else {
        out.setAttribute(name, v);
      }
    }
    if (tag === 'input') out.setAttribute('disabled', '');
    copy(el, out, doc);
    into.appendChild(out);
  }
}

// The cleaned content of html as a fragment of this document.
export function sanitize(html: string, doc: Document = document): DocumentFragment {
  const parsed = new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html');
  const frag = doc.createDocumentFragment();
  copy(parsed.body, frag, doc);
  return frag;
}
