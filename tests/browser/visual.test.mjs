// The visual-editor script in a preview document: a fixture page with markers, served with the
// preview documents' sandbox policy inside a real iframe of a parent page at the server's origin
// (both through request interception), the script loaded by its integrity value. Every check
// reads the messages the parent received from the frame.
// The address is the worker's program; every request to it is answered by the test itself.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, paths, test } from './lib/fixtures.mjs';

const scriptPath = join(paths.root, 'admin', 'visual', 'dist', 'preview-editor.js');
if (!existsSync(scriptPath)) throw new Error('admin/visual/dist/preview-editor.js is missing: run scripts/build-admin.sh');
const script = readFileSync(scriptPath);
const hash = createHash('sha256').update(script).digest('hex').slice(0, 12);
const integrity = 'sha384-' + createHash('sha384').update(script).digest('base64');
const tag = `<script src="/preview-editor.js?v=${hash}" integrity="${integrity}" crossorigin="anonymous"></script>`;
// Two copies of the tag: the second copy must do nothing.
const doc = readFileSync(join(paths.fixtures, 'visual-doc.html'), 'utf8').replace('<!-- script -->', tag + '\n' + tag);
const PREVIEW_CSP =
  "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: http:; style-src 'unsafe-inline' https: http:; img-src * data: blob:; font-src * data:; media-src *; connect-src https: http:; frame-src https: http:; form-action 'none'; base-uri 'self'; frame-ancestors 'self'; sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox";
const parent = `<!doctype html><html><head><meta charset="utf-8"><title>parent</title></head>
<body style="margin:0"><iframe id="f" title="preview" style="border:0;display:block;width:1000px;height:900px" src="/preview/fixture-token#tpy=120"></iframe>
<script>
  window.msgs = [];
  const f = document.getElementById('f');
  addEventListener('message', (e) => { if (e.source === f.contentWindow && e.data && e.data.v === 2) window.msgs.push(e.data); });
  window.post = (m) => f.contentWindow.postMessage(m, '*');
</script></body></html>`;

