// The comment box with "@" mentions: typing "@" and the start of a name offers up to 8 people who
// may see the package (GET packages/{id}/mentions?q=); arrow keys move, Enter or Tab takes the
// person, Escape closes the list. The textarea stays the native field it was.
import type { JSX } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { type Candidate, notifyApi } from './api';

// The mention being typed before the caret: the "@" position and the name so far, or null.
export function mentionAt(text: string, caret: number): { start: number; query: string } | null {
  const m = /(?:^|[^\p{L}\p{N}_.@-])@([\p{L}\p{N}][\p{L}\p{N}._-]{0,62})?$/u.exec(text.slice(0, caret));
  if (!m) return null;
  const query = m[1] ?? '';
  return { start: caret - query.length - 1, query };
}

type Props = Omit<JSX.TextareaHTMLAttributes<HTMLTextAreaElement>, 'value' | 'onInput'> & {
  packageId: number;
  value: string;
  onValue: (v: string) => void;
};

export function MentionBox({ packageId, value, onValue, ...rest }: Props) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const listId = useId();
  const [at, setAt] = useState<{ start: number; query: string } | null>(null);
  const [options, setOptions] = useState<Candidate[]>([]);
  const [active, setActive] = useState(0);
  const seq = useRef(0);

  useEffect(() => {
    if (!at) {
      setOptions([]);
      return;
    }
    const mine = ++seq.current;
    const timer = setTimeout(() => {
      notifyApi.mentions(packageId, at.query).then(
        (list) => {
          if (mine !== seq.current) return;
          setOptions(list.slice(0, 8));
          setActive(0);
        },
        () => mine === seq.current && setOptions([]),
      );
    }, 150);
    return () => clearTimeout(timer);
  }, [packageId, at?.start, at?.query]);

  const look = (el: HTMLTextAreaElement) => setAt(el.selectionStart === el.selectionEnd ? mentionAt(el.value, el.selectionStart) : null);
  const take = (c: Candidate) => {
    const el = ref.current;
    if (!el || !at) return;
    const end = at.start + 1 + at.query.length;
    const next = value.slice(0, at.start) + '@' + c.username + ' ' + value.slice(end);
    onValue(next);
    setAt(null);
    const caret = at.start + c.username.length + 2;
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(caret, caret);
    });
  };
  const open = !!at && options.length > 0;
  const onKeyDown = (e: KeyboardEvent) => {
    if (!open) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      setActive((a) => (a + step + options.length) % options.length);
    } else if (e.key === 'Enter' || e.key === 'Tab') {
      e.preventDefault();
      take(options[active]!);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setAt(null);
    }
  };
  return (
    <div class="mention-box">
      <textarea
        {...rest}
        ref={ref}
        value={value}
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open ? `${listId}-${active}` : undefined}
        onInput={(e) => {
          onValue(e.currentTarget.value);
          look(e.currentTarget);
        }}
        onKeyDown={onKeyDown}
        onKeyUp={(e) => {
          if (e.key === 'ArrowLeft' || e.key === 'ArrowRight' || e.key === 'Home' || e.key === 'End') look(e.currentTarget);
        }}
        onClick={(e) => look(e.currentTarget)}
        onBlur={() => setTimeout(() => setAt(null), 150)}
      />
      {open && (
        <ul class="mention-list" id={listId} role="listbox" aria-label={t('mentions.label')}>
          {options.map((c, i) => (
            <li
              key={c.id}
              id={`${listId}-${i}`}
              role="option"
              aria-selected={i === active}
              class={i === active ? 'active' : undefined}
              onMouseDown={(e) => {
                e.preventDefault();
                take(c);
              }}
            >
              <strong>{c.name}</strong> <span class="muted">@{c.username}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
