// The diff of rich text without a browser: what the words alone hide (a link's target,
// formatting, heading levels, list structure) is named, blocks part the words, and the alignment
// below it keeps what both sequences share.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadStubbed } from './stubbed.mjs';

const { tokensOf, wordsText, richDiff, looksSame, visibleChars } = await loadStubbed('ui/richdiff.ts', {});
const { align, wordDiff } = await loadStubbed('ui/worddiff.ts', {});

// A tree of plain objects shaped like the DOM's: h('p', {}, 'text', h('a', { href }, 'link')).
const h = (tag, attrs, ...kids) => ({
  nodeType: 1,
  nodeName: tag.toUpperCase(),
  nodeValue: null,
  getAttribute: (n) => attrs[n] ?? null,
  childNodes: kids.map((k) => (typeof k === 'string' ? { nodeType: 3, nodeName: '#text', nodeValue: k, childNodes: [] } : k)),
});
const doc = (...kids) => h('body', {}, ...kids);
const diff = (a, b) => richDiff(tokensOf(a), tokensOf(b));
const hidden = (a, b) => diff(a, b).hidden.map(({ aspect, text, from, to }) => [aspect, text, from, to]);

const report = (href, Act) => doc(h('p', {}, 'Read ', h('a', { href }, 'the report'), ' and ', h(Act, {}, 'act'), '.'));

test('a changed link target and formatting are named though the words stay', () => {
  const d = diff(report('https://example.org/good', 'strong'), report('https://evil.example/phish', 'em'));
  assert.equal(d.sameWords, true);
  assert.deepEqual(
    d.hidden.map(({ aspect, text, from, to }) => [aspect, text, from, to]),
    [
      ['link', 'the report', 'https://example.org/good', 'https://evil.example/phish'],
      ['format', 'act', 'bold', 'italic'],
    ],
  );
  // "b" and "strong" look the same: nothing to name.
  assert.deepEqual(hidden(report('https://x.example/', 'b'), report('https://x.example/', 'strong')), []);
});

test('headings, lists and their levels are named', () => {
  const cases = [
    ['heading level', doc(h('h2', {}, 'Plan B')), doc(h('h3', {}, 'Plan B')), [['block', 'Plan B', 'h2', 'h3']]],
    ['paragraph to item', doc(h('p', {}, 'First point')), doc(h('ul', {}, h('li', {}, 'First point'))), [['block', 'First point', 'p', 'ul1']]],
    ['bulleted to numbered', doc(h('ul', {}, h('li', {}, 'One'))), doc(h('ol', {}, h('li', {}, 'One'))), [['block', 'One', 'ul1', 'ol1']]],
    [
      'an item one level down',
      doc(h('ul', {}, h('li', {}, 'First point'), h('li', {}, 'nested a'))),
      doc(h('ul', {}, h('li', {}, 'First point', h('ul', {}, h('li', {}, 'nested a'))))),
      [['block', 'nested a', 'ul1', 'ul2']],
    ],
    ['words only', doc(h('p', {}, 'Old words')), doc(h('p', {}, 'New words')), []],
  ];
  for (const [name, a, b, want] of cases) assert.deepEqual(hidden(a, b), want, name);
});

test('a link that came or went is named only when its target is new or gone', () => {
  const a = doc(h('p', {}, 'See ', h('a', { href: '/known' }, 'this'), '.'));
  const b = doc(h('p', {}, 'See ', h('a', { href: '/known' }, 'this'), ' and ', h('a', { href: 'https://new.example/' }, 'that one'), '.'));
  assert.deepEqual(hidden(a, b), [['link', 'that one', '', 'https://new.example/']]);
  assert.deepEqual(hidden(b, a), [['link', 'that one', 'https://new.example/', '']]);
  // Other words of a link to a target it held already name nothing.
  const c = doc(h('p', {}, 'See ', h('a', { href: '/known' }, 'this page'), '.'));
  assert.deepEqual(hidden(a, c), []);
});

test('blocks and line breaks part the words', () => {
  const nested = doc(h('ul', {}, h('li', {}, 'First point', h('ul', {}, h('li', {}, 'nested a')))), h('p', {}, 'one', h('br', {}), 'two'));
  assert.equal(wordsText(tokensOf(nested)), 'First point / nested a / one / two');
  // Words of unread elements are no words; "act." is two words where formatting parts it.
  assert.equal(wordsText(tokensOf(doc(h('p', {}, h('script', {}, 'x()'), h('b', {}, 'act'), '.')))), 'act.');
  assert.deepEqual(
    tokensOf(doc(h('p', {}, h('b', {}, 'act'), '.'))).map((t) => t.word),
    ['act', '.'],
  );
  // The same words split differently into blocks are not the same words.
  assert.equal(diff(doc(h('p', {}, 'a b')), doc(h('p', {}, 'a'), h('p', {}, 'b'))).sameWords, false);
});

test('texts that look the same are told apart by their invisible characters', () => {
  const cases = [
    ['Hello', 'Hello\u200b', true],
    ['Hello', 'Hello ', true],
    ['a b', 'a\u00a0b', true],
    ['Caf\u00e9', 'Cafe\u0301', true],
    ['info@example.org', 'info@exa\ufff9mple.org', true],
    ['Hello', 'Hallo', false],
    ['Hello', 'Hello', false],
  ];
  for (const [a, b, same] of cases) assert.equal(looksSame(a, b), same, JSON.stringify([a, b]));
  assert.equal(visibleChars('a b\u200b\tc'), 'a␣b⟨U+200B⟩⟨U+0009⟩c');
});

