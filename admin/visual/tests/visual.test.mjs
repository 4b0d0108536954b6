// Tables for the parts of the visual editor that need no browser: marker parsing, drop scoring,
// the text and Markdown serialisers, and the link box's decision.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseBlockStart, listKeyOf, splitField, splitSlotKey, admits, bestDrop } from '../src/markers.js';
import { textValue, markdownValue, normalise } from '../src/serialise.js';
import { linkAction } from '../src/links.js';

test('block start markers', () => {
  const cases = [
    ['page.blocks/0:b1:hero', { id: 'b1', path: 'page.blocks/0', type: 'hero', global: 0 }],
    // three parts with "global" in the middle: an ordinary block of type "x"
    ['p:global:x', { id: 'global', path: 'p', type: 'x', global: 0 }],
    ['page.blocks/1:r1:global:42', { id: 'r1', path: 'page.blocks/1', type: '', global: 42 }],
    // a path with ":" keeps it, for blocks and references
    ['item:news:7:body/2:b9:text', { id: 'b9', path: 'item:news:7:body/2', type: 'text', global: 0 }],
    ['item:news:7:body/0:r2:global:5', { id: 'r2', path: 'item:news:7:body/0', type: '', global: 5 }],
    ['p:r:global:abc', { id: 'r', path: 'p', type: '', global: 0 }],
    ['b1:hero', { id: 'b1', path: '', type: 'hero', global: 0 }],
    ['hero', null],
    [':hero', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseBlockStart(text), want, text);
});

test('list keys, fields and slot keys', () => {
  assert.equal(listKeyOf('page.blocks/12'), 'page.blocks');
  assert.equal(listKeyOf('page.blocks/0/slots/cols/3'), 'page.blocks/0/slots/cols');
  assert.equal(listKeyOf('page.blocks/x'), 'page.blocks/x');
  assert.deepEqual(splitField('page.blocks/0/title'), { path: 'page.blocks/0', param: 'title' });
  assert.equal(splitField('title'), null);
  assert.equal(splitField(null), null);
  assert.deepEqual(splitSlotKey('page.blocks/0/slots/main'), { path: 'page.blocks/0', slot: 'main' });
  assert.equal(splitSlotKey('page.blocks'), null);
});

test('lists accept blocks by type; a list naming types takes no global reference', () => {
  const cases = [
    [undefined, 'hero', false, true],
    [[], 'hero', true, true],
    [['hero'], 'hero', false, true],
    [['hero'], 'text', false, false],
    [['hero'], 'hero', true, false],
  ];
  for (const [allow, type, glob, want] of cases) assert.equal(admits(allow, type, glob), want, JSON.stringify([allow, type, glob]));
});

test('drop scores: lowest below 400 wins', () => {
  const a = { x1: 100, x2: 300, y: 100, n: 'a' };
  const b = { x1: 100, x2: 300, y: 200, n: 'b' };
  assert.equal(bestDrop([a, b], 200, 140).n, 'a');
  assert.equal(bestDrop([a, b], 200, 160).n, 'b');
  // outside the span counts twice: 50 px left of a is 100, 10 px off b's line plus 0
  assert.equal(bestDrop([a, { ...b, y: 160 }], 50, 110).n, 'a');
  assert.equal(bestDrop([a], 200, 499).n, 'a'); // 399: a target
  assert.equal(bestDrop([a], 200, 500), null); // 400: none
  assert.equal(bestDrop([a], 301 + 199, 100), null); // 200 px outside the span scores 400
  assert.equal(bestDrop([a], 300 + 199, 100).n, 'a');
});

// A DOM-shaped tree for the serialisers: h('p', 'text', h('b', 'x')).
function h(tag, ...kids) {
  const attrs = kids.length && kids[0] && typeof kids[0] === 'object' && !kids[0].nodeType ? kids.shift() : {};
  const childNodes = kids.map((k) => (typeof k === 'string' ? { nodeType: 3, nodeName: '#text', nodeValue: k } : k));
  const node = {
    nodeType: 1,
    nodeName: tag.toUpperCase(),
    childNodes,
    getAttribute: (n) => (n in attrs ? attrs[n] : null),
    get textContent() {
      return childNodes.map((c) => (c.nodeType === 3 ? c.nodeValue : c.textContent)).join('');
    },
  };
  return node;
}
const root = (...kids) => h('div', ...kids);

test('text serialisation', () => {
  const cases = [
    [root('a', h('br'), 'b'), 'textarea', 'a\nb'],
    [root('a', h('br'), 'b'), 'text', 'a b'],
    [root(h('div', 'a'), h('div', 'b'), h('p', 'c')), 'textarea', 'a\nb\nc'],
    [root(h('p', 'a'), h('div', h('br')), h('div', 'b')), 'textarea', 'a\n\nb'],
    [root('x\u00a0y\u200bz'), 'text', 'x yz'],
    [root('one \n\n  two'), 'text', 'one two'],
    [root('one \n\n  two'), 'textarea', 'one \n\n  two'],
  ];
  for (const [el, type, want] of cases) assert.equal(textValue(el, type), want, want);
  assert.equal(normalise(' a\r\nb\u00a0 '), 'a\nb');
});

test('Markdown serialisation', () => {
  const cases = [
    ['bold', root(h('p', 'a ', h('strong', 'bold'), ' b')), 'a **bold** b'],
    ['marks around trimmed content, spaces outside', root(h('p', 'a', h('b', ' x '), 'b')), 'a **x** b'],
    ['empty bold not wrapped', root(h('p', 'a', h('b', ' '), 'b')), 'a b'],
    ['italic, strike, code', root(h('p', h('em', 'i'), ' ', h('s', 'd'), ' ', h('code', 'a`b'))), '*i* ~~d~~ `ab`'],
    ['numbered list nested in a bulleted one', root(h('ul', h('li', 'a', h('ol', h('li', 'x'), h('li', 'y'))), h('li', 'b'))), '- a\n   1. x\n   2. y\n- b'],
    ['list item paragraphs joined by a space', root(h('ol', h('li', h('p', 'a'), h('p', 'b')))), '1. a b'],
    ['number and full stop escaped', root(h('p', '1. x')), '1\\. x'],
    ['number and parenthesis escaped', root(h('p', '12) x')), '12\\) x'],
    ['other line starts', root(h('p', '# a', h('br'), '- b', h('br'), '+ c', h('br'), '= d')), '\\# a  \n\\- b  \n\\+ c  \n\\= d'],
    ['line break: two spaces and a newline', root(h('p', 'a', h('br'), 'b')), 'a  \nb'],
    ['inline escapes', root(h('p', 'a*b_c[d]e<f>&g~h|i\\j`k')), 'a\\*b\\_c\\[d\\]e\\<f\\>\\&g\\~h\\|i\\\\j\\`k'],
    ['headings, empty parts dropped, blank line between', root(h('h2', 'T'), h('p', ' '), h('h3', ''), h('p', 'x')), '## T\n\nx'],
    ['inline children gathered into one paragraph', root('a ', h('b', 'b'), h('p', 'c'), 'd'), 'a **b**\n\nc\n\nd'],
    ['links: parens and blanks encoded', root(h('p', h('a', { href: '/a (b)' }, 'x'))), '[x](/a%20%28b%29)'],
    ['link without address is its text', root(h('p', h('a', {}, 'x'))), 'x'],
    ['whitespace runs collapse, nbsp a space', root(h('p', 'a \n  b\u00a0c')), 'a b c'],
    ['a list always gives a part', root(h('p', 'a'), h('ul'), h('p', 'b')), 'a\n\n\n\nb'],
  ];
  for (const [name, el, want] of cases) assert.equal(markdownValue(el), want, name);
});

test('link box decisions', () => {
  const cases = [
    ['', 'remove'],
    ['  \t ', 'remove'],
    ['ftp:x', 'ignore'],
    ['javascript:alert(1)', 'ignore'],
    [' javascript:alert(1)', 'ignore'],
    ['java\tscript:alert(1)', 'ignore'],
    ['JaVaScRiPt:alert(1)', 'ignore'],
    ['\u0001data:text/html,x', 'ignore'],
    ['vbscript:x', 'ignore'],
    ['page/x', 'apply', 'page/x'],
    ['/page', 'apply', '/page'],
    ['#top', 'apply', '#top'],
    ['HTTPS://example.org', 'apply', 'HTTPS://example.org'],
    ['mailto:a@b.c', 'apply', 'mailto:a@b.c'],
    ['tel:+41', 'apply', 'tel:+41'],
    [' http://x.org/a\nb ', 'apply', 'http://x.org/ab'],
  ];
  for (const [raw, kind, href] of cases) {
    const got = linkAction(raw);
    assert.equal(got.kind, kind, JSON.stringify(raw));
    if (href !== undefined) assert.equal(got.href, href, JSON.stringify(raw));
  }
});
