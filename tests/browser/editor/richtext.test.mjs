// Rich text typed at machine speed: every key lands where the caret is, in a filled, an emptied
// and a never-filled field, with Enter between paragraphs; the box shows what is stored. Undo and
// redo still replace the box, and the caret stays where the person typed. Pasted lines become
// paragraphs as typed ones do; a paste whose formatting was left behind says so. Lists and
// headings made with the toolbar stand at the top level, never inside a paragraph or heading, and
// the markup rules hold on their own for values from anywhere. A stored value those rules would
// change opens as source; an edit writes anew only the blocks typed into, and line breaks between
// blocks stay where they were. The toolbar draws without emoji fonts; an override's label reads
// the global block's text, not its markup.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, expect, expectAccessible, test } from './fixtures.mjs';

const admin = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'admin');

const tag = (testInfo) => testInfo.project.name;
const block = (page, id) => page.locator(`li.ed-block[data-block="${id}"]`);
const title = (page, id) => block(page, id).locator('.ed-block-head .ed-block-title').first();

async function openEditor(page, tp, pkgId, itemId) {
  await page.goto(`${tp.url}/#/packages/${pkgId}/items/${itemId}`);
  await expect(page.getByRole('heading', { name: 'Content' })).toBeVisible();
}

// Saves and waits for the answer: while the request is under way Save is disabled too, but the
// draft still counts as unsaved (leaving would ask first).
async function save(page) {
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Nothing has changed since the last save.')).toBeVisible();
}

const first = 'Boats leave every hour from pier 2. The quay closes at ten, and the last ferry waits for no one.';
const second = 'Tickets are sold on board; children under 6 travel free.';
const third = 'Bikes go on the lower deck.';

for (const delay of [0, 10]) {
  test(`rich text typed with ${delay} ms between keys is shown and saved as typed`, async ({ page, tp, ed }, testInfo) => {
    const { id, items } = await ed.pkg('mia', `Typing at ${delay} ms (${tag(testInfo)})`, [
      { kind: 'page', op: 'update', id: ed.root.id },
      { kind: 'page', op: 'update', id: ed.pageId('Page 3') },
    ]);
    const [home, withGlobal] = items.map((i) => i.id);
    const mia = await ed.api('mia');
    await ed.signIn(page, 'mia');
    await openEditor(page, tp, id, home);
    await title(page, 'f1').click();
    const story = block(page, 'f1').getByRole('textbox', { name: 'Story' });
    const typed = async (box, text, markup, stored) => {
      await page.keyboard.type(text, { delay });
      await expect(box).toHaveJSProperty('innerHTML', markup);
      await save(page);
      await check('what is saved is what is shown', (await stored()) === markup, await stored());
    };
    const storedStory = async () => (await mia.get(`/packages/${id}/items/${home}`)).draft.blocks[1].params.story;

    // A filled field: new paragraphs after its text.
    await story.click();
    await page.keyboard.press('Control+End');
    const filled = `<p>Body <i>kept</i> as it is</p><p>${first}</p><p>${second}</p>`;
    await typed(story, `\n${first}\n${second}`, filled, storedStory);

    // The same field emptied and typed anew keeps its first letter; undo and redo replace the box.
    await story.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    const anew = `<p>${third}</p><p>${first}</p>`;
    await page.keyboard.type(`${third}\n${first}`, { delay });
    await expect(story).toHaveJSProperty('innerHTML', anew);
    await page.getByRole('button', { name: 'Undo', exact: true }).click();
    await expect(story).toHaveJSProperty('innerHTML', filled);
    await page.getByRole('button', { name: 'Redo', exact: true }).click();
    await expect(story).toHaveJSProperty('innerHTML', anew);
    await save(page);
    await check('the emptied field is saved as typed anew', (await storedStory()) === anew, await storedStory());

    // A field that never held anything: the override of the global block's rich text.
    await openEditor(page, tp, id, withGlobal);
    await page.getByRole('button', { name: 'Global block: Footer', exact: true }).click();
    const override = page.getByRole('textbox', { name: 'Story (global: Quay 1)' });
    await override.click();
    await typed(override, `${second}\n${third}`, `<p>${second}</p><p>${third}</p>`, async () => (await mia.get(`/packages/${id}/items/${withGlobal}`)).draft.blocks[0].overrides?.b2?.story);
  });
}