test('the visual-editor script in a sandboxed preview frame', { tag: '@desktop' }, async ({ page, context, problems, tp }) => {
  const base = tp.url;
  await page.setViewportSize({ width: 1100, height: 950 });
  const requested = [];
  let alterScript = false;
  await context.route(`${base}/**`, async (route) => {
    const url = new URL(route.request().url());
    requested.push(url.pathname);
    if (url.pathname === '/visual-parent') {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: parent });
    }
    if (url.pathname === '/preview/fixture-token') {
      return route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': PREVIEW_CSP, 'X-Frame-Options': 'SAMEORIGIN', 'Cache-Control': 'private, no-store', 'Referrer-Policy': 'no-referrer' },
        body: doc,
      });
    }
    if (url.pathname === '/preview-editor.js') {
      return route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/javascript; charset=utf-8', 'Access-Control-Allow-Origin': '*', 'Cross-Origin-Resource-Policy': 'cross-origin', 'X-Content-Type-Options': 'nosniff' },
        body: alterScript ? Buffer.concat([script, Buffer.from('\n;')]) : script,
      });
    }
    return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not here' });
  });

  const labels = {
    move: 'Move', moveUp: 'Up', moveDown: 'Down', duplicate: 'Duplicate', delete: 'Delete', settings: 'Settings',
    insert: 'Insert block', insertIn: 'Add to {{slot}}', global: 'Global', editGlobal: 'Edit global block',
    readonly: 'You may not change this field', sidebarOnly: 'Change this in the form', notHere: 'other page',
    emptyList: 'Add a block here', emptyBlock: 'Shows nothing', bold: 'Bold', italic: 'Italic', link: 'Link',
    unlink: 'Remove link', bulletList: 'Bullets', numberedList: 'Numbers', heading2: 'Heading 2',
    heading3: 'Heading 3', paragraph: 'Paragraph', clear: 'Clear', apply: 'Apply',
  };
  const editable = (type, value) => ({ type, access: 'editable', ...(value === undefined ? {} : { value }) });
  const blocks = {
    b1: {
      own: true, type: 'hero', label: 'Hero <b>banner</b>', move: true, index: 0, last: false,
      params: {
        title: editable('text', 'Hello world'), lead: editable('textarea', 'Line one\nLine two'),
        shout: editable('text', 'quiet'), note: { type: 'text', access: 'readonly', value: 'Locked text' },
        body: editable('markdown'), image: editable('image'),
      },
    },
    b2: {
      own: true, type: 'columns', label: 'Columns', move: true, index: 1,
      slots: { left: { label: 'Left', editable: true, max: 0, count: 1 }, right: { label: 'Right', editable: true, allow: ['text'], max: 2, count: 0 } },
    },
    b3: { own: true, type: 'text', label: 'Text', move: true, index: 0, last: true, listAllow: ['text'], params: { text: editable('text', 'Inner text') } },
    g1: { own: true, label: 'Footer', global: 42, move: true, index: 2, editGlobal: true },
    b5: { own: true, type: 'text', label: 'Twin', move: true, index: 4, params: { caption: editable('text', 'Twin') } },
    b6: { own: true, type: 'text', label: 'Single', move: true, index: 5, last: true, params: { title: editable('text', 'Single') } },
  };
  const roots = { 'item:news:7:teasers': { field: 'teasers', editable: true, allow: ['teaser'] } };
  const config = (mode, extra = {}) => ({ type: 'tc-config', mode, blocks, roots, labels, theme: 'light', ...extra });

  // --- helpers --------------------------------------------------------------------------------------
  const msgs = () => page.evaluate(() => window.msgs);
  const mark = async () => (await msgs()).length;
  const post = (m) => page.evaluate((x) => window.post(x), m);
  async function next(type, since) {
    await page.waitForFunction(([t, s]) => window.msgs.slice(s).some((m) => m.type === t), [type, since], { timeout: 5000 });
    return (await msgs()).slice(since).filter((m) => m.type === type);
  }
  // Messages after `since`, up to a "tc-save" sent as a sentinel: what the script sent before it.
  // Scroll reports, which follow any scrolling of the tests 120 ms later, are left out.
  async function settled(since) {
    await page.keyboard.press('Control+s');
    await next('tc-save', since);
    const after = (await msgs()).slice(since);
    return after.slice(0, after.findIndex((m) => m.type === 'tc-save')).filter((m) => m.type !== 'tc-scroll');
  }
  const types = (list) => list.map((m) => m.type);
  let frame;
  const rect = (sel) => frame.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, cx: r.left + r.width / 2, cy: r.top + r.height / 2, b: r.bottom };
  }, sel);
  const shadow = (fn, arg) => frame.evaluate(([f, a]) => new Function('root', 'arg', `return (${f})(root, arg)`)(document.querySelector('tc-visual-editor').shadowRoot, a), [fn.toString(), arg]);
  const hostAttr = (name) => frame.evaluate((n) => document.querySelector('tc-visual-editor').getAttribute(n), name);
  const barRect = (sel) => shadow((root, s) => {
    const e = root.querySelector(s);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, cx: r.left + r.width / 2, cy: r.top + r.height / 2, shown: getComputedStyle(e).display !== 'none' };
  }, sel);
  const clickAt = async (sel, dx = 0.5, dy = 0.5) => {
    await frame.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      if (r.top < 0 || r.bottom > innerHeight) document.querySelector(s).scrollIntoView({ block: 'center' });
    }, sel);
    const r = await rect(sel);
    await page.mouse.click(r.x + r.w * dx, r.y + r.h * dy);
  };
  const frameScroll = (y) => frame.evaluate((v) => { window.scrollTo(0, v); }, y);
  async function nextFrame() {
    await frame.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  // Drags the selected block's handle to (x, y) in steps; returns the messages sent meanwhile.
  async function dragTo(x, y) {
    await nextFrame();
    const g = await barRect('.bar.on button.grip');
    const since = await mark();
    await page.mouse.move(g.cx, g.cy);
    await page.mouse.down();
    await page.mouse.move((g.cx + x) / 2, (g.cy + y) / 2, { steps: 4 });
    await page.mouse.move(x, y, { steps: 4 });
    await nextFrame();
    const dragging = await hostAttr('data-drag');
    await page.mouse.up();
    return { dragging, sent: await settled(since) };
  }
  const select = async (sel, dx = 0.98, dy = 0.5) => {
    const since = await mark();
    await clickAt(sel, dx, dy);
    await next('tc-pick', since);
    await nextFrame();
  };

  // --- the document and tc-ready ------------------------------------------------------------------
  await page.goto(`${base}/visual-parent`);
  await page.waitForFunction(() => window.msgs.some((m) => m.type === 'tc-ready'), null, { timeout: 10000 });
  frame = page.frames().find((f) => f.url().includes('/preview/fixture-token'));
  const ready = (await msgs()).filter((m) => m.type === 'tc-ready');
  await check('one tc-ready although the script is in the page twice', ready.length === 1 && (await frame.evaluate(() => document.querySelectorAll('tc-visual-editor').length)) === 1);
  const r0 = ready[0];
  const ids = r0.blocks.map((b) => b.id).join(',');
  await check('tc-ready lists every block, duplicates and unterminated ones included', ids === 'b1,b2,b3,g1,b1,b5,b6,b7', ids);
  await check('tc-ready: global reference and slot paths', JSON.stringify(r0.blocks.find((b) => b.id === 'g1')) === JSON.stringify({ id: 'g1', path: 'page.blocks/2', type: '', global: 42 }) &&
    r0.blocks.find((b) => b.id === 'b3').path === 'page.blocks/1/slots/left/0', r0.blocks);
  await check('tc-ready lists', JSON.stringify(r0.lists) === JSON.stringify(['page.blocks', 'page.blocks/1/slots/left', 'page.blocks/1/slots/right', 'item:news:7:teasers']), r0.lists);
  const fieldList = r0.fields.map((f) => `${f.block}/${f.param}`).join(',');
  await check('tc-ready fields: resolvable ones, repeats included', fieldList === 'b1/title,b1/lead,b1/shout,b1/note,b1/body,b1/image,b3/text,b5/caption,b5/caption,b6/title', fieldList);
  await check('overlay host is the last child of the document element, mode off', (await frame.evaluate(() => document.documentElement.lastElementChild.tagName)) === 'TC-VISUAL-EDITOR' && (await hostAttr('data-mode')) === 'off');
  await check('the frame runs in an opaque origin', (await frame.evaluate(() => window.origin)) === 'null');
  await check('"tpy=" in the fragment restores the scroll position', (await frame.evaluate(() => Math.round(scrollY))) === 120);
  await frameScroll(0);
  await page.waitForFunction(() => window.msgs.some((m) => m.type === 'tc-scroll' && m.y === 0), null, { timeout: 5000 });

  // --- mode off: no picking, links, forms, save ---------------------------------------------------
  let since = await mark();
  await clickAt('#hero', 0.95, 0.9);
  await page.keyboard.press('Control+z');
  let sent = await settled(since);
  await check('mode off: a click picks nothing, Ctrl+Z sends nothing, Ctrl+S sends tc-save', sent.length === 0, sent);
  await frameScroll(900);
  await clickAt('#anchor');
  await check('a link to "#end" is followed', (await frame.evaluate(() => location.hash)) === '#end');
  const before = frame.url();
  await clickAt('#away');
  await clickAt('#submit');
  await nextFrame();
  await nextFrame();
  await check('other links and form submissions do not navigate', frame.url() === before && !requested.includes('/elsewhere') && !requested.some((p) => p.startsWith('/submitted')), requested);
  since = await mark();
  await frameScroll(0);
  await page.waitForFunction((n) => window.msgs.slice(n).some((m) => m.type === 'tc-scroll' && m.y === 0), since, { timeout: 5000 });
  since = await mark();
  await frame.evaluate(async () => {
    scrollTo(0, 333);
    await new Promise((r) => requestAnimationFrame(r));
    scrollTo(0, 334);
  });
  await page.waitForFunction((n) => window.msgs.slice(n).some((m) => m.type === 'tc-scroll' && m.y === 334), since, { timeout: 5000 });
  const scroll = (await msgs()).slice(since).filter((m) => m.type === 'tc-scroll');
  await check('scrolling reports the rounded position after the last scroll event', scroll.at(-1).y === 334 && scroll.every((m) => m.y === 333 || m.y === 334), scroll);
  await frameScroll(0);

  // --- malformed messages and invalid configuration ------------------------------------------------
  for (const m of ['tc-config', null, [1, 2], { type: 5 }, { type: 'tc-unknown' }, { type: 'tc-set', block: 'b1', param: 7, value: 'x' }, { type: 'tc-set', block: 'zz', param: 'title', value: 'x' }]) await post(m);
  await post({ type: 'tc-config', mode: 'EDIT', theme: 'neon', blocks: [1], roots: 'x', labels: 5 });
  await nextFrame();
  await check('invalid tc-config values take their fallbacks', (await hostAttr('data-mode')) === 'off' &&
    (await shadow((root) => root.querySelector('.layer').style.getPropertyValue('--acc'))) === '#4f5fe8');
  await check('malformed messages change nothing', (await frame.evaluate(() => document.querySelector('#hero h1').textContent)) === 'Hello world');

  // --- pick mode ----------------------------------------------------------------------------------
  await post(config('pick'));
  await nextFrame();
  since = await mark();
  await clickAt('#inner p');
  let picks = await next('tc-pick', since);
  await check('tc-pick: innermost block first', JSON.stringify(picks[0].ids) === '["b3","b2"]', picks);
  since = await mark();
  await clickAt('#b7q');
  picks = await next('tc-pick', since);
  await check('a block without end marker runs to the end of its parent', JSON.stringify(picks[0].ids) === '["b7"]', picks);
  since = await mark();
  await page.keyboard.press('Control+z');
  sent = await settled(since);
  await check('Ctrl+Z in pick mode sends nothing', sent.length === 0, sent);
  since = await mark();
  await clickAt('#lead');
  sent = await settled(since);
  await check('pick mode: a click on a field only picks', JSON.stringify(types(sent)) === '["tc-pick"]' && (await hostAttr('data-editing')) === null, sent);
  await post({ type: 'tc-select', id: 'b1' });
  await nextFrame();
  const chips = await shadow((root) => [...root.querySelectorAll('.chip')].map((c) => c.textContent));
  await check('labels are shown as text, never as markup', chips.includes('Hero <b>banner</b>'), chips);
  await post({ type: 'tc-select', id: 'b6', scroll: true });
  await frame.waitForFunction(() => { const r = document.getElementById('single').getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }, null, { timeout: 5000 }).catch(() => {});
  await check('tc-select with scroll brings a block outside the view into it', await frame.evaluate(() => { const r = document.getElementById('single').getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }));
  await frameScroll(0);

  // --- edit mode: selection, toolbar, keys ---------------------------------------------------------
  await post(config('edit', { selected: '' }));
  await nextFrame();
  await check('tc-config sets the mode', (await hostAttr('data-mode')) === 'edit');
  await select('#hero');
  let bar = await barRect('.bar.on');
  const hero = await rect('#hero');
  // No room above: the toolbar sits at the frame's top edge, moved sideways off the block's texts.
  const headline = await frame.evaluate(() => {
    const r = document.createRange();
    r.selectNodeContents(document.querySelector('#hero h1'));
    const b = r.getBoundingClientRect();
    return { l: b.left, r: b.right, t: b.top, b: b.bottom };
  });
  const covers = bar && bar.x < headline.r && bar.x + bar.w > headline.l && bar.y < headline.b && bar.y + bar.h > headline.t;
  await check('the toolbar of a tall block at the top edge sits at the top, off its headline', bar && bar.y <= hero.y + 8 && !covers, { bar, hero, headline });
  const tb = await shadow((root) => [...root.querySelectorAll('.bar.on button')].map((b) => [b.getAttribute('aria-label') || b.textContent, b.disabled]));
  await check('toolbar buttons: move, up disabled at index 0, down, duplicate, delete, settings', JSON.stringify(tb) === JSON.stringify([['Move', false], ['Up', true], ['Down', false], ['Duplicate', false], ['Delete', false], ['Settings', false]]), tb);
  since = await mark();
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+Shift+z');
  await page.keyboard.press('Control+y');
  sent = await settled(since);
  await check('edit mode: Ctrl+Z undo, Ctrl+Shift+Z and Ctrl+Y redo', JSON.stringify(types(sent)) === '["tc-undo","tc-redo","tc-redo"]', sent);
  since = await mark();
  const down = await barRect('.bar.on button[aria-label="Down"]');
  await page.mouse.click(down.cx, down.cy);
  const dup = await barRect('.bar.on button[aria-label="Duplicate"]');
  await page.mouse.click(dup.cx, dup.cy);
  sent = await settled(since);
  await check('toolbar buttons send their messages', JSON.stringify(sent.map((m) => [m.type, m.id, m.dir])) === JSON.stringify([['tc-step', 'b1', 1], ['tc-duplicate', 'b1', null]]), sent);
  await select('#cols', 0.99, 0.1);
  const wide = await shadow((root) => [...root.querySelectorAll('.bar.on button.wide')].map((b) => b.textContent));
  await check('slot buttons: one per editable slot that is not full', JSON.stringify(wide) === '["Add to Left","Add to Right"]', wide);
  const empties = await shadow((root) => [...root.querySelectorAll('button.empty')].map((b) => b.textContent));
  await check('placeholders for the empty slot and the empty editable root list', empties.length === 2 && empties.every((t) => t === 'Add a block here'), empties);
  since = await mark();
  const slotBtn = await barRect('.bar.on button.wide');
  await page.mouse.click(slotBtn.cx, slotBtn.cy);
  const teasers = await rect('#teasers');
  await page.mouse.click(teasers.cx, teasers.cy);
  const insAfter = await shadow((root) => { const b = [...root.querySelectorAll('.ins')].at(-1); const r = b.getBoundingClientRect(); return { cx: r.left + r.width / 2, cy: r.top + r.height / 2 }; });
  await page.mouse.click(insAfter.cx, insAfter.cy);
  sent = await settled(since);
  await check('insert targets: a slot button, an empty root list, the round button below a block', JSON.stringify(sent.map((m) => m.target)) ===
    JSON.stringify([{ parent: 'b2', slot: 'left' }, { root: 'item:news:7:teasers' }, { ref: 'b2', where: 'after' }]), sent);
  await select('#glob');
  const globBar = await shadow((root) => [...root.querySelectorAll('.bar.on button.wide, .bar.on .badge')].map((b) => b.textContent));
  await check('global reference: badge and edit-global button', JSON.stringify(globBar) === '["Global","Edit global block"]', globBar);
  since = await mark();
  const eg = await barRect('.bar.on button.wide');
  await page.mouse.click(eg.cx, eg.cy);
  sent = await next('tc-edit-global', since);
  await check('tc-edit-global carries the global id', sent[0].gid === 42, sent);

  // --- dragging -----------------------------------------------------------------------------------
  await select('#hero');
  const single = await rect('#single');
  let d = await dragTo(single.x + 100, single.b + 5);
  await check('a drag sets data-drag and a drop after a block sends tc-move', d.dragging === 'b1' && JSON.stringify(d.sent) === JSON.stringify([{ type: 'tc-move', id: 'b1', target: { ref: 'b6', where: 'after' }, v: 2 }]), d);
  await select('#hero');
  d = await dragTo(999, single.b + 5);
  await check('no tc-move when every candidate scores 400 or more', d.sent.length === 0, d);
  const inner = await rect('#inner');
  await select('#hero');
  d = await dragTo(inner.x + 50, inner.y + 2);
  await check("a block is not dropped into a list whose listAllow leaves out its type", d.sent.length === 1 && d.sent[0].target.ref !== 'b3', d.sent);
  await select('#glob');
  d = await dragTo(inner.x + 50, inner.y + 2);
  await check('a global reference is not dropped into a list that names types', d.sent.length === 1 && d.sent[0].target.ref !== 'b3', d.sent);
  await select('#single', 0.99, 0.9);
  d = await dragTo(inner.x + 50, inner.y + 2);
  await check('a block of an admitted type is dropped before the inner block', d.sent.length === 1 && JSON.stringify(d.sent[0].target) === '{"ref":"b3","where":"before"}', d.sent);
  const right = await rect('#right');
  await select('#single', 0.99, 0.9);
  d = await dragTo(right.x + 40, right.y + 20);
  await check('a drop on an empty slot that admits the type', d.sent.length === 1 && JSON.stringify(d.sent[0].target) === '{"parent":"b2","slot":"right"}', d.sent);
  await select('#cols', 0.99, 0.1);
  d = await dragTo(right.x + 40, right.y + 20);
  await check('a block cannot be dropped into its own slots', d.sent.length === 0 || d.sent[0].target.parent !== 'b2', d.sent);
  await select('#hero');
  const g = await barRect('.bar.on button.grip');
  since = await mark();
  await page.mouse.move(g.cx, g.cy);
  await page.mouse.down();
  await page.mouse.move(single.x + 100, single.b + 5, { steps: 4 });
  await page.keyboard.press('Escape');
  await page.mouse.up();
  sent = await settled(since);
  await check('Escape ends a drag without tc-move', sent.length === 0 && (await hostAttr('data-drag')) === null, sent);

  // --- fields -------------------------------------------------------------------------------------
  await page.mouse.move(5, 5);
  const shout = await rect('#shout');
  await page.mouse.move(shout.cx, shout.cy);
  await nextFrame();
  let tips = await shadow((root) => [...root.querySelectorAll('.tip')].map((t) => t.textContent));
  await check('a field whose template changes the text shows the sidebarOnly tip', JSON.stringify(tips) === '["Change this in the form"]', tips);
  since = await mark();
  await page.mouse.click(shout.cx, shout.cy);
  sent = await settled(since);
  await check('a click on a "side" field only selects', JSON.stringify(types(sent)) === '["tc-pick"]' && (await hostAttr('data-editing')) === null, sent);
  const note = await rect('#note');
  await page.mouse.move(note.cx, note.cy);
  await nextFrame();
  tips = await shadow((root) => [...root.querySelectorAll('.tip')].map((t) => t.textContent));
  await check('a locked field shows the readonly tip', JSON.stringify(tips) === '["You may not change this field"]', tips);
  since = await mark();
  await clickAt('#img');
  sent = await next('tc-image', since);
  await check('a click on an image field sends tc-image', sent[0].block === 'b1' && sent[0].param === 'image', sent);

  since = await mark();
  await clickAt('#twin1', 0.02);
  await check('a click on a text field starts editing', (await hostAttr('data-editing')) === 'page.blocks/4/caption');
  await page.keyboard.press('End');
  await page.keyboard.type('ab');
  let inputs = await next('tc-input', since);
  await page.waitForFunction((s) => window.msgs.slice(s).filter((m) => m.type === 'tc-input').length >= 2, since, { timeout: 5000 });
  inputs = (await msgs()).slice(since).filter((m) => m.type === 'tc-input');
  const twin2 = await frame.evaluate(() => document.getElementById('twin2').textContent);
  await check('typing into a field shown twice: one tc-input per input and the twin follows', inputs.length === 2 && inputs[1].value === 'Twinab' && inputs[1].block === 'b5' && inputs[1].param === 'caption' && twin2 === 'Twinab', { inputs, twin2 });
  await post({ type: 'tc-set', block: 'b5', param: 'caption', value: 'Set\nby form' });
  await nextFrame();
  const afterSet = await frame.evaluate(() => [document.getElementById('twin1').innerHTML, document.getElementById('twin2').innerHTML]);
  await check('tc-set never overwrites the edited element, and sets the others as text', afterSet[0] === 'Twinab' && afterSet[1] === 'Set<br>by form', afterSet);
  since = await mark();
  await page.keyboard.press('Escape');
  sent = await settled(since);
  await check('leaving a changed field sends tc-commit', JSON.stringify(sent) === JSON.stringify([{ type: 'tc-commit', block: 'b5', param: 'caption', v: 2 }]) && (await hostAttr('data-editing')) === null, sent);
  await post({ type: 'tc-set', block: 'b5', param: 'caption', value: '<i>x</i>' });
  await nextFrame();
  await check('tc-set values are text, never markup', (await frame.evaluate(() => document.getElementById('twin1').innerHTML)) === '&lt;i&gt;x&lt;/i&gt;');

  since = await mark();
  await clickAt('#one');
  await clickAt('#dup', 0.95);
  sent = await settled(since);
  await check('leaving an unchanged field sends no tc-commit', !types(sent).includes('tc-commit') && types(sent).includes('tc-pick'), sent);
  await post({ type: 'tc-select', id: 'b1' });
  await nextFrame();
  const selBox = await shadow((root) => { const b = root.querySelector('.box:not(.hover)'); return b && b.getBoundingClientRect().top; });
  await check('of two blocks with one id the first is the one selected and outlined', Math.abs(selBox - ((await rect('#hero')).y - 1)) < 1.5, { selBox });

  const paste = (text) => frame.evaluate((t) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
  since = await mark();
  await clickAt('#one');
  await page.keyboard.press('End');
  await paste(' one\n\n  two \r\nthree');
  inputs = await next('tc-input', since);
  await check('paste into a "text" field gives one line', inputs.at(-1).value === 'Single one two three', inputs);
  await page.keyboard.press('Escape');
  since = await mark();
  await clickAt('#lead');
  await page.keyboard.press('Control+End');
  await paste('\nthree\nfour');
  inputs = await next('tc-input', since);
  await check('paste into a "textarea" field keeps the lines', inputs.at(-1).value === 'Line one\nLine two\nthree\nfour', inputs);
  await page.keyboard.press('Escape');

  // --- rich text ----------------------------------------------------------------------------------
  since = await mark();
  await clickAt('#body p', 0.1);
  await nextFrame();
  const richBar = await barRect('.bar.on');
  await check('a markdown field shows the rich-text toolbar', richBar && richBar.shown && (await hostAttr('data-editing')) === 'page.blocks/0/body', richBar);
  await frame.evaluate(() => {
    const t = document.querySelector('#body p').firstChild;
    const r = document.createRange();
    r.setStart(t, 0);
    r.setEnd(t, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await page.keyboard.press('Control+b');
  inputs = await next('tc-input', since);
  await nextFrame();
  inputs = (await msgs()).slice(since).filter((m) => m.type === 'tc-input');
  await check('Ctrl+B in a markdown field makes bold Markdown, sent as one tc-input', inputs.length === 1 && inputs[0].value === '**Some** **bold** words', inputs);
  await page.keyboard.press('Control+k');
  await nextFrame();
  const linkShown = await shadow((root) => getComputedStyle(root.querySelector('.links')).display !== 'none' && root.activeElement === root.querySelector('.links input'));
  await check('Ctrl+K opens the link box with the focus in its input', linkShown);
  since = await mark();
  await page.keyboard.type('ftp:x');
  await page.keyboard.press('Enter');
  await nextFrame();
  const invalid = await shadow((root) => root.querySelector('.links input').getAttribute('aria-invalid'));
  sent = (await msgs()).slice(since);
  await check('the link box ignores a scheme outside the list', invalid === 'true' && sent.length === 0, { invalid, sent });
  since = await mark();
  await shadow((root) => { root.querySelector('.links input').value = ''; });
  await shadow((root) => root.querySelector('.links input').focus());
  await page.keyboard.type('page/x');
  await page.keyboard.press('Enter');
  inputs = await next('tc-input', since);
  await check('the link box applies an address without scheme', inputs.at(-1).value === '**[Some](page/x)** **bold** words', inputs.at(-1));
  await nextFrame();
  since = await mark();
  await page.keyboard.press('Control+k');
  await nextFrame();
  const shownHref = await shadow((root) => root.querySelector('.links input').value);
  await shadow((root) => { root.querySelector('.links input').value = ''; });
  const applyBtn = await barRect('.links button');
  await page.mouse.click(applyBtn.cx, applyBtn.cy);
  inputs = await next('tc-input', since);
  await check('the link box shows the address of the link around the selection; an empty one removes the link', shownHref === 'page/x' && inputs.at(-1).value === '**Some** **bold** words', { shownHref, inputs });
  since = await mark();
  const h2btn = await barRect('.bar.on button[aria-label="Heading 2"]');
  await page.mouse.click(h2btn.cx, h2btn.cy);
  inputs = await next('tc-input', since);
  await check('a toolbar command keeps the field in editing and counts as input', inputs.at(-1).value === '## **Some** **bold** words' && (await hostAttr('data-editing')) === 'page.blocks/0/body', inputs);
  await nextFrame();

  // --- screenshots of the overlay in both themes ---------------------------------------------------
  const shots = paths.shots;
  {
    mkdirSync(shots, { recursive: true });
    for (const theme of ['light', 'dark']) {
      await page.keyboard.press('Escape');
      await post(config('edit', { theme, selected: 'b1' }));
      await frameScroll(0);
      await nextFrame();
      await page.mouse.move(shout.cx, shout.cy);
      await nextFrame();
      await page.screenshot({ path: join(shots, `visual-toolbar-${theme}.png`) });
      await clickAt('#body > *', 0.3);
      await page.mouse.move(inner.cx, inner.cy);
      await nextFrame();
      await page.screenshot({ path: join(shots, `visual-richtext-${theme}.png`) });
    }
    await page.keyboard.press('Escape');
  }

  // --- mode change stops editing --------------------------------------------------------------------
  await post(config('edit'));
  since = await mark();
  await clickAt('#inner p', 0.1);
  await page.keyboard.type('!');
  await post(config('pick'));
  sent = await next('tc-commit', since);
  await check('a tc-config with another mode stops editing', sent.length === 1 && (await hostAttr('data-editing')) === null, sent);

  // --- a script altered on its way is blocked by its integrity value --------------------------------
  alterScript = true;
  await page.goto(`${base}/visual-parent`);
  frame = page.frames().find((f) => f.url().includes('/preview/fixture-token'));
  await frame.waitForLoadState('load');
  await nextFrame();
  await check('a script altered in flight does not run: no tc-ready, no overlay', (await msgs()).length === 0 &&
    (await frame.evaluate(() => window.__tcVisual === undefined && !document.querySelector('tc-visual-editor'))));
  const blocked = problems.filter((p) => /integrity/.test(p));
  await check('the browser reports the integrity failure', blocked.length > 0, problems);

  // The browser itself reports the blocked form submission of the sandboxed document as a console
  // error; that is the block working, not a fault.
  problems.allow(/Blocked form submission to '.*' because the form's frame is sandboxed/);
  problems.allow(/Failed to find a valid digest in the 'integrity' attribute/);
});