test('the alignment keeps what both share and takes an oversized middle as replaced', () => {
  const ops = (steps) => steps.map((s) => s.op[0]).join('');
  assert.equal(ops(align([1, 2, 3, 4], [1, 3, 5, 4])), 'sdsas');
  assert.equal(ops(align([], [1])), 'a');
  // With room for only one pair, the differing middle is replaced whole; the ends stay.
  assert.equal(ops(align([0, 1, 2, 9], [0, 2, 1, 9], 1)), 'sddaas');
  assert.deepEqual(wordDiff('the old text', 'the new text'), {
    old: [
      { text: 'the ', marked: false },
      { text: 'old', marked: true },
      { text: ' text', marked: false },
    ],
    new: [
      { text: 'the ', marked: false },
      { text: 'new', marked: true },
      { text: ' text', marked: false },
    ],
  });
});

test('both sides of a word diff keep the same words where alignments tie', () => {
  // "x" or "y" may stay; either way both sides must agree on which.
  for (const [a, b] of [
    ['x y', 'y x'],
    ['a b a', 'b a b'],
  ]) {
    const d = wordDiff(a, b);
    const kept = (parts) => parts.filter((p) => !p.marked && p.text.trim()).map((p) => p.text.trim());
    assert.deepEqual(kept(d.old), kept(d.new), JSON.stringify([a, b]));
  }
});

test('invisible and look-alike characters are named with the words around them', () => {
  const P = (...kids) => doc(h('p', {}, ...kids));
  const plainWords = P('Plain closing words.');
  const cases = [
    ['zero-width space after a word', plainWords, P('Plain\u200b closing words.'), ['Plain closing', 'Plain␣closing', 'Plain⟨U+200B⟩␣closing']],
    ['zero-width space inside a word', plainWords, P('Pla\u200bin closing words.'), ['Plain closing', 'Plain␣closing', 'Pla⟨U+200B⟩in␣closing']],
    ['between spaces', plainWords, P('Plain \u200b closing words.'), ['Plain closing words.', 'Plain␣closing␣words.', 'Plain␣⟨U+200B⟩␣closing␣words.']],
    ['word joiner', plainWords, P('Plain clos\u2060ing words.'), ['Plain closing words.', 'Plain␣closing␣words.', 'Plain␣clos⟨U+2060⟩ing␣words.']],
    ['soft hyphen', plainWords, P('Plain closing wo\u00adrds.'), ['closing words.', 'closing␣words.', 'closing␣wo⟨U+00AD⟩rds.']],
    ['no-break space for a space', plainWords, P('Plain closing\u00a0words.'), ['closing words.', 'closing␣words.', 'closing⟨U+00A0⟩words.']],
    ['right-to-left override', plainWords, P('Plain \u202eclosing words.'), ['Plain closing words.', 'Plain␣closing␣words.', 'Plain␣⟨U+202E⟩closing␣words.']],
    [
      'a new paragraph holding only a zero-width space',
      plainWords,
      doc(h('p', {}, 'Plain closing words.'), h('p', {}, '\u200b')),
      ['words.', 'words.', 'words. / ⟨U+200B⟩'],
    ],
    ['a space a reader sees between formatted words', P(h('b', {}, 'act'), '.'), P(h('b', {}, 'act'), ' .'), ['act .', 'act.', 'act␣.']],
  ];
  for (const [name, a, b, want] of cases) assert.deepEqual(hidden(a, b), [['chars', ...want]], name);
  // Whitespace of the source that draws the same names nothing; the words are the same.
  const same = diff(P('Plain  closing\n words.'), P(' Plain closing words. '));
  assert.deepEqual([same.hidden, same.sameWords], [[], true]);
});

test('pictures and embedded frames are named with their addresses', () => {
  const pic = (src, alt) => doc(h('p', {}, 'See ', h('img', { src, alt }), ' here'));
  const frame = (src) => doc(h('p', {}, 'Watch'), h('iframe', { src }, 'fallback words'));
  const picture = (srcset) => doc(h('picture', {}, h('source', { srcset }), h('img', { src: '/a.png', alt: 'Quay' })));
  const cases = [
    [
      'address',
      pic('https://example.org/a.png', 'pic'),
      pic('https://example.org/evil.png', 'pic'),
      [['object', 'img', 'https://example.org/a.png', 'https://example.org/evil.png']],
    ],
    ['alternative text', pic('/a.png', 'pic'), pic('/a.png', 'harbour'), [['alt', 'img', 'pic', 'harbour']]],
    ['added', doc(h('p', {}, 'See here')), pic('https://example.org/new.png', ''), [['object', 'img', '', 'https://example.org/new.png']]],
    ['frame', frame('https://video.example/1'), frame('https://video.example/2'), [['object', 'iframe', 'https://video.example/1', 'https://video.example/2']]],
    [
      'source of a picture element',
      picture('/a.webp'),
      picture('https://x.example/b.webp'),
      [['object', 'picture', '/a.webp /a.png', 'https://x.example/b.webp /a.png']],
    ],
  ];
  for (const [name, a, b, want] of cases) assert.deepEqual(hidden(a, b), want, name);
  assert.equal(diff(doc(h('p', {}, 'See here')), pic('/a.png', '')).sameWords, false);
  // A frame's own words are no words of the text.
  assert.equal(wordsText(tokensOf(frame('/v'))), 'Watch / /v');
});