test('pasted lines become paragraphs, the toolbar draws without emoji fonts, an override label shows text', { tag: '@phone' }, async ({ page, tp, ed, screenshots }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Toolbar (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.pageId('Page 3') }]);
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, items[0].id);
  await page.getByRole('button', { name: 'Global block: Footer', exact: true }).click();
  const override = page.getByRole('textbox', { name: 'Story (global: Quay 1)' });
  await expect(override).toBeVisible();
  const labels = await page.locator('.ed-global label, .ed-global [aria-label]').evaluateAll((els) => els.map((e) => e.textContent + ' ' + (e.getAttribute('aria-label') ?? '')));
  await check('no markup in the override labels', !labels.some((l) => /<\/?[a-z]/i.test(l)), labels);

  // Pasted lines become paragraphs, as typed ones do.
  await override.click();
  await override.evaluate((el) => {
    const data = new DataTransfer();
    data.setData('text/plain', 'Pasted first line\nPasted second line');
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  const pasted = '<p>Pasted first line</p><p>Pasted second line</p>';
  await expect(override).toHaveJSProperty('innerHTML', pasted);
  await save(page);
  const mia = await ed.api('mia');
  const stored = async () => (await mia.get(`/packages/${id}/items/${items[0].id}`)).draft.blocks[0].overrides?.b2?.story;
  await check('the pasted lines are saved as shown', (await stored()) === pasted, await stored());

  const bar = page.getByRole('toolbar', { name: 'Formatting of Story (global: Quay 1)' });
  const faces = await bar.getByRole('button').evaluateAll((els) => els.map((b) => ({ name: b.getAttribute('aria-label') ?? b.textContent, text: b.textContent.trim(), icon: !!b.querySelector('svg') })));
  // Letters and digits draw in any font; anything else is an icon of the bundle.
  const odd = faces.filter((f) => !(f.icon ? f.text === '' : /^[A-Za-z0-9 ]+$/.test(f.text)));
  await check('every button is letters or an icon', odd.length === 0, odd);
  await check('every button has a name', faces.every((f) => f.name), faces);
  await expectAccessible(page);
  // The editor with the override's toolbar at both widths; a reload closes the block.
  await screenshots(page, 'editor-richtext', '.ed-rich-bar', async (p) => {
    const head = p.getByRole('button', { name: 'Global block: Footer', exact: true });
    await expect(head).toBeVisible();
    if ((await head.getAttribute('aria-expanded')) !== 'true') await head.click();
  });
});

// Two typed lines made a bulleted list with the toolbar: one list at the top level, after the
// heading when the field begins with one, with no empty paragraph beside it.
for (const heading of [null, 'Timetable']) {
  const where = heading ? 'after a heading' : 'first block a paragraph';
  test(`a list made of two typed lines stands at the top level (${where})`, async ({ page, tp, ed }, testInfo) => {
    const { id, items } = await ed.pkg('mia', `List ${heading ? 'after heading' : 'of lines'} (${tag(testInfo)})`, [
      { kind: 'page', op: 'update', id: ed.root.id },
    ]);
    const mia = await ed.api('mia');
    await ed.signIn(page, 'mia');
    await openEditor(page, tp, id, items[0].id);
    await title(page, 'f1').click();
    const story = block(page, 'f1').getByRole('textbox', { name: 'Story' });
    const bar = page.getByRole('toolbar', { name: 'Formatting of Story' });
    await story.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    if (heading) {
      await page.keyboard.type(heading, { delay: 0 });
      await bar.getByRole('button', { name: 'H2 heading' }).click();
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
    }
    // Short lines, so that the keys below pick them whole.
    const [one, two] = ['Boats every hour', 'Tickets on board'];
    await page.keyboard.type(`${one}\n${two}`, { delay: 0 });
    // The two lines: from the end of the second up to the start of the first.
    if (heading) {
      await page.keyboard.press('Shift+ArrowUp');
      await page.keyboard.press('Shift+Home');
    } else await page.keyboard.press('Control+a');
    await bar.getByRole('button', { name: 'Bulleted list' }).click();
    const want = `${heading ? `<h2>${heading}</h2>` : ''}<ul><li>${one}</li><li>${two}</li></ul>`;
    await expect(story).toHaveJSProperty('innerHTML', want);
    await save(page);
    const stored = (await mia.get(`/packages/${id}/items/${items[0].id}`)).draft.blocks[1].params.story;
    expect(stored).toBe(want);
  });
}

