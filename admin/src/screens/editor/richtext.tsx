// A rich-text field ("richtext", "html") edited as formatted text: a content-editable box with a
// small toolbar (bold, italic, link, lists, headings 2 and 3, paragraph) and a source view of the
// markup. The field's value changes only when the person edits it, so an untouched value is saved
// exactly as it was read; an edit stores the cleaned markup of the blocks it touched and the others
// as they were (markup.ts). A value that the formatted view would change beyond that (markup it
// cannot show, blocks it would rearrange) is edited as source, here and when it comes from
// elsewhere, so nothing of it is lost unseen.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { linkAction } from '../../../visual/src/links.js';
import { t } from '../../i18n';
import { Icon, type IconName } from '../../ui/icons';
import { Button } from '../../ui/ui';
import { fillBox, formatBlocks, keepCaret, keeps, markupOf, pastedFormatting, settleBlocks, type BlockFormat } from './markup';

type Command = 'bold' | 'italic' | 'bulletList' | 'numberedList' | 'heading2' | 'heading3' | 'paragraph' | 'unlink';

// Each button's face: letters that every font has, or an icon drawn in the bundle.
const commands: [Command, string | { icon: IconName }][] = [
  ['bold', 'B'],
  ['italic', 'I'],
  ['bulletList', { icon: 'list' }],
  ['numberedList', { icon: 'numbered' }],
  ['heading2', 'H2'],
  ['heading3', 'H3'],
  ['paragraph', { icon: 'pilcrow' }],
];

// Enter makes a paragraph, as the stored markup has it (a browser's own default is a division).
const paragraphs = () => document.execCommand('defaultParagraphSeparator', false, 'p');

// Lists and headings are this field's own (markup.ts): a browser's list and block commands put
// them inside the paragraph or heading they start from.
const blockFormats: Partial<Record<Command, BlockFormat>> = { bulletList: 'ul', numberedList: 'ol', heading2: 'h2', heading3: 'h3', paragraph: 'p' };

function run(box: HTMLElement, name: Command) {
  const format = blockFormats[name];
  if (format) formatBlocks(box, format);
  else document.execCommand(name, false);
}

