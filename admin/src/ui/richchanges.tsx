// A changed rich-text value as a reviewer needs it: both values formatted as the editor shows them
// (cleaned by the editor's own rules; links drawn as links but not followed) with the words that
// went and came marked, the changes the words do not show named in a sentence each (a link's
// target, formatting, heading levels, list structure), and the markup of both one click away, as
// text. A text whose visible characters stay while its value changes says so and shows both
// values with the invisible characters named.
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { t } from '../i18n';
import { cleanMarkup } from '../screens/editor/markup';
import { richDiff, SEP, tokensOf, visibleChars, type Hidden, type Token } from './richdiff';
import { align } from './worddiff';

export const isRichType = (type: string) => type === 'richtext' || type === 'html';

const parse = (html: string) => new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html').body;

// Wraps the words of `marked` in `tag` elements, the consecutive words of one text node in one.
function markWords(tokens: Token[], marked: Set<number>, tag: 'ins' | 'del') {
  const runs: { node: Node; start: number; end: number }[] = [];
  let cur: (typeof runs)[number] | null = null;
  tokens.forEach((tk, i) => {
    if (!marked.has(i) || tk.word === SEP || !tk.node) return void (cur = null);
    const end = tk.start! + tk.word.length;
    if (cur && cur.node === tk.node) cur.end = end;
    else runs.push((cur = { node: tk.node as unknown as Node, start: tk.start!, end }));
  });
  // Back to front: splitting a text node keeps the offsets of the runs before in it.
  for (const r of runs.reverse()) {
    const range = document.createRange();
    range.setStart(r.node, r.start);
    range.setEnd(r.node, r.end);
    range.surroundContents(document.createElement(tag));
  }
}

// The formatted value in a detached element: links become look-alikes that lead nowhere.
function formatted(html: string): HTMLElement {
  const box = document.createElement('div');
  box.append(cleanMarkup(html));
  for (const a of Array.from(box.querySelectorAll('a'))) {
    const span = document.createElement('span');
    span.className = 'chg-link';
    span.append(...Array.from(a.childNodes));
    a.replaceWith(span);
  }
  return box;
}

function Formatted({ box }: { box: HTMLElement }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.replaceChildren(...Array.from((box.cloneNode(true) as HTMLElement).childNodes));
  }, [box]);
  return <div class="chg-rich-body" ref={ref} />;
}

// A stored rich-text value, formatted.
export function RichValue({ html }: { html: string }) {
  const box = useMemo(() => formatted(html), [html]);
  return <Formatted box={box} />;
}

const clip = (s: string, max = 60) => (s.length > max ? s.slice(0, max - 1) + '…' : s);

function formatName(marks: string): string {
  if (!marks) return t('package.changes.format.none');
  return marks
    .split(',')
    .map((m) => t('package.changes.format.' + m))
    .join(', ');
}

function blockName(block: string): string {
  const m = /^(ul|ol)(\d+)$/.exec(block);
  if (m) return t(`package.changes.block.${m[1]}${m[2] === '1' ? '' : 'Level'}`, { level: Number(m[2]) });
  if (/^h\d$/.test(block)) return t('package.changes.block.heading', { level: Number(block[1]) });
  return t('package.changes.block.' + (block === 'quote' || block === 'pre' ? block : 'p'));
}

export function hiddenText(h: Hidden): string {
  const text = clip(h.text);
  if (h.aspect === 'link') {
    if (!h.from) return t('package.changes.linkAdded', { text, to: h.to });
    if (!h.to) return t('package.changes.linkRemoved', { text, from: h.from });
    return t('package.changes.link', { text, from: h.from, to: h.to });
  }
  const name = h.aspect === 'format' ? formatName : blockName;
  return t('package.changes.restyled', { text, from: name(h.from), to: name(h.to) });
}

// The hidden changes shown at most; the rest are counted.
const MAX_HIDDEN = 30;

export function RichOldNew({ from, to }: { from: string; to: string }) {
  const view = useMemo(() => {
    const [oldBox, newBox] = [formatted(from), formatted(to)];
    const [a, b] = [tokensOf(oldBox), tokensOf(newBox)];
    const went = new Set<number>();
    const came = new Set<number>();
    for (const s of align(
      a.map((x) => x.word),
      b.map((x) => x.word),
    ))
      if (s.op === 'del') went.add(s.a);
      else if (s.op === 'add') came.add(s.b);
    markWords(a, went, 'del');
    markWords(b, came, 'ins');
    return { oldBox, newBox, diff: richDiff(tokensOf(parse(from)), tokensOf(parse(to))) };
  }, [from, to]);
  const { hidden, sameWords } = view.diff;
  return (
    <div class="chg-rich">
      <div class="chg-side chg-old">
        <span class="chg-side-label">{t('package.changes.before')}</span>
        {from.trim() ? <Formatted box={view.oldBox} /> : <em class="muted">{t('package.changes.empty')}</em>}
      </div>
      <div class="chg-side chg-new">
        <span class="chg-side-label">{t('package.changes.after')}</span>
        {to.trim() ? <Formatted box={view.newBox} /> : <em class="muted">{t('package.changes.empty')}</em>}
      </div>
      {hidden.length > 0 && (
        <div class="chg-hidden">
          <p>{t('package.changes.hiddenTitle')}</p>
          <ul>
            {hidden.slice(0, MAX_HIDDEN).map((h, i) => (
              <li key={i} data-aspect={h.aspect}>
                {hiddenText(h)}
              </li>
            ))}
          </ul>
          {hidden.length > MAX_HIDDEN && <p class="muted">{t('package.changes.hiddenMore', { count: hidden.length - MAX_HIDDEN })}</p>}
        </div>
      )}
      {sameWords && !hidden.length && <p class="chg-hidden">{t('package.changes.markupOnly')}</p>}
      <details class="chg-markup">
        <summary>{t('package.changes.showMarkup')}</summary>
        <p class="chg-side-label">{t('package.changes.before')}</p>
        <pre>
          <code>{from}</code>
        </pre>
        <p class="chg-side-label">{t('package.changes.after')}</p>
        <pre>
          <code>{to}</code>
        </pre>
      </details>
    </div>
  );
}

// A text whose visible characters stayed while its value changed.
export function SameLooking({ from, to }: { from: string; to: string }) {
  return (
    <div class="chg-rich">
      <p class="chg-hidden">{t('package.changes.sameLooking')}</p>
      <div class="chg-side chg-old">
        <span class="chg-side-label">{t('package.changes.before')}</span>
        <code class="chg-raw">{visibleChars(from)}</code>
      </div>
      <div class="chg-side chg-new">
        <span class="chg-side-label">{t('package.changes.after')}</span>
        <code class="chg-raw">{visibleChars(to)}</code>
      </div>
    </div>
  );
}