test('after undo and redo the next key lands where the text was typed', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Caret after undo (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.root.id }]);
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, items[0].id);
  await title(page, 'f1').click();
  const story = block(page, 'f1').getByRole('textbox', { name: 'Story' });
  await story.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(`\n${third}`, { delay: 0 });
  await page.keyboard.press('Control+z');
  await expect(story).toHaveJSProperty('innerHTML', '<p>Body <i>kept</i> as it is</p>');
  await page.keyboard.press('Control+Shift+z');
  await expect(story).toHaveJSProperty('innerHTML', `<p>Body <i>kept</i> as it is</p><p>${third}</p>`);
  await page.keyboard.type('Q');
  await expect(story).toHaveJSProperty('innerHTML', `<p>Body <i>kept</i> as it is</p><p>${third}Q</p>`);
  // A caret outside what undo changes stays on its characters.
  await page.keyboard.press('Home');
  await page.keyboard.press('Control+z');
  await expect(story).toHaveJSProperty('innerHTML', `<p>Body <i>kept</i> as it is</p><p>${third}</p>`);
  await page.keyboard.type('X');
  await expect(story).toHaveJSProperty('innerHTML', `<p>Body <i>kept</i> as it is</p><p>X${third}</p>`);
});

test('a paste that carried formatting keeps the text and says so', { tag: '@phone' }, async ({ page, tp, ed, screenshots }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Paste notice (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.root.id }]);
  await ed.signIn(page, 'mia');
  await openEditor(page, tp, id, items[0].id);
  const openStory = async (p) => {
    await title(p, 'f1').click();
    return block(p, 'f1').getByRole('textbox', { name: 'Story' });
  };
  const paste = (box, data) =>
    box.evaluate((el, data) => {
      const clip = new DataTransfer();
      for (const [type, text] of Object.entries(data)) clip.setData(type, text);
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: clip, bubbles: true, cancelable: true }));
    }, data);
  const notice = page.getByRole('status').filter({ hasText: 'Pasted as plain text' });
  const story = await openStory(page);
  await story.click();
  await page.keyboard.press('Control+End');
  // Paragraphs alone are no formatting: their lines come through.
  await paste(story, { 'text/plain': ' and more', 'text/html': '<meta charset="utf-8"><p>and more</p>' });
  await expect(story).toHaveJSProperty('innerHTML', '<p>Body <i>kept</i> as it is and more</p>');
  await expect(notice).toHaveCount(0);
  const formatted = { 'text/plain': '\nFerries\nTimes', 'text/html': '<h2>Ferries</h2><ul><li><a href="https://example.org/">Times</a></li></ul>' };
  await paste(story, formatted);
  await expect(story).toHaveJSProperty('innerHTML', '<p>Body <i>kept</i> as it is and more</p><p>Ferries</p><p>Times</p>');
  await expect(notice).toBeVisible();
  await expectAccessible(page);
  // Leaving the field takes the notice away.
  await page.getByRole('button', { name: 'Save', exact: true }).focus();
  await expect(notice).toHaveCount(0);
  await save(page);
  await screenshots(page, 'editor-richtext-paste', '.ed-rich-note:not(:empty)', async (p) => {
    const box = await openStory(p);
    await box.click();
    await paste(box, formatted);
  });
});

