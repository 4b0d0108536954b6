// A rich-text field ("richtext", "html") edited as formatted text: a content-editable box with a
// small toolbar (bold, italic, link, lists, headings 2 and 3, paragraph) and a source view of the
// markup. The field's value changes only when the person edits it, so an untouched value is saved
// exactly as it was read; an edit stores the cleaned markup (markup.ts). A value holding markup
// the formatted view cannot keep opens as source, so nothing of it is lost unseen.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { linkAction } from '../../../visual/src/links.js';
import { t } from '../../i18n';
import { Button } from '../../ui/ui';
import { cleanMarkup, markupOf } from './markup';

type Command = 'bold' | 'italic' | 'bulletList' | 'numberedList' | 'heading2' | 'heading3' | 'paragraph' | 'unlink';

const commands: [Command, string][] = [
  ['bold', 'B'],
  ['italic', 'I'],
  ['bulletList', '•'],
  ['numberedList', '1.'],
  ['heading2', 'H2'],
  ['heading3', 'H3'],
  ['paragraph', '¶'],
];

function run(name: Command) {
  const x = (c: string, v?: string) => document.execCommand(c, false, v);
  switch (name) {
    case 'bold': return x('bold');
    case 'italic': return x('italic');
    case 'bulletList': return x('insertUnorderedList');
    case 'numberedList': return x('insertOrderedList');
    case 'heading2': return x('formatBlock', 'h2');
    case 'heading3': return x('formatBlock', 'h3');
    case 'paragraph': return x('formatBlock', 'p');
    case 'unlink': return x('unlink');
  }
}

export function RichText({ id, value, label, disabled, describedBy, required, onValue, onDone }: { id: string; value: string; label: string; disabled: boolean; describedBy?: string; required?: boolean; onValue: (v: string) => void; onDone: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  // The last value this field wrote: a different value came from elsewhere (undo, the frame).
  const mine = useRef<string | null>(null);
  const lost = useMemo(() => cleanMarkup(value).lost, []); // eslint-disable-line react-hooks/exhaustive-deps
  const [source, setSource] = useState(lost);
  const [link, setLink] = useState<{ range: Range | null; href: string; bad: boolean } | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el || source || value === mine.current) return;
    mine.current = value;
    el.replaceChildren(cleanMarkup(value).frag);
  }, [value, source]);

  const changed = () => {
    const el = box.current;
    if (!el) return;
    const v = markupOf(el);
    mine.current = v;
    onValue(v);
  };
  const command = (name: Command) => {
    box.current?.focus();
    try {
      document.execCommand('styleWithCSS', false, 'false');
    } catch {
      /* the browser keeps its default */
    }
    run(name);
    changed();
    onDone();
  };
  const openLink = () => {
    const s = getSelection();
    const range = s && s.rangeCount && box.current?.contains(s.getRangeAt(0).commonAncestorContainer) ? s.getRangeAt(0).cloneRange() : null;
    const a = range ? (range.commonAncestorContainer.nodeType === Node.ELEMENT_NODE ? (range.commonAncestorContainer as Element) : range.commonAncestorContainer.parentElement)?.closest('a') : null;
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
          <button key={name} type="button" class={`ed-rich-btn ed-rich-${name}`} disabled={disabled || source} aria-label={t('editor.rich.' + name)} title={t('editor.rich.' + name)} onMouseDown={(e) => e.preventDefault()} onClick={() => command(name)}>
            {text}
          </button>
        ))}
        <button type="button" class="ed-rich-btn" disabled={disabled || source} aria-label={t('editor.rich.link')} title={t('editor.rich.link')} onMouseDown={(e) => e.preventDefault()} onClick={openLink}>
          🔗
        </button>
        <button type="button" class="ed-rich-btn" disabled={disabled || source} aria-label={t('editor.rich.unlink')} title={t('editor.rich.unlink')} onMouseDown={(e) => e.preventDefault()} onClick={() => command('unlink')}>
          ⌀
        </button>
        <button type="button" class="ed-rich-btn ed-rich-source" aria-pressed={source} onClick={() => (setSource(!source), (mine.current = null))}>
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
          {lost && <div class="hint">{t('editor.rich.sourceOnly')}</div>}
          <textarea id={id} class="mono" rows={8} disabled={disabled} aria-describedby={describedBy} aria-required={required || undefined} value={value} onInput={(e) => onValue((e.currentTarget as HTMLTextAreaElement).value)} onBlur={onDone} />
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
          onInput={changed}
          onBlur={onDone}
          onPaste={(e) => {
            // Pasted text comes in as text; formatting is the toolbar's.
            e.preventDefault();
            document.execCommand('insertText', false, e.clipboardData?.getData('text/plain') ?? '');
          }}
        />
      )}
    </div>
  );
}