// `current` answers the field's value at the moment of the call (`value` is the one last drawn).
export function RichText({
  id,
  value,
  current,
  label,
  disabled,
  describedBy,
  required,
  onValue,
  onDone,
}: {
  id: string;
  value: string;
  current: () => string;
  label: string;
  disabled: boolean;
  describedBy?: string;
  required?: boolean;
  onValue: (v: string) => void;
  onDone: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  // The last value this field wrote: a different value came from elsewhere (undo, the frame).
  const mine = useRef<string | null>(null);
  // Whether the formatted view keeps the value; one it does not keep stays in the source view.
  // (asked while the source is shown: the formatted view keeps what it writes itself).
  const [source, setSource] = useState(() => !keeps(value));
  const kept = useMemo(() => !source || keeps(value), [value, source]);
  const keepId = `${id}-keep`;
  const [link, setLink] = useState<{ range: Range | null; href: string; bad: boolean } | null>(null);
  // Set after a paste whose formatting was left behind; cleared when the person leaves the field.
  const [plainPaste, setPlainPaste] = useState(false);

  // A drawn value can be older than what the box shows: keys typed between the drawing and this
  // effect have already moved the field on. Only the field's value as it is now counts, and the
  // box is replaced only when that value is neither this field's own last one nor what it shows.
  // The caret of a person in the box stays on the same characters, or goes to the end of what
  // changed (after undo, where the text was typed).
  useEffect(() => {
    const el = box.current;
    if (!el || source) return;
    const v = current();
    if (v === mine.current) return;
    mine.current = v;
    if (v === markupOf(el)) return;
    // (A read-only field may be looked at formatted: nothing is written from it.)
    if (!disabled && !keeps(v)) return setSource(true);
    const replace = () => fillBox(el, v);
    if (document.activeElement === el) keepCaret(el, replace);
    else replace();
  }, [value, source]); // eslint-disable-line react-hooks/exhaustive-deps

  const changed = (composing = false) => {
    const el = box.current;
    if (!el) return;
    // Rearranging the box during a composition would break it; its end comes as input again.
    if (!composing) settleBlocks(el);
    const v = markupOf(el);
    mine.current = v;
    onValue(v);
  };
  const command = (name: Command) => {
    box.current?.focus();
    paragraphs();
    try {
      document.execCommand('styleWithCSS', false, 'false');
    } catch {
      /* the browser keeps its default */
    }
    if (box.current) run(box.current, name);
    changed();
    onDone();
  };
  const openLink = () => {
    const s = getSelection();
    const range = s && s.rangeCount && box.current?.contains(s.getRangeAt(0).commonAncestorContainer) ? s.getRangeAt(0).cloneRange() : null;
    const a = range
      ? (range.commonAncestorContainer.nodeType === Node.ELEMENT_NODE
          ? (range.commonAncestorContainer as Element)
          : range.commonAncestorContainer.parentElement
        )?.closest('a')
      : null;
    setLink({ range, href: a?.getAttribute('href') ?? '', bad: false });
  };
  const applyLink = () => {
    if (!link) return;
    const act = linkAction(link.href);
    if (act.kind === 'ignore') return setLink({ ...link, bad: true });
    box.current?.focus();
    const s = getSelection();
    if (link.range && s) {
      s.removeAllRanges();
      s.addRange(link.range);
    }
    if (act.kind === 'remove') document.execCommand('unlink');
    else if (link.range && !link.range.collapsed) document.execCommand('createLink', false, act.href ?? '');
    else {
      const a = document.createElement('a');
      a.setAttribute('href', act.href ?? '');
      a.textContent = act.href ?? '';
      document.execCommand('insertHTML', false, a.outerHTML);
    }
    setLink(null);
    changed();
    onDone();
  };

  return (
    <div class={`ed-rich${disabled ? ' is-disabled' : ''}`}>
      <div class="ed-rich-bar" role="toolbar" aria-label={t('editor.rich.toolbar', { field: label })} aria-controls={id}>
        {commands.map(([name, text]) => (
          <button
            key={name}
            type="button"
            class={`ed-rich-btn ed-rich-${name}`}
            disabled={disabled || source}
            aria-label={t('editor.rich.' + name)}
            title={t('editor.rich.' + name)}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => command(name)}
          >
            {typeof text === 'string' ? text : <Icon name={text.icon} size={16} />}
          </button>
        ))}
        <button
          type="button"
          class="ed-rich-btn"
          disabled={disabled || source}
          aria-label={t('editor.rich.link')}
          title={t('editor.rich.link')}
          onMouseDown={(e) => e.preventDefault()}
          onClick={openLink}
        >
          <Icon name="link" size={16} />
        </button>
        <button
          type="button"
          class="ed-rich-btn"
          disabled={disabled || source}
          aria-label={t('editor.rich.unlink')}
          title={t('editor.rich.unlink')}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => command('unlink')}
        >
          <Icon name="unlink" size={16} />
        </button>
        <button
          type="button"
          class="ed-rich-btn ed-rich-source"
          aria-pressed={source}
          disabled={source && !kept && !disabled}
          aria-describedby={source && !kept ? keepId : undefined}
          onClick={() => (setSource(!source), (mine.current = null))}
        >
          {t('editor.rich.source')}
        </button>
      </div>
      {link && (
        <div class="ed-rich-link">
          <input
            type="text"
            aria-label={t('editor.rich.linkAddress')}
            placeholder="https://…"
            value={link.href}
            aria-invalid={link.bad ? 'true' : undefined}
            onInput={(e) => setLink({ ...link, href: (e.currentTarget as HTMLInputElement).value, bad: false })}
            onKeyDown={(e) => {
              if (e.key === 'Enter') (e.preventDefault(), applyLink());
              else if (e.key === 'Escape') (e.preventDefault(), setLink(null));
            }}
            ref={(el) => el?.focus()}
          />
          <Button small onClick={applyLink}>
            {t('editor.rich.apply')}
          </Button>
          {link.bad && (
            <span class="field-error" role="alert">
              {t('editor.rich.linkInvalid')}
            </span>
          )}
        </div>
      )}
      {source ? (
        <>
          {!kept && (
            <div class="hint" id={keepId}>
              {t('editor.rich.sourceOnly')}
            </div>
          )}
          <textarea
            id={id}
            class="mono"
            rows={8}
            disabled={disabled}
            aria-describedby={describedBy}
            aria-required={required || undefined}
            value={value}
            onInput={(e) => onValue((e.currentTarget as HTMLTextAreaElement).value)}
            onBlur={onDone}
          />
        </>
      ) : (
        <div
          ref={box}
          id={id}
          class="ed-rich-text"
          role="textbox"
          aria-multiline="true"
          aria-label={label}
          aria-describedby={describedBy}
          aria-required={required || undefined}
          aria-disabled={disabled || undefined}
          contentEditable={!disabled}
          onFocus={paragraphs}
          onInput={(e) => changed((e as InputEvent).isComposing)}
          onCompositionEnd={() => changed()}
          onBlur={() => (setPlainPaste(false), onDone())}
          onPaste={(e) => {
            // Pasted text comes in as text; formatting is the toolbar's, and the person is told
            // when some was left behind.
            e.preventDefault();
            setPlainPaste(pastedFormatting(e.clipboardData?.getData('text/html') ?? ''));
            document.execCommand('insertText', false, e.clipboardData?.getData('text/plain') ?? '');
          }}
        />
      )}
      <div class="hint ed-rich-note" role="status">
        {plainPaste && !source ? t('editor.rich.pastedPlain') : ''}
      </div>
    </div>
  );
}