// Values the CMS holds, opened in the field, typed into after "Intro" at machine speed and saved:
// a value the formatted view would change where nobody typed opens as source with its notice (and
// stays there), one it keeps opens formatted; either way the parts not typed into are saved as they
// were stored. Empty paragraphs the field once wrote itself go on the next edit.
const stored = [
  // [what, stored value, opens as source, saved after typing (when not the value with " X")]
  ['a link around blocks', '<p>Intro</p><a href="https://example.org/x"><p>Card</p></a>', true],
  ['a heading around a block', '<p>Intro</p><h2><p>Title</p></h2>', true],
  ['emphasis around a block', '<p>Intro</p><strong><p>Bold card</p></strong>', true],
  ['text beside blocks', '<p>Intro</p>Loose words', true],
  ['markup the view drops', '<p>Intro</p>\n<p style="text-align:center">Centred</p>', true],
  ['empty paragraphs the field once wrote', '<p></p><p>Intro</p><ul><li>One</li></ul><p></p>', false, '<p>Intro X</p><ul><li>One</li></ul>'],
  ['what the field writes itself', '<p>Intro</p><h2>Head</h2><ul><li>one</li><li>two <a href="https://example.org/">link</a></li></ul><p><br></p><p>Last <strong>bold</strong> and <em>it</em></p>', false],
  ['older names of emphasis', '<p>Intro</p>\n<p>Words in <b>bold</b> and <i>italics</i></p>', false],
  ['a line break between blocks', '<p>Intro</p><br><p>b</p>', false],
  ['line breaks after the last block', '<p>Intro</p>\n<br><br>\n', false],
];
test('stored rich text: what the formatted view would change opens as source; untouched parts are saved as stored', async ({ page, tp, ed }, testInfo) => {
  const { id, items } = await ed.pkg('mia', `Stored rich text (${tag(testInfo)})`, [{ kind: 'page', op: 'update', id: ed.root.id }]);
  const item = items[0].id;
  const mia = await ed.api('mia');
  await ed.signIn(page, 'mia');
  const saved = {};
  const want = {};
  for (const [what, value, asSource, after] of stored) {
    const { draft, rev } = await mia.get(`/packages/${id}/items/${item}`);
    const blocks = draft.blocks.map((b) => (b.id === 'f1' ? { ...b, params: { ...b.params, story: value } } : b));
    await mia.must('PUT', `/packages/${id}/items/${item}`, { data: { ...draft, blocks }, rev });
    await page.goto('about:blank');
    await openEditor(page, tp, id, item);
    await title(page, 'f1').click();
    const facts = block(page, 'f1');
    const story = facts.getByRole('textbox', { name: 'Story' });
    await expect(story).toBeVisible();
    const notice = facts.getByText('This field holds markup the formatted view cannot keep', { exact: false });
    const toggle = facts.getByRole('toolbar', { name: 'Formatting of Story' }).getByRole('button', { name: 'Source', exact: true });
    await check(`${what}: opens ${asSource ? 'as source' : 'formatted'}`, (await story.evaluate((el) => el.tagName)) === (asSource ? 'TEXTAREA' : 'DIV'), what);
    if (asSource) {
      await expect(notice).toBeVisible();
      await expect(toggle).toBeDisabled();
    } else await expect(notice).toHaveCount(0);
    await story.click();
    // The caret after "Intro", wherever it stands.
    await story.evaluate((el) => {
      if (el.tagName === 'TEXTAREA') {
        const at = el.value.indexOf('Intro') + 5;
        return el.setSelectionRange(at, at);
      }
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      while (walk.nextNode() && !walk.currentNode.data.includes('Intro'));
      getSelection().collapse(walk.currentNode, walk.currentNode.data.indexOf('Intro') + 5);
    });
    await page.keyboard.type(' X', { delay: 0 });
    await save(page);
    saved[what] = (await mia.get(`/packages/${id}/items/${item}`)).draft.blocks[1].params.story;
    want[what] = after ?? value.replace('Intro', 'Intro X');
  }
  expect(saved).toEqual(want);
});

// The markup rules on their own, in the browser's DOM: values from the source view, the frame or
// older saves are read and written without a block inside a paragraph or heading and without an
// empty paragraph, and the toolbar's block formats take the lines the selection touches.
// Whether the formatted view keeps a stored value as it is (else it opens as source).
const keeps = {
  // Text alone, or text and inline elements only, is one paragraph; entities, whitespace between
  // blocks, empty paragraphs and the older names of emphasis change nothing.
  Hello: true,
  '<b>Raw</b>  <em>markup</em>': true,
  '<p>x &amp; y&nbsp;z</p>\n\n<p>it&#39;s</p>': true,
  '<h3></h3><p>a</p><p><span></span></p>': false,
  '<p></p><h2>T</h2>\n<p><strike>old</strike></p>': true,
  // Inside an item nothing is rearranged: the link stays on its paragraph.
  '<ul><li><a href="https://example.org/">a <p>card</p></a></li></ul>': true,
  '<h2><a href="https://example.org/">a <p>card</p></a></h2>': false,
  '<div>a</div>': false,
  // Line breaks beside blocks are the space between them (before, between, after, several, with
  // whitespace around); beside text or inline elements they are loose content like them.
  '<p>a</p><br><p>b</p>': true,
  '<br><h2>a</h2><br>': true,
  '<p>a</p>\n<br><br> <br>\n<ul><li>b</li></ul>': true,
  '<p>a</p><br>b': false,
  '<p>a</p><br><em>b</em><br><p>c</p>': false,
  '<p><a href="javascript:alert(1)">a</a></p>': false,
  '<p><a href=" https://example.org/">a</a></p>': false,
  '<p><a>a</a></p>': false,
  '<p dir="rtl">a</p>': false,
  '<p>a<!-- note --></p>': false,
};

