// Serialisation of an edited field: plain text for "text" and "textarea" parameters, Markdown
// for "markdown" parameters. Reads only nodeType, nodeName, nodeValue, childNodes, textContent
// and getAttribute, so it runs on any DOM-shaped tree.

const TEXT = 3;
const ELEMENT = 1;

const tag = (n) => String(n.nodeName).toUpperCase();
const BLOCK_BREAK = new Set(['DIV', 'P', 'LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);

// The element's plain text: text nodes in order, BR a newline, a DIV, P, LI or heading that is not
// the first child starts a new line unless the text so far is empty or already ends with one.
export function plainText(el) {
  let out = '';
  const walk = (node) => {
    const kids = node.childNodes;
    for (let i = 0; i < kids.length; i++) {
      const c = kids[i];
      if (c.nodeType === TEXT) {
        out += c.nodeValue;
      } else if (c.nodeType === ELEMENT) {
        const t = tag(c);
        if (t === 'BR') {
          out += '\n';
          continue;
        }
        if (BLOCK_BREAK.has(t) && i > 0 && out !== '' && !out.endsWith('\n')) out += '\n';
        walk(c);
      }
    }
  };
  walk(el);
  return out;
}

// The value of a "text" or "textarea" field; a "text" parameter is one line.
export function textValue(el, paramType) {
  let v = plainText(el)
    .replace(/\u00a0/g, ' ')
    .replace(/\u200b/g, '');
  if (paramType === 'text') v = oneLine(v);
  return v;
}

// Every run of line breaks with the whitespace around it becomes one space.
export function oneLine(s) {
  return s.replace(/\s*[\r\n]\s*/g, ' ');
}

// The comparison form of a field's text: CR LF made LF, no-break spaces made spaces, trimmed.
export function normalise(s) {
  return String(s ?? '')
    .replace(/\r\n/g, '\n')
    .replace(/\u00a0/g, ' ')
    .trim();
}

const INLINE_ESCAPE = /[\\`*_[\]<>&~|]/g;
const escapeInline = (s) => s.replace(INLINE_ESCAPE, (c) => '\\' + c);

// A leading "#", ">", "+", "=", "-" gets a backslash in front, a leading number its backslash
// before the "." or ")" that follows it ("1\. x"); leading spaces stay.
export function escapeLineStarts(text) {
  return text
    .split('\n')
    .map((line) => {
      const sym = /^(\s*)([#>+=-])/.exec(line);
      if (sym) return sym[1] + '\\' + line.slice(sym[1].length);
      return line.replace(/^(\s*\d+)([.)])/, '$1\\$2');
    })
    .join('\n');
}

const encodeHref = (href) => href.replace(/[()\s]/g, (c) => (c === '(' ? '%28' : c === ')' ? '%29' : encodeURIComponent(c)));

function wrap(s, mark) {
  const core = s.trim();
  if (core === '') return s;
  const lead = /^\s*/.exec(s)[0];
  const trail = /\s*$/.exec(s)[0];
  return lead + mark + core + mark + trail;
}

const inlineKids = (n) => {
  let out = '';
  for (const c of n.childNodes) out += inline(c);
  return out;
};

// The inline Markdown of one node.
export function inline(n) {
  if (n.nodeType === TEXT) return escapeInline(n.nodeValue.replace(/\u00a0/g, ' ').replace(/\s+/g, ' '));
  if (n.nodeType !== ELEMENT) return '';
  switch (tag(n)) {
    case 'STRONG':
    case 'B':
      return wrap(inlineKids(n), '**');
    case 'EM':
    case 'I':
      return wrap(inlineKids(n), '*');
    case 'DEL':
    case 'S':
    case 'STRIKE':
      return wrap(inlineKids(n), '~~');
    case 'CODE': {
      const t = String(n.textContent ?? '').replace(/`/g, '');
      return t === '' ? '' : '`' + t + '`';
    }
    case 'A': {
      const href = n.getAttribute('href');
      const text = inlineKids(n);
      return href ? '[' + text + '](' + encodeHref(href) + ')' : text;
    }
    case 'BR':
      return '  \n';
    case 'UL':
    case 'OL':
      return '';
    default:
      return inlineKids(n);
  }
}

// The lines of a list: three spaces per nesting level, "- " or the running number and ". ",
// the item's trimmed inline text, then its nested lists one level deeper.
export function listLines(list, depth) {
  const lines = [];
  const ordered = tag(list) === 'OL';
  let n = 0;
  for (const li of list.childNodes) {
    if (li.nodeType !== ELEMENT || tag(li) !== 'LI') continue;
    n++;
    let text = '';
    const nested = [];
    for (const c of li.childNodes) {
      const t = c.nodeType === ELEMENT ? tag(c) : '';
      if (t === 'UL' || t === 'OL') {
        nested.push(c);
      } else if (t === 'P') {
        const p = inline(c).trim();
        if (p !== '') text += (text.trim() === '' || /\s$/.test(text) ? '' : ' ') + p;
      } else {
        text += inline(c);
      }
    }
    lines.push('   '.repeat(depth) + (ordered ? n + '. ' : '- ') + text.trim());
    for (const sub of nested) {
      const s = listLines(sub, depth + 1);
      if (s !== '') lines.push(s);
    }
  }
  return lines.join('\n');
}

const PART = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'BLOCKQUOTE']);

// The Markdown of a "markdown" field: block children form parts of their own, other children
// are gathered into paragraphs; parts are joined by a blank line.
export function markdownValue(el) {
  const parts = [];
  let para = '';
  const flush = () => {
    const t = para.trim();
    if (t !== '') parts.push(escapeLineStarts(t));
    para = '';
  };
  for (const c of el.childNodes) {
    const t = c.nodeType === ELEMENT ? tag(c) : '';
    if (!PART.has(t)) {
      para += inline(c);
      continue;
    }
    flush();
    if (/^H[1-6]$/.test(t)) {
      const h = inline(c).trim();
      if (h !== '') parts.push('#'.repeat(Number(t[1])) + ' ' + h);
    } else if (t === 'UL' || t === 'OL') {
      parts.push(listLines(c, 0));
    } else {
      const p = inline(c).trim();
      if (p !== '') parts.push(escapeLineStarts(p));
    }
  }
  flush();
  return parts.join('\n\n');
}

// The elements a "markdown" field may contain to be edited in place.
export const RICH = new Set(['P', 'BR', 'STRONG', 'B', 'EM', 'I', 'A', 'UL', 'OL', 'LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'DEL', 'S', 'CODE']);
