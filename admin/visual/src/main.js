// The visual editor that runs inside every preview document. It finds the blocks, lists, slots
// and fields the CMS marks in the page, draws outlines, toolbars and insert buttons in an overlay
// of its own (a shadow tree), lets the editor type into text fields in place, and reports every
// wish to the front end by postMessage (protocol version 2). It stores nothing and makes no
// request. Everything runs on the document's one event loop; redraws are merged per frame.
import { BLOCK, LIST, SLOT, parseBlockStart, listKeyOf, splitField, splitSlotKey, admits, bestDrop } from './markers.js';
import { textValue, plainText, normalise, markdownValue, RICH } from './serialise.js';
import { linkAction } from './links.js';
import { icon } from './icons.js';
import { CSS, THEMES } from './style.js';

const VERSION = 2;
const LINK_PLACEHOLDER = 'https://… oder /seite';

// The server's origin, read from the script's own address; "" when it cannot be told.
function ownOrigin() {
  try {
    const src = document.currentScript && document.currentScript.src;
    if (!src) return '';
    const o = new URL(src).origin;
    return o && o !== 'null' ? o : '';
  } catch {
    return '';
  }
}

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function start() {
  if (window.__tcVisual) return;
  window.__tcVisual = true;
  const origin = ownOrigin();

  // --- state -------------------------------------------------------------------------------
  const scanned = { blocks: [], lists: [], index: new Map(), byId: new Map(), byPath: new Map(), filled: new Set() };
  let cfg = { mode: 'off', blocks: {}, roots: {}, labels: {}, theme: 'light' };
  let selected = '';
  let hoverBlock = '';
  let hoverField = null;
  let down = null;
  let edit = null; // {el, block, param, path, mode, ptype, html, ce, spell}
  let drag = null; // {id, block, info, target, label, x, y, cands, userSelect}
  let savedRange = null;
  let linkAnchor = null;
  let tbKey = '';
  let tbWidth = 0;
  let richWidth = 0;
  let out = null; // the fragment a redraw builds its boxes in
  const late = []; // the redraw's writes to the persistent toolbars, run after its reads
  let frame = 0;
  let scrollTimer = 0;

  const L = (k) => (typeof cfg.labels[k] === 'string' ? cfg.labels[k] : k);
  const info = (id) => (isObj(cfg.blocks[id]) ? cfg.blocks[id] : null);
  const own = (id) => !!(info(id) && info(id).own);
  const blockOf = (id) => scanned.byId.get(id) || null;
  const isGlobal = (b, inf) => !!((b && b.global) || (inf && inf.global));
  const firstOwn = (ids) => ids.find(own) || '';
  const typeOf = (b, inf) => (inf && typeof inf.type === 'string' && inf.type) || (b && b.type) || '';

  function send(msg) {
    msg.v = VERSION;
    try {
      window.parent.postMessage(msg, origin || '*');
    } catch {
      window.parent.postMessage(msg, '*');
    }
  }

  // --- overlay -----------------------------------------------------------------------------
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const host = document.createElement('tc-visual-editor');
  host.setAttribute('aria-hidden', 'false');
  const root = host.attachShadow({ mode: 'open' });
  const style = document.createElement('style');
  style.textContent = CSS;
  const layer = el('div', 'layer');
  const boxes = el('div');
  const toolbar = el('div', 'bar');
  toolbar.setAttribute('role', 'toolbar');
  const rich = el('div', 'bar');
  rich.setAttribute('role', 'toolbar');
  const linkBox = el('div', 'bar links');
  const linkInput = el('input');
  linkInput.type = 'text';
  linkInput.setAttribute('aria-label', 'link');
  const linkApply = el('button', 'wide');
  linkBox.append(linkInput, linkApply);
  layer.append(boxes, toolbar, rich, linkBox);
  root.append(style, layer);
  const inOverlay = (t) => t === host || (t && host.contains(t));

  function applyTheme() {
    const vars = THEMES[cfg.theme] || THEMES.light;
    for (const [k, v] of Object.entries(vars)) layer.style.setProperty(k, v);
  }
  applyTheme();
  host.setAttribute('data-mode', 'off');

  function button(iconName, label, onClick, cls) {
    const b = el('button', cls);
    b.type = 'button';
    if (iconName) b.appendChild(icon(iconName));
    if (cls && cls.includes('wide')) b.appendChild(document.createTextNode(label));
    else {
      b.title = label;
      b.setAttribute('aria-label', label);
    }
    b.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (!b.disabled) onClick(e);
    });
    return b;
  }

  // --- scan --------------------------------------------------------------------------------
  function endMarker(start, text) {
    for (let n = start.nextSibling; n; n = n.nextSibling) {
      if (n.nodeType === Node.COMMENT_NODE && n.data === text) return n;
    }
    return null;
  }
  function scan() {
    const walker = document.createTreeWalker(document, NodeFilter.SHOW_COMMENT);
    for (let c = walker.nextNode(); c; c = walker.nextNode()) {
      const t = c.data;
      if (t.startsWith(BLOCK)) {
        const p = parseBlockStart(t.slice(BLOCK.length));
        if (!p) continue;
        const end = endMarker(c, '/' + BLOCK + p.id);
        const els = [];
        for (let n = c.nextSibling; n && n !== end; n = n.nextSibling) {
          if (n.nodeType === Node.ELEMENT_NODE) els.push(n);
        }
        const b = { ...p, list: listKeyOf(p.path), start: c, end, els };
        scanned.blocks.push(b);
        for (const e of els) {
          const ids = scanned.index.get(e);
          if (ids) ids.push(b.id);
          else scanned.index.set(e, [b.id]);
        }
        if (!scanned.byId.has(b.id)) scanned.byId.set(b.id, b);
        scanned.byPath.set(b.path, b);
        scanned.filled.add(b.list);
      } else if (t.startsWith(LIST) || t.startsWith(SLOT)) {
        const kind = t.startsWith(LIST) ? 'blocks' : 'slot';
        const key = t.slice(kind === 'blocks' ? LIST.length : SLOT.length);
        scanned.lists.push({ key, kind, start: c, end: endMarker(c, '/' + t) });
      }
    }
  }

  function blocksUnder(node) {
    const ids = [];
    for (let n = node && node.nodeType === Node.ELEMENT_NODE ? node : node && node.parentElement; n; n = n.parentElement) {
      const rec = scanned.index.get(n);
      if (!rec) continue;
      for (let i = rec.length - 1; i >= 0; i--) if (!ids.includes(rec[i])) ids.push(rec[i]);
    }
    return ids;
  }
  function fieldOf(e) {
    const f = splitField(e.getAttribute('data-tc-field'));
    if (!f) return null;
    const b = scanned.byPath.get(f.path);
    return b ? { block: b.id, b, param: f.param, path: e.getAttribute('data-tc-field') } : null;
  }
  const fieldAncestor = (t) => {
    const e = t && (t.nodeType === Node.ELEMENT_NODE ? t : t.parentElement);
    return e ? e.closest('[data-tc-field]') : null;
  };
  const fieldEls = (path) => [...document.querySelectorAll('[data-tc-field]')].filter((e) => e.getAttribute('data-tc-field') === path);

  // --- geometry ----------------------------------------------------------------------------
  const view = () => ({ w: document.documentElement.clientWidth || window.innerWidth, h: window.innerHeight });
  // One range serves every measurement: each new range stays live, and so costs every later
  // change of the document, until it is collected.
  const probe = document.createRange();
  function rangeRect(start, end) {
    if (!start || !start.parentNode) return null;
    const r = probe;
    r.setStartAfter(start);
    if (end && end.parentNode === start.parentNode) r.setEndBefore(end);
    else r.setEnd(start.parentNode, start.parentNode.childNodes.length);
    return r.getBoundingClientRect();
  }
  function bounds(b) {
    let l = Infinity,
      t = Infinity,
      r = -Infinity,
      bt = -Infinity;
    for (const e of b.els) {
      const x = e.getBoundingClientRect();
      if (!x.width && !x.height) continue;
      l = Math.min(l, x.left);
      t = Math.min(t, x.top);
      r = Math.max(r, x.right);
      bt = Math.max(bt, x.bottom);
    }
    if (l !== Infinity) return { left: l, top: t, right: r, bottom: bt, width: r - l, height: bt - t };
    const x = rangeRect(b.start, b.end);
    if (!x || (!x.width && !x.height)) return null;
    return { left: x.left, top: x.top, right: x.right, bottom: x.bottom, width: x.width, height: x.height };
  }
  // The range between a list's markers; an empty range has no box of its own and takes its
  // parent's, a range without width the horizontal extent of the parent.
  function listRect(list, v) {
    const parent = list.start.parentElement;
    // A list lies inside its markers' parent: one far outside the view needs no closer look.
    if (v && parent) {
      const p = parent.getBoundingClientRect();
      if (p.bottom < -40 || p.top > v.h + 40) return null;
    }
    let x = rangeRect(list.start, list.end);
    if (!x) return null;
    if (!x.width && !x.height && parent) x = parent.getBoundingClientRect();
    let { left, right } = x;
    if (!x.width && parent) {
      const p = parent.getBoundingClientRect();
      left = p.left;
      right = p.right;
    }
    if (right - left < 160) right = left + 160;
    return { left, right, top: x.top, bottom: Math.max(x.bottom, x.top + 40) };
  }
  const place = (e, x, y, w, h) => {
    e.style.position = 'absolute';
    e.style.left = x + 'px';
    e.style.top = y + 'px';
    if (w !== undefined) e.style.width = w + 'px';
    if (h !== undefined) e.style.height = h + 'px';
  };
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

  // --- fields (inline editing) -------------------------------------------------------------
  function fieldMode(e) {
    if (cfg.mode !== 'edit' || !e) return null;
    const f = fieldOf(e);
    if (!f) return null;
    const inf = info(f.block);
    if (!inf || !inf.own || isGlobal(f.b, inf) || !isObj(inf.params) || !isObj(inf.params[f.param])) return null;
    const p = inf.params[f.param];
    if (p.access !== 'editable') return 'locked';
    if (p.type === 'image') return 'image';
    if (p.type === 'text' || p.type === 'textarea') {
      for (const d of e.querySelectorAll('*')) if (d.nodeName !== 'BR') return 'side';
      return normalise(plainText(e)) === normalise(typeof p.value === 'string' ? p.value : '') ? 'text' : 'side';
    }
    if (p.type === 'markdown') {
      for (const d of e.querySelectorAll('*')) if (!RICH.has(d.nodeName.toUpperCase())) return 'side';
      return 'markdown';
    }
    return 'side';
  }
  const serialise = () => (edit.mode === 'markdown' ? markdownValue(edit.el) : textValue(edit.el, edit.ptype));
  let plainOnly = false;

  function startEdit(e, mode, pos) {
    if (edit && edit.el === e) return;
    stopEdit();
    const f = fieldOf(e);
    const p = info(f.block).params[f.param];
    edit = {
      el: e,
      block: f.block,
      param: f.param,
      path: f.path,
      mode,
      ptype: p.type,
      html: e.innerHTML,
      ce: e.getAttribute('contenteditable'),
      spell: e.getAttribute('spellcheck'),
    };
    plainOnly = false;
    if (mode === 'text') {
      try {
        e.contentEditable = 'plaintext-only';
        plainOnly = e.contentEditable === 'plaintext-only';
      } catch {
        plainOnly = false;
      }
    }
    if (!plainOnly) e.contentEditable = 'true';
    e.spellcheck = true;
    host.setAttribute('data-editing', f.path);
    if (mode === 'markdown') {
      try {
        document.execCommand('defaultParagraphSeparator', false, 'p');
        document.execCommand('styleWithCSS', false, false);
      } catch {
        // the browser keeps its own defaults
      }
    }
    e.focus({ preventScroll: true });
    if (pos) {
      let r = null;
      if (document.caretRangeFromPoint) r = document.caretRangeFromPoint(pos.x, pos.y);
      else if (document.caretPositionFromPoint) {
        const cp = document.caretPositionFromPoint(pos.x, pos.y);
        if (cp) {
          r = document.createRange();
          r.setStart(cp.offsetNode, cp.offset);
        }
      }
      if (r && e.contains(r.startContainer)) {
        const s = window.getSelection();
        s.removeAllRanges();
        s.addRange(r);
      }
    }
    redraw();
  }

  function stopEdit() {
    if (!edit) return;
    const e = edit;
    edit = null;
    host.removeAttribute('data-editing');
    if (e.ce === null) e.el.removeAttribute('contenteditable');
    else e.el.setAttribute('contenteditable', e.ce);
    if (e.spell === null) e.el.removeAttribute('spellcheck');
    else e.el.setAttribute('spellcheck', e.spell);
    if (e.el.innerHTML !== e.html) send({ type: 'tc-commit', block: e.block, param: e.param });
    closeLinkBox(false);
    redraw();
  }

  function onInput() {
    if (!edit) return;
    const value = serialise();
    const html = edit.el.innerHTML;
    for (const twin of fieldEls(edit.path)) if (twin !== edit.el && twin.innerHTML !== html) twin.innerHTML = html;
    send({ type: 'tc-input', block: edit.block, param: edit.param, value });
    redraw();
  }

  // Focuses the edited field and puts a saved selection back into it.
  function refocus() {
    edit.el.focus({ preventScroll: true });
    if (savedRange) {
      const s = window.getSelection();
      s.removeAllRanges();
      s.addRange(savedRange);
    }
  }

  // Runs editing commands as one input: the input events they fire themselves are left to the
  // single tc-input that follows.
  let commanding = false;
  function asOneInput(fn) {
    commanding = true;
    try {
      fn();
    } finally {
      commanding = false;
    }
    onInput();
  }

  function richCommand(name) {
    if (!edit || edit.mode !== 'markdown') return;
    refocus();
    savedRange = null;
    asOneInput(() => command(name));
  }
  function command(name) {
    const x = (c, v) => document.execCommand(c, false, v);
    switch (name) {
      case 'bold':
        x('bold');
        break;
      case 'italic':
        x('italic');
        break;
      case 'unlink':
        x('unlink');
        break;
      case 'bulletList':
        x('insertUnorderedList');
        break;
      case 'numberedList':
        x('insertOrderedList');
        break;
      case 'heading2':
        x('formatBlock', 'h2');
        break;
      case 'heading3':
        x('formatBlock', 'h3');
        break;
      case 'paragraph':
        x('formatBlock', 'p');
        break;
      case 'clear':
        x('removeFormat');
        x('formatBlock', 'p');
        break;
    }
  }

  function buildRich() {
    richWidth = 0;
    rich.replaceChildren();
    const cmd = (ic, key) => button(ic, L(key), () => richCommand(key));
    rich.append(
      cmd('bold', 'bold'),
      cmd('italic', 'italic'),
      button('link', L('link'), () => openLinkBox()),
      cmd('unlink', 'unlink'),
      el('span', 'sep'),
      cmd('bullets', 'bulletList'),
      cmd('numbers', 'numberedList'),
      el('span', 'sep'),
      cmd('h2', 'heading2'),
      cmd('h3', 'heading3'),
      cmd('para', 'paragraph'),
      cmd('clear', 'clear'),
    );
    linkApply.replaceChildren(icon('check'), document.createTextNode(L('apply')));
    linkInput.placeholder = typeof cfg.labels.linkPlaceholder === 'string' ? cfg.labels.linkPlaceholder : LINK_PLACEHOLDER;
  }
  // Toolbar and link-box buttons keep the focus in the edited field.
  for (const bar of [rich, toolbar])
    bar.addEventListener('mousedown', (e) => {
      if (e.target !== linkInput) e.preventDefault();
    });

  function openLinkBox() {
    if (!edit || edit.mode !== 'markdown') return;
    const s = window.getSelection();
    savedRange = s.rangeCount && edit.el.contains(s.getRangeAt(0).commonAncestorContainer) ? s.getRangeAt(0).cloneRange() : null;
    linkAnchor = null;
    if (savedRange) {
      let n = savedRange.commonAncestorContainer;
      if (n.nodeType !== Node.ELEMENT_NODE) n = n.parentElement;
      const a = n && n.closest('a');
      if (a && edit.el.contains(a)) linkAnchor = a;
    }
    linkInput.value = linkAnchor ? linkAnchor.getAttribute('href') || '' : '';
    linkInput.removeAttribute('aria-invalid');
    linkBox.classList.add('on');
    redraw();
    linkInput.focus({ preventScroll: true });
  }
  function closeLinkBox(back) {
    if (!linkBox.classList.contains('on')) return;
    linkBox.classList.remove('on');
    if (back && edit) refocus();
    savedRange = null;
    linkAnchor = null;
  }
  function applyLink() {
    if (!edit) return;
    const act = linkAction(linkInput.value);
    if (act.kind === 'ignore') {
      linkInput.setAttribute('aria-invalid', 'true');
      return;
    }
    const a = linkAnchor;
    const range = savedRange;
    closeLinkBox(true);
    asOneInput(() => setLink(act, a, range));
  }
  function setLink(act, a, range) {
    const s = window.getSelection();
    if (act.kind === 'remove') {
      if (a) {
        const r = document.createRange();
        r.selectNodeContents(a);
        s.removeAllRanges();
        s.addRange(r);
      }
      document.execCommand('unlink');
    } else if (a) {
      a.setAttribute('href', act.href);
    } else if (range && !range.collapsed) {
      document.execCommand('createLink', false, act.href);
    } else {
      const link = document.createElement('a');
      link.setAttribute('href', act.href);
      link.textContent = act.href;
      document.execCommand('insertHTML', false, link.outerHTML);
    }
  }
  linkApply.addEventListener('click', (e) => {
    e.preventDefault();
    applyLink();
  });
  linkInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      applyLink();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeLinkBox(true);
      redraw();
    }
  });

  // --- block toolbar -----------------------------------------------------------------------
  function buildToolbar(b, inf, empty) {
    toolbar.replaceChildren();
    const id = b.id;
    const glob = isGlobal(b, inf);
    if (inf.move) {
      const grip = button('grip', L('move'), () => {}, 'grip');
      grip.addEventListener('pointerdown', (e) => startDrag(e, b, inf));
      toolbar.append(grip);
    }
    const name = el('span', 'name');
    if (glob) name.append(el('span', 'badge', L('global')));
    name.append(document.createTextNode(inf.label || typeOf(b, inf) || '?'));
    toolbar.append(name);
    if (empty) toolbar.append(el('span', 'note', L('emptyBlock')));
    if (inf.move) {
      const up = button('up', L('moveUp'), () => send({ type: 'tc-step', id, dir: -1 }));
      up.disabled = inf.index === 0;
      const dn = button('down', L('moveDown'), () => send({ type: 'tc-step', id, dir: 1 }));
      dn.disabled = !!inf.last;
      const dup = button('copy', L('duplicate'), () => send({ type: 'tc-duplicate', id }));
      dup.disabled = !!inf.full;
      toolbar.append(
        el('span', 'sep'),
        up,
        dn,
        dup,
        button('trash', L('delete'), () => send({ type: 'tc-delete', id }), 'del'),
      );
    }
    if (glob) {
      if (inf.editGlobal) {
        const gid = inf.global || b.global;
        toolbar.append(
          el('span', 'sep'),
          button('pen', L('editGlobal'), () => send({ type: 'tc-edit-global', gid }), 'wide'),
        );
      }
      return;
    }
    const slots = isObj(inf.slots) ? inf.slots : {};
    const wide = [];
    for (const [slot, s] of Object.entries(slots)) {
      if (!isObj(s) || !s.editable || slotFull(s)) continue;
      const label = L('insertIn').replace('{{slot}}', typeof s.label === 'string' && s.label ? s.label : slot);
      wide.push(button('plus', label, () => send({ type: 'tc-insert', target: { parent: id, slot } }), 'wide'));
    }
    toolbar.append(
      el('span', 'sep'),
      ...wide,
      button('gear', L('settings'), () => send({ type: 'tc-settings', id })),
    );
  }
  const slotFull = (s) => Number(s.max) > 0 && Number(s.count) >= Number(s.max);

  // Shows the block toolbar next to the block (a write, run after every read of the redraw).
  // Its width is measured once after each rebuild. It sits above the block; with no room there,
  // at the view's top edge, at the block's left or right or the view's right where that leaves
  // the block's texts free (it never covers them), else below the block.
  function drawToolbar(b, r, v) {
    const inf = info(b.id);
    if (!r || r.bottom < 0 || r.top > v.h || r.right < 0 || r.left > v.w) return false;
    const empty = !isGlobal(b, inf) && r.height < 16;
    const key = JSON.stringify([b.id, inf, L('move'), empty, cfg.labels]);
    // The boxes of the block's texts (of the text itself, not of its element).
    const texts = [];
    const textBox = (f) => {
      probe.selectNodeContents(f);
      texts.push(probe.getBoundingClientRect());
    };
    for (const e of b.els) {
      if (e.hasAttribute('data-tc-field')) textBox(e);
      for (const f of e.querySelectorAll('[data-tc-field]')) textBox(f);
    }
    late.push(() => {
      if (key !== tbKey) {
        tbKey = key;
        buildToolbar(b, inf, empty);
        tbWidth = 0;
      }
      toolbar.classList.add('on');
      if (!tbWidth) tbWidth = toolbar.offsetWidth;
      const p = toolbarPlace(r, v, tbWidth, texts);
      place(toolbar, p.x, p.y);
    });
    return true;
  }
  const TB_H = 36;
  const hits = (x, y, w, rects) => rects.some((t) => (t.width || t.height) && x < t.right && x + w > t.left && y < t.bottom && y + TB_H > t.top);
  function toolbarPlace(r, v, w, texts) {
    const xs = [clamp(r.left, 4, v.w - w - 4), clamp(r.right - w, 4, v.w - w - 4), Math.max(4, v.w - w - 4)];
    const x = xs[0];
    const above = r.top - TB_H - 4;
    if (above >= 4) return { x, y: Math.min(above, v.h - 40) };
    for (const cx of xs) if (!hits(cx, 4, w, texts)) return { x: cx, y: 4 };
    const below = r.bottom + 6;
    if (below <= v.h - 40) return { x, y: below };
    return { x, y: 4 };
  }

  function insertButtons(b, r, v) {
    const inf = info(b.id);
    if (!inf || !inf.move || inf.full || !r) return;
    const cx = (r.left + r.right) / 2 - 12;
    for (const [where, y] of [
      ['before', r.top],
      ['after', r.bottom],
    ]) {
      if (y < -12 || y > v.h + 12) continue;
      const btn = button('plus', L('insert'), () => send({ type: 'tc-insert', target: { ref: b.id, where } }), 'ins');
      place(btn, cx, y - 12);
      out.append(btn);
    }
  }

  // Empty lists with a target: roots the front end marks editable, slots of own blocks that take more.
  function emptyTargets() {
    const out = [];
    for (const list of scanned.lists) {
      if (scanned.filled.has(list.key)) continue;
      if (list.kind === 'blocks') {
        const ri = cfg.roots[list.key];
        if (isObj(ri) && ri.editable) out.push({ list, target: { root: list.key }, allow: ri.allow, path: null });
      } else {
        const s = splitSlotKey(list.key);
        const b = s && scanned.byPath.get(s.path);
        const inf = b && info(b.id);
        const slot = inf && inf.own && isObj(inf.slots) && inf.slots[s.slot];
        if (isObj(slot) && slot.editable && !slotFull(slot)) out.push({ list, target: { parent: b.id, slot: s.slot }, allow: slot.allow, path: b.path });
      }
    }
    return out;
  }

  // An empty list that takes blocks gets room of its own in the page while the frame edits: an
  // element between the list's markers as tall as the marker drawn over it, so the marker
  // covers nothing of the page around it. Outside mode "edit" the page is as rendered.
  const rooms = new Map(); // scanned list → its element
  const ROOM_HEIGHT = 44;
  function syncRooms(targets) {
    const want = new Set(targets.map((t) => t.list));
    for (const [list, room] of rooms) {
      if (want.has(list)) continue;
      room.remove();
      rooms.delete(list);
    }
    for (const list of want) {
      if (rooms.has(list) || !list.start.parentNode) continue;
      const room = document.createElement('tc-list-room');
      room.setAttribute('aria-hidden', 'true');
      room.style.cssText = `all:initial;display:block;box-sizing:border-box;min-width:160px;height:${ROOM_HEIGHT}px;margin:6px 0`;
      list.start.after(room);
      rooms.set(list, room);
    }
  }

  // --- drawing -----------------------------------------------------------------------------
  function redraw() {
    if (!frame) frame = requestAnimationFrame(draw);
  }
  function outline(b, r, hovered) {
    const inf = info(b.id);
    const glob = isGlobal(b, inf);
    const box = el('div', 'box' + (hovered ? ' hover' : '') + (glob ? ' glob' : ''));
    place(box, r.left - 1, r.top - 1, Math.max(r.width + 2, 160), Math.max(r.height + 2, 2));
    out.append(box);
    const chip = hovered || cfg.mode !== 'edit' || !own(b.id);
    if (!chip) return;
    const c = el('div', 'chip' + (glob ? ' glob' : ''));
    c.append(el('span', '', (inf && inf.label) || typeOf(b, inf) || '?'));
    if (glob) c.append(el('span', 'tag', L('global')));
    else if (cfg.mode === 'edit' && !own(b.id)) c.append(el('span', 'tag', L('notHere')));
    place(c, r.left - 1, Math.max(r.top - 20, 0));
    out.append(c);
  }
  function draw() {
    frame = 0;
    // The page's room for the markers first: every box below is measured after it.
    const targets = cfg.mode === 'edit' ? emptyTargets() : [];
    syncRooms(targets);
    if (cfg.mode === 'off') {
      boxes.replaceChildren();
      toolbar.classList.remove('on');
      rich.classList.remove('on');
      linkBox.classList.remove('on');
      return;
    }
    // Every box is built into a detached fragment while the page's boxes are read; the overlay
    // is written once at the end, so the redraw forces no layout in between.
    out = document.createDocumentFragment();
    late.length = 0;
    const v = view();
    let toolbarShown = false;
    // 1. fields
    if (hoverField && !drag && (!edit || hoverField !== edit.el)) {
      const m = fieldMode(hoverField);
      if (m) {
        const r = hoverField.getBoundingClientRect();
        const box = el('div', 'field' + (m === 'locked' ? ' muted' : ''));
        place(box, r.left, r.top, r.width, r.height);
        out.append(box);
        if (m === 'locked' || m === 'side') {
          const tip = el('div', 'tip');
          tip.append(icon(m === 'locked' ? 'lock' : 'side'), el('span', '', L(m === 'locked' ? 'readonly' : 'sidebarOnly')));
          let y = r.bottom + 6;
          if (y > v.h - 30) y = Math.max(r.top - 30, 4);
          place(tip, clamp(r.left, 4, v.w - 330), y);
          out.append(tip);
        }
      }
    }
    if (edit) {
      const r = edit.el.getBoundingClientRect();
      const box = el('div', 'field editing');
      place(box, r.left - 2, r.top - 2, r.width + 4, r.height + 4);
      out.append(box);
      const markdown = edit.mode === 'markdown';
      late.push(() => {
        if (!markdown) return rich.classList.remove('on');
        rich.classList.add('on');
        if (!richWidth) richWidth = rich.offsetWidth;
        let y = r.top - 40;
        if (y < 4) y = r.bottom + 8;
        y = clamp(y, 4, v.h - 44);
        const x = clamp(r.left, 4, v.w - (richWidth || 400) - 4);
        place(rich, x, y);
        if (linkBox.classList.contains('on')) place(linkBox, Math.min(x, v.w - 280), y + 40);
      });
    } else {
      late.push(() => {
        rich.classList.remove('on');
        linkBox.classList.remove('on');
      });
    }
    // 2. outlines
    const sel = blockOf(selected);
    if (hoverBlock && hoverBlock !== selected && !drag) {
      const b = blockOf(hoverBlock);
      const r = b && bounds(b);
      if (r) outline(b, r, true);
    }
    const selRect = sel && bounds(sel);
    if (selRect) outline(sel, selRect, false);
    // 3. edit tools
    if (cfg.mode === 'edit' && !drag) {
      for (const t of targets) {
        const r = listRect(t.list, v);
        if (!r || r.bottom < -40 || r.top > v.h + 40) continue;
        const btn = button('plus', L('emptyList'), () => send({ type: 'tc-insert', target: t.target }), 'empty wide');
        place(btn, r.left, r.top, r.right - r.left, Math.max(r.bottom - r.top, 40));
        out.append(btn);
      }
      if (!edit) {
        if (sel && own(sel.id)) {
          insertButtons(sel, selRect, v);
          toolbarShown = drawToolbar(sel, selRect, v);
        }
        if (hoverBlock && hoverBlock !== selected && own(hoverBlock)) {
          const b = blockOf(hoverBlock);
          insertButtons(b, b && bounds(b), v);
        }
      }
    }
    if (!toolbarShown) late.push(() => toolbar.classList.remove('on'));
    // 4. dragging
    if (drag) {
      const t = drag.target;
      if (t) {
        const ind = el('div', t.box ? 'drop' : 'line');
        if (t.box) place(ind, t.x1, t.y - 20, t.x2 - t.x1);
        else place(ind, t.x1, t.y - 2, t.x2 - t.x1);
        out.append(ind);
      }
      const g = el('div', 'ghost', drag.label);
      place(g, drag.x + 12, drag.y + 12);
      out.append(g);
    }
    boxes.replaceChildren(out);
    out = null;
    for (const write of late) write();
  }

  // --- dragging ----------------------------------------------------------------------------
  function candidates() {
    const d = drag;
    const out = [];
    const dType = typeOf(d.block, d.info);
    const dGlob = isGlobal(d.block, d.info);
    const inside = (path) => path === d.block.path || path.startsWith(d.block.path + '/');
    for (const b of scanned.byId.values()) {
      const inf = info(b.id);
      if (b.id === d.id || !inf || !inf.own || !inf.move || inside(b.path)) continue;
      if (b.list !== d.block.list && (!admits(inf.listAllow, dType, dGlob) || inf.full)) continue;
      const r = bounds(b);
      if (!r) continue;
      out.push({ x1: r.left, x2: r.right, y: r.top, target: { ref: b.id, where: 'before' } });
      out.push({ x1: r.left, x2: r.right, y: r.bottom, target: { ref: b.id, where: 'after' } });
    }
    for (const t of emptyTargets()) {
      if (t.path !== null && inside(t.path)) continue;
      if (!admits(t.allow, dType, dGlob)) continue;
      const r = listRect(t.list);
      if (!r) continue;
      out.push({ x1: r.left, x2: Math.max(r.right, r.left + 160), y: r.top + 20, target: t.target, box: true });
    }
    return out;
  }
  function startDrag(e, b, inf) {
    if (e.button !== 0 || cfg.mode !== 'edit') return;
    e.preventDefault();
    e.stopPropagation();
    stopEdit();
    const de = document.documentElement;
    drag = {
      id: b.id,
      block: b,
      info: inf,
      target: null,
      label: inf.label || typeOf(b, inf) || '?',
      x: e.clientX,
      y: e.clientY,
      userSelect: de.style.userSelect,
    };
    de.style.userSelect = 'none';
    host.setAttribute('data-drag', b.id);
    window.addEventListener('pointermove', onDragMove, true);
    window.addEventListener('pointerup', onDragEnd, true);
    window.addEventListener('keydown', onDragKey, true);
    redraw();
  }
  function onDragMove(e) {
    if (!drag) return;
    e.preventDefault();
    drag.x = e.clientX;
    drag.y = e.clientY;
    const v = view();
    if (e.clientY < 40) window.scrollBy(0, -18);
    else if (e.clientY > v.h - 40) window.scrollBy(0, 18);
    drag.target = bestDrop(candidates(), e.clientX, e.clientY);
    redraw();
  }
  function endDrag() {
    window.removeEventListener('pointermove', onDragMove, true);
    window.removeEventListener('pointerup', onDragEnd, true);
    window.removeEventListener('keydown', onDragKey, true);
    document.documentElement.style.userSelect = drag.userSelect;
    host.removeAttribute('data-drag');
    drag = null;
    redraw();
  }
  function onDragEnd(e) {
    if (!drag) return;
    e.preventDefault();
    drag.target = bestDrop(candidates(), e.clientX, e.clientY);
    const { id, target } = drag;
    endDrag();
    if (target) send({ type: 'tc-move', id, target: target.target });
  }
  function onDragKey(e) {
    if (e.key !== 'Escape' || !drag) return;
    e.preventDefault();
    e.stopPropagation();
    endDrag();
  }

  // --- events ------------------------------------------------------------------------------
  const opts = true;
  document.addEventListener(
    'pointerover',
    (e) => {
      if (cfg.mode === 'off' || inOverlay(e.target)) return;
      const ids = blocksUnder(e.target);
      const hb = (cfg.mode === 'edit' ? firstOwn(ids) : '') || ids[0] || '';
      const hf = fieldAncestor(e.target);
      if (hb !== hoverBlock || hf !== hoverField) {
        hoverBlock = hb;
        hoverField = hf;
        redraw();
      }
    },
    opts,
  );
  document.addEventListener(
    'pointerout',
    (e) => {
      if (e.relatedTarget || (!hoverBlock && !hoverField)) return;
      hoverBlock = '';
      hoverField = null;
      redraw();
    },
    opts,
  );
  document.addEventListener(
    'pointerdown',
    (e) => {
      if (!inOverlay(e.target)) down = { x: e.clientX, y: e.clientY };
    },
    opts,
  );
  document.addEventListener(
    'click',
    (e) => {
      if (inOverlay(e.target)) return;
      const t = e.target;
      const te = t && (t.nodeType === Node.ELEMENT_NODE ? t : t.parentElement);
      const a = te && te.closest('a[href]');
      if (a && !a.getAttribute('href').startsWith('#')) e.preventDefault();
      if (edit && edit.el.contains(t)) {
        e.preventDefault();
        return;
      }
      if (cfg.mode === 'off') return;
      const ids = blocksUnder(t);
      if (!ids.length) {
        stopEdit();
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      selected = (cfg.mode === 'edit' ? firstOwn(ids) : '') || ids[0];
      send({ type: 'tc-pick', ids });
      const fe = fieldAncestor(t);
      const m = fe ? fieldMode(fe) : null;
      if (m === 'text' || m === 'markdown') startEdit(fe, m, down);
      else {
        stopEdit();
        if (m === 'image') {
          const f = fieldOf(fe);
          send({ type: 'tc-image', block: f.block, param: f.param });
        }
      }
      redraw();
    },
    opts,
  );
  document.addEventListener('submit', (e) => e.preventDefault(), opts);

  document.addEventListener(
    'keydown',
    (e) => {
      const k = String(e.key || '').toLowerCase();
      const mod = e.ctrlKey || e.metaKey;
      if (mod && (k === 'z' || k === 'y')) {
        if (cfg.mode !== 'edit') return;
        e.preventDefault();
        stopEdit();
        send({ type: k === 'y' || e.shiftKey ? 'tc-redo' : 'tc-undo' });
        return;
      }
      if (mod && k === 's') {
        e.preventDefault();
        stopEdit();
        send({ type: 'tc-save' });
        return;
      }
      if (!edit || inOverlay(e.target)) return;
      if (k === 'escape') {
        e.preventDefault();
        const f = edit.el;
        stopEdit();
        f.blur();
      } else if (mod && edit.mode === 'markdown' && (k === 'b' || k === 'i')) {
        e.preventDefault();
        richCommand(k === 'b' ? 'bold' : 'italic');
      } else if (mod && edit.mode === 'markdown' && k === 'k') {
        e.preventDefault();
        openLinkBox();
      }
    },
    opts,
  );

  const inEdited = (t) => edit && t && edit.el.contains(t);
  document.addEventListener(
    'input',
    (e) => {
      if (!commanding && inEdited(e.target)) onInput();
    },
    opts,
  );
  document.addEventListener(
    'beforeinput',
    (e) => {
      if (!inEdited(e.target)) return;
      const t = e.inputType || '';
      if (edit.mode !== 'markdown' && t.startsWith('format')) e.preventDefault();
      else if (edit.ptype === 'text' && (t === 'insertParagraph' || t === 'insertLineBreak')) e.preventDefault();
      else if (edit.ptype === 'textarea' && !plainOnly && t === 'insertParagraph') {
        e.preventDefault();
        document.execCommand('insertLineBreak');
      }
    },
    opts,
  );
  document.addEventListener(
    'paste',
    (e) => {
      if (!inEdited(e.target)) return;
      e.preventDefault();
      let text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
      if (edit.ptype === 'text') text = text.replace(/\s*[\r\n]\s*/g, ' ');
      document.execCommand('insertText', false, text);
    },
    opts,
  );
  document.addEventListener(
    'focusout',
    (e) => {
      if (!inEdited(e.target)) return;
      const f = edit.el;
      setTimeout(() => {
        if (!edit || edit.el !== f) return;
        const a = document.activeElement;
        if (a === host || (a && f.contains(a))) return;
        stopEdit();
      }, 0);
    },
    opts,
  );

  window.addEventListener(
    'scroll',
    () => {
      redraw();
      clearTimeout(scrollTimer);
      scrollTimer = setTimeout(() => send({ type: 'tc-scroll', y: Math.round(window.scrollY) }), 120);
    },
    { passive: true },
  );
  window.addEventListener('resize', redraw);
  document.addEventListener('load', redraw, true);

  // --- messages from the front end ---------------------------------------------------------
  function onConfig(d) {
    cfg = {
      mode: ['edit', 'pick', 'off'].includes(d.mode) ? d.mode : 'off',
      blocks: isObj(d.blocks) ? d.blocks : {},
      roots: isObj(d.roots) ? d.roots : {},
      labels: isObj(d.labels) ? d.labels : {},
      theme: d.theme === 'dark' ? 'dark' : 'light',
    };
    if ('selected' in d) selected = d.selected === false || d.selected === null || d.selected === undefined ? '' : String(d.selected);
    host.setAttribute('data-mode', cfg.mode);
    applyTheme();
    buildRich();
    if (cfg.mode !== 'edit') stopEdit();
    if (cfg.mode === 'off') {
      hoverBlock = '';
      hoverField = null;
    }
    redraw();
  }
  function onSelect(d) {
    selected = d.id === false || d.id === null || d.id === undefined ? '' : String(d.id);
    const b = blockOf(selected);
    if (d.scroll && b) {
      const r = bounds(b);
      if (!r || r.bottom < 0 || r.top > window.innerHeight) {
        const target = b.els[0] || b.start.parentElement;
        if (target) target.scrollIntoView({ behavior: 'smooth', block: 'center' });
      }
    }
    redraw();
  }
  function onSet(d) {
    const b = typeof d.block === 'string' ? blockOf(d.block) : null;
    if (!b || typeof d.param !== 'string') return;
    const text = typeof d.value === 'string' ? d.value : d.value === null || d.value === undefined ? '' : String(d.value);
    for (const e of fieldEls(b.path + '/' + d.param)) {
      if (edit && e === edit.el) continue;
      const nodes = [];
      text.split('\n').forEach((line, i) => {
        if (i) nodes.push(document.createElement('br'));
        nodes.push(document.createTextNode(line));
      });
      e.replaceChildren(...nodes);
    }
    redraw();
  }
  window.addEventListener('message', (e) => {
    if (e.source !== window.parent) return;
    if (origin && e.origin !== origin) return;
    const d = e.data;
    if (!isObj(d) || typeof d.type !== 'string') return;
    if (d.type === 'tc-config') onConfig(d);
    else if (d.type === 'tc-select') onSelect(d);
    else if (d.type === 'tc-set') onSet(d);
  });

  // --- start -------------------------------------------------------------------------------
  function restoreScroll() {
    const m = /tpy=(\d+(?:\.\d+)?)/.exec(location.hash);
    if (m) window.scrollTo(0, Number(m[1]));
  }
  function ready() {
    scan();
    document.documentElement.appendChild(host);
    const fields = [];
    for (const e of document.querySelectorAll('[data-tc-field]')) {
      const f = fieldOf(e);
      if (f) fields.push({ block: f.block, param: f.param });
    }
    send({
      type: 'tc-ready',
      blocks: scanned.blocks.map((b) => ({ id: b.id, path: b.path, type: b.type, global: b.global })),
      lists: scanned.lists.map((l) => l.key),
      fields,
    });
    restoreScroll();
    if (document.readyState !== 'complete') window.addEventListener('load', restoreScroll, { once: true });
    if (typeof ResizeObserver === 'function') new ResizeObserver(redraw).observe(document.documentElement);
  }
  buildRich();
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
}

start();