test('rich-text markup keeps blocks out of paragraphs and headings', async ({ page, tp }) => {
  const { buildSync } = createRequire(join(admin, 'package.json'))('esbuild');
  const code = buildSync({
    entryPoints: [join(admin, 'src', 'screens', 'editor', 'markup.ts')],
    bundle: true,
    format: 'iife',
    globalName: 'richMarkup',
    write: false,
  }).outputFiles[0].text;
  await page.goto(tp.url + '/');
  // Evaluated through the debugging protocol, outside the page's script policy.
  const out = await page.evaluate(`(() => {
    ${code}
    const M = richMarkup;
    const box = document.createElement('div');
    box.contentEditable = 'true';
    document.body.append(box);
    const shown = (frag) => { const d = document.createElement('div'); d.append(frag); return d.innerHTML; };
    const values = {};
    for (const v of ${JSON.stringify([
      '<p><ul><li>a</li><li>b</li></ul></p>',
      '<h2><ul><li>a</li></ul></h2>',
      '<h2>Top<ol><li>a</li></ol>tail</h2>',
      '<p></p><ul><li>a</li></ul><p></p>',
      '<p>x</p><h3></h3><p><br></p>',
    ])}) {
      box.innerHTML = v;
      values[v] = [shown(M.cleanMarkup(v)), M.markupOf(box)];
    }
    // What a browser leaves where a person typed on the empty line of a break between blocks.
    const settled = {};
    for (const v of ${JSON.stringify(['<p>a</p>Z<br><p>b</p>', '<p>a</p><br> <br>Z<br><br><p>b</p>', '<p>a</p><br><p>b</p>Z', 'Z<br>'])}) {
      box.innerHTML = v;
      M.settleBlocks(box);
      settled[v] = box.innerHTML;
    }
    const kept = {};
    for (const v of ${JSON.stringify(Object.keys(keeps))}) kept[v] = M.keeps(v);
    // Inline elements the block stood in are split with it; the caret stays on its letter.
    box.innerHTML = '';
    const p = document.createElement('p'), strong = document.createElement('strong'), ul = document.createElement('ul');
    ul.innerHTML = '<li>in</li>';
    strong.append('b', ul, 'd');
    p.append('A ', strong, ' e');
    box.append(p);
    box.focus();
    getSelection().collapse(strong.lastChild, 1);
    M.settleBlocks(box);
    const s = getSelection();
    const lifted = [box.innerHTML, s.anchorNode.data, s.anchorOffset];

    const texts = () => { const t = [], w = document.createTreeWalker(box, NodeFilter.SHOW_TEXT); while (w.nextNode()) t.push(w.currentNode); return t; };
    const formats = {};
    for (const [html, format, pick] of ${JSON.stringify([
      ['<p>one</p><p>two</p>', 'ul', 'all'],
      ['<h2>one</h2><p>two</p>', 'ol', 'all'],
      ['<p>one</p><p>two</p>', 'ul', 'first'],
      ['<p>one</p><p>two</p>', 'ul', 'first line picked'],
      ['<ul><li>one</li></ul><p>two</p>', 'ul', 'last'],
      ['<ol><li>one</li></ol><p>two</p>', 'ul', 'all'],
      ['<ul><li>one</li><li>two</li></ul>', 'ul', 'all'],
      ['<ul><li>one</li><li>two</li><li>three</li></ul>', 'h2', 'middle'],
      ['<ul><li>one</li><li>two</li></ul>', 'p', 'first'],
      ['', 'ul', 'first'],
      ['<p><br></p>', 'h2', 'first'],
      ['<p>one</p><br><p>two</p>', 'ul', 'on the break'],
    ])}) {
      box.innerHTML = html;
      const t = texts(), sel = getSelection();
      if (pick === 'all') sel.setBaseAndExtent(t[0], 0, t.at(-1), t.at(-1).length);
      else if (pick === 'first') sel.collapse(t[0] ?? box.firstChild ?? box, t[0] ? 1 : 0);
      else if (pick === 'first line picked') sel.setBaseAndExtent(t[0], 0, box.children[1], 0);
      else if (pick === 'last') sel.collapse(t.at(-1), 1);
      else if (pick === 'on the break') sel.collapse(box, 1);
      else sel.collapse(t[1], 2);
      M.formatBlocks(box, format);
      formats[html + ' ' + format + ' ' + pick] = [box.innerHTML, (sel.anchorNode.data ?? sel.anchorNode.nodeName) + '@' + sel.anchorOffset];
    }
    return { values, settled, kept, lifted, formats };
  })()`);
  expect(out.values).toEqual({
    '<p><ul><li>a</li><li>b</li></ul></p>': ['<ul><li>a</li><li>b</li></ul>', '<ul><li>a</li><li>b</li></ul>'],
    '<h2><ul><li>a</li></ul></h2>': ['<ul><li>a</li></ul>', '<ul><li>a</li></ul>'],
    '<h2>Top<ol><li>a</li></ol>tail</h2>': ['<h2>Top</h2><ol><li>a</li></ol><h2>tail</h2>', '<h2>Top</h2><ol><li>a</li></ol><h2>tail</h2>'],
    '<p></p><ul><li>a</li></ul><p></p>': ['<ul><li>a</li></ul>', '<ul><li>a</li></ul>'],
    // A browser's empty paragraph (a line break in it) is a line the person made.
    '<p>x</p><h3></h3><p><br></p>': ['<p>x</p><p><br></p>', '<p>x</p><p><br></p>'],
  });
  expect(out.settled).toEqual({
    // The line typed on is the paragraph; the other breaks stay where they were.
    '<p>a</p>Z<br><p>b</p>': '<p>a</p><p>Z</p><p>b</p>',
    '<p>a</p><br> <br>Z<br><br><p>b</p>': '<p>a</p><br> <br><p>Z</p><br><p>b</p>',
    '<p>a</p><br><p>b</p>Z': '<p>a</p><br><p>b</p><p>Z</p>',
    // Without a block beside it, a line break is part of the line.
    'Z<br>': '<p>Z<br></p>',
  });
  expect(out.kept).toEqual(keeps);
  expect(out.lifted).toEqual(['<p>A <strong>b</strong></p><ul><li>in</li></ul><p><strong>d</strong> e</p>', 'd', 1]);
  expect(out.formats).toEqual({
    '<p>one</p><p>two</p> ul all': ['<ul><li>one</li><li>two</li></ul>', 'one@0'],
    '<h2>one</h2><p>two</p> ol all': ['<ol><li>one</li><li>two</li></ol>', 'one@0'],
    '<p>one</p><p>two</p> ul first': ['<ul><li>one</li></ul><p>two</p>', 'one@1'],
    '<p>one</p><p>two</p> ul first line picked': ['<ul><li>one</li></ul><p>two</p>', 'one@0'],
    // A new item joins the list before it; a list of the other kind changes kind.
    '<ul><li>one</li></ul><p>two</p> ul last': ['<ul><li>one</li><li>two</li></ul>', 'two@1'],
    '<ol><li>one</li></ol><p>two</p> ul all': ['<ul><li>one</li><li>two</li></ul>', 'one@0'],
    // A list of the kind asked for is taken apart; an item leaves its list, split around it.
    '<ul><li>one</li><li>two</li></ul> ul all': ['<p>one</p><p>two</p>', 'one@0'],
    '<ul><li>one</li><li>two</li><li>three</li></ul> h2 middle': ['<ul><li>one</li></ul><h2>two</h2><ul><li>three</li></ul>', 'two@2'],
    '<ul><li>one</li><li>two</li></ul> p first': ['<p>one</p><ul><li>two</li></ul>', 'one@1'],
    // An empty field or line takes the format, the caret inside it.
    ' ul first': ['<ul><li><br></li></ul>', 'LI@0'],
    '<p><br></p> h2 first': ['<h2><br></h2>', 'H2@0'],
    '<p>one</p><br><p>two</p> ul on the break': ['<p>one</p><ul><li><br></li></ul><p>two</p>', 'LI@0'],
  });
});
