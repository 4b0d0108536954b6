// The inputs of the editor by field type: text, long text and markdown, booleans, options as a
// select, numbers, images and files through the media picker, references through the lookups,
// block lists, and anything else as checked JSON. A read-only field is shown disabled with its
// reason; in a form that is read-only as a whole the reason stands once above it (`lockNoteId`)
// and the fields only point to it.
import type { ComponentChildren } from 'preact';
import { computed } from '@preact/signals';
import { useEffect, useId, useMemo, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { lang, t } from '../../i18n';
import { Icon } from '../../ui/icons';
import { Button } from '../../ui/ui';
import { editorApi, type Json, type MediaFile, type ParamOut } from './api';
import { FilePreview, MediaPicker } from './media';
import { RichText } from './richtext';
export { fieldName } from './names';
import { getIn, type EditorStore, type Path } from './store';

// One input's description: a field of the item or a parameter of a block.
export type InputMeta = Pick<ParamOut, 'name' | 'label' | 'type' | 'required' | 'options' | 'collection' | 'access'>;

// The draft's value at path; the component is drawn again only when that value changes (not on
// every change of the draft).
export function useDraftValue(ed: EditorStore, path: Path): Json | undefined {
  const key = path.join('\u0000');
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => computed(() => getIn(ed.draft.value, path)), [ed, key]).value;
}

export interface InputCtx {
  ed: EditorStore;
  packageId: number;
  // Why nothing can be changed here (null: editable as far as the field's access allows).
  lock: string | null;
  // Why a read-only field of the key is read-only.
  fieldReason: (key: string) => string;
  // The languages the CMS reports for the object (its language versions); empty when it reports
  // none, and "Language" stays a text box.
  languages?: string[];
}

const longText = new Set(['textarea', 'markdown']);
const plainText = new Set(['text', 'string', 'slug', 'url', 'email', 'tel', 'color', 'date', 'datetime', 'time']);
// The native input of a typed text field.
const inputTypes: Record<string, string> = { url: 'url', email: 'email', tel: 'tel', color: 'color', date: 'date', datetime: 'datetime-local', time: 'time' };

// A stored value as the native input shows it ("" when it cannot); the stored text itself is only
// replaced once the person changes the input.
export function nativeValue(type: string, v: Json | undefined): string {
  const s = typeof v === 'string' ? v : v == null ? '' : String(v);
  switch (type) {
    case 'date':
      return /^\d{4}-\d{2}-\d{2}/.test(s) ? s.slice(0, 10) : '';
    case 'datetime': {
      const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(:\d{2})?)/.exec(s);
      return m ? `${m[1]}T${m[2]}` : '';
    }
    case 'time':
      return /^\d{2}:\d{2}(:\d{2})?$/.test(s) ? s : '';
    case 'color':
      return /^#[0-9a-fA-F]{6}$/.test(s) ? s.toLowerCase() : '';
    default:
      return s;
  }
}

const richValue = (v: Json | undefined) => (typeof v === 'string' ? v : '');

// The kind of input a type gets.
export function inputKind(m: InputMeta): string {
  if (m.options?.length) return 'select';
  if (m.type === 'boolean') return 'boolean';
  if (m.type === 'richtext' || m.type === 'html') return 'rich';
  if (longText.has(m.type)) return 'long';
  if (m.type === 'number' || m.type === 'integer') return 'number';
  if (m.type === 'image' || m.type === 'file') return 'media';
  if (m.type === 'page') return 'page';
  if (m.type === 'form') return 'form';
  if (m.collection || m.type === 'reference') return 'item';
  if (plainText.has(m.type)) return 'text';
  return 'json';
}

// The text that says why a field cannot be changed, null when it can.
export function readonlyReason(ctx: InputCtx, m: InputMeta, key: string): string | null {
  return ctx.lock ?? (m.access === 'readonly' ? ctx.fieldReason(key) : null);
}

// The element above a locked form that says why nothing in it can be changed.
export const lockNoteId = 'ed-lock-note';

// The mark of a field that cannot be changed; the reason is said beside it or above the form.
function LockMark() {
  return (
    <span class="ed-lock-mark" aria-hidden="true">
      <Icon name="lock" size={14} />
    </span>
  );
}

function Labelled({
  id,
  label,
  required,
  reason,
  locked,
  error,
  children,
  hint,
}: {
  id: string;
  label: string;
  required?: boolean;
  reason: string | null;
  locked?: boolean;
  error?: string | null;
  hint?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <div class={`field${error ? ' field-invalid' : ''}`}>
      <div class="ed-label">
        <label for={id}>{label}</label>
        {required && (
          <span class="req" aria-hidden="true">
            *
          </span>
        )}
        {locked && <LockMark />}
      </div>
      {children}
      {hint && <div class="hint">{hint}</div>}
      {reason && (
        <div class="hint ed-readonly" id={id + '-ro'}>
          {t('editor.readonly', { reason })}
        </div>
      )}
      {error && (
        <div class="field-error" id={id + '-err'} role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

export function FieldInput({ ctx, path, meta, fieldKey, optional }: { ctx: InputCtx; path: Path; meta: InputMeta; fieldKey: string; optional?: boolean }) {
  const id = useId();
  const { ed } = ctx;
  const value = useDraftValue(ed, path);
  const disabled = !!readonlyReason(ctx, meta, fieldKey);
  // A field says its own reason; the lock of the whole form is said once, above it.
  const reason = ctx.lock ? null : readonlyReason(ctx, meta, fieldKey);
  const label = meta.label || meta.name;
  const describedBy = reason ? id + '-ro' : ctx.lock ? lockNoteId : undefined;
  const set = (v: Json | undefined) => ed.setParam(path, v);
  // A field the object may leave empty (the root page's address part) carries no required mark.
  const required = !!meta.required && !optional;
  meta = { ...meta, required };
  const common = { id, disabled, 'aria-describedby': describedBy, 'aria-required': required || undefined, onBlur: () => ed.commitStep(), 'data-key': fieldKey };
  const languages = meta.name === 'lang' && path.length === 1 ? (ctx.languages ?? []) : [];
  const kind = languages.length && !meta.options?.length ? 'lang' : inputKind(meta);
  switch (kind) {
    case 'boolean':
      return (
        <div class="check">
          <input type="checkbox" {...common} checked={value === true} onChange={(e) => (set((e.currentTarget as HTMLInputElement).checked), ed.commitStep())} />
          <div>
            <label for={id}>{label}</label>
            {disabled && <LockMark />}
            {reason && (
              <div class="hint ed-readonly" id={id + '-ro'}>
                {t('editor.readonly', { reason })}
              </div>
            )}
          </div>
        </div>
      );
    case 'select':
      return (
        <Labelled id={id} label={label} required={meta.required} reason={reason} locked={disabled}>
          <select
            {...common}
            value={typeof value === 'string' ? value : value == null ? '' : String(value)}
            onChange={(e) => (set((e.currentTarget as HTMLSelectElement).value), ed.commitStep())}
          >
            <option value="">{t('editor.none')}</option>
            {meta.options!.map((o) => (
              <option key={o} value={o}>
                {o}
              </option>
            ))}
          </select>
        </Labelled>
      );
    case 'lang': {
      const cur = typeof value === 'string' ? value : '';
      const list = cur && !languages.includes(cur) ? [cur, ...languages] : languages;
      return (
        <Labelled id={id} label={label} required={meta.required} reason={reason} locked={disabled}>
          <select {...common} value={cur} onChange={(e) => (set((e.currentTarget as HTMLSelectElement).value), ed.commitStep())}>
            <option value="">{t('editor.none')}</option>
            {list.map((l) => (
              <option key={l} value={l}>
                {languageLabel(l)}
              </option>
            ))}
          </select>
        </Labelled>
      );
    }
    case 'rich':
      return (
        <Labelled id={id} label={label} required={meta.required} reason={reason} locked={disabled}>
          <RichText
            id={id}
            value={richValue(value)}
            current={() => richValue(getIn(ed.draft.peek(), path))}
            disabled={disabled}
            describedBy={describedBy}
            required={meta.required}
            label={label}
            onValue={(v) => set(v)}
            onDone={() => ed.commitStep()}
          />
        </Labelled>
      );
    case 'long':
      return (
        <Labelled
          id={id}
          label={label}
          required={meta.required}
          reason={reason}
          locked={disabled}
          hint={meta.type === 'markdown' ? t('editor.markdownHint') : undefined}
        >
          <textarea
            {...common}
            class={meta.type === 'markdown' ? 'mono' : undefined}
            rows={meta.type === 'markdown' ? 8 : 4}
            value={typeof value === 'string' ? value : ''}
            onInput={(e) => set((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </Labelled>
      );
    case 'number':
      return (
        <Labelled id={id} label={label} required={meta.required} reason={reason} locked={disabled}>
          <input
            {...common}
            type="number"
            step={meta.type === 'integer' ? 1 : 'any'}
            value={typeof value === 'number' ? String(value) : ''}
            onInput={(e) => {
              const s = (e.currentTarget as HTMLInputElement).value;
              set(s === '' ? null : Number(s));
            }}
          />
        </Labelled>
      );
    case 'media':
      return (
        <Labelled id={id} label={label} required={meta.required} reason={reason} locked={disabled}>
          <MediaInput
            ctx={ctx}
            id={id}
            value={value}
            disabled={disabled}
            describedBy={describedBy}
            image={meta.type === 'image'}
            onValue={(v) => (set(v), ed.commitStep())}
          />
        </Labelled>
      );
    case 'item':
    case 'page':
    case 'form':
      return (
        <Labelled id={id} label={label} required={meta.required} reason={reason} locked={disabled}>
          <RefSelect ctx={ctx} kind={kind} collection={meta.collection ?? 0} common={common} value={value} onValue={(v) => (set(v), ed.commitStep())} />
        </Labelled>
      );
    case 'text': {
      const type = inputTypes[meta.type] ?? 'text';
      const shown = nativeValue(meta.type, value);
      return (
        <Labelled id={id} label={label} required={meta.required} reason={reason} locked={disabled}>
          <span class={type === 'color' ? 'ed-color' : 'ed-typed'}>
            <input {...common} type={type} value={shown} onInput={(e) => set((e.currentTarget as HTMLInputElement).value)} />
            {type === 'color' && (
              <>
                <code>{shown || t('editor.none')}</code>
                {shown && !disabled && (
                  <Button small kind="ghost" onClick={() => (set(''), ed.commitStep())}>
                    {t('editor.media.clear')}
                  </Button>
                )}
              </>
            )}
          </span>
        </Labelled>
      );
    }
    default:
      return <JsonInput ctx={ctx} id={id} label={label} required={meta.required} reason={reason} common={common} value={value} set={set} />;
  }
}

// A language code with its name in the interface language where the browser knows it.
function languageLabel(code: string): string {
  try {
    const name = new Intl.DisplayNames([lang.value], { type: 'language' }).of(code);
    return name && name.toLowerCase() !== code.toLowerCase() ? `${name} (${code})` : code;
  } catch {
    return code;
  }
}

function JsonInput({
  ctx,
  id,
  label,
  required,
  reason,
  common,
  value,
  set,
}: {
  ctx: InputCtx;
  id: string;
  label: string;
  required?: boolean;
  reason: string | null;
  common: Record<string, unknown>;
  value: Json | undefined;
  set: (v: Json | undefined) => void;
}) {
  const shown = value === undefined ? '' : JSON.stringify(value, null, 2);
  const [text, setText] = useState(shown);
  const [error, setError] = useState<string | null>(null);
  // Follows changes from elsewhere (undo, a merge) while the text is valid.
  useEffect(() => {
    if (!error) setText(shown);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown]);
  void ctx;
  return (
    <Labelled id={id} label={label} required={required} reason={reason} locked={!!common.disabled} error={error} hint={t('editor.jsonHint')}>
      <textarea
        {...common}
        class="mono"
        rows={4}
        value={text}
        aria-invalid={error ? 'true' : undefined}
        onInput={(e) => {
          const s = (e.currentTarget as HTMLTextAreaElement).value;
          setText(s);
          if (s.trim() === '') {
            setError(null);
            set(undefined);
            return;
          }
          try {
            set(JSON.parse(s) as Json);
            setError(null);
          } catch {
            setError(t('editor.jsonInvalid'));
          }
        }}
      />
    </Labelled>
  );
}

type RefOption = { value: string; text: string };
const refCache = new Map<string, Promise<RefOption[]>>();

function loadRefs(packageId: number, kind: string, collection: number): Promise<RefOption[]> {
  const key = `${packageId}:${kind}:${collection}`;
  let p = refCache.get(key);
  if (!p) {
    p =
      kind === 'page'
        ? editorApi.lookupPages(packageId).then((r) => r.pages.map((x) => ({ value: String(x.id), text: `${'· '.repeat(x.depth)}${x.title} (${x.path})` })))
        : kind === 'form'
          ? editorApi.lookupForms(packageId).then((r) => r.map((x) => ({ value: x.key, text: x.name })))
          : editorApi
              .lookupItems(packageId, collection)
              .then((r) => r.options.map((x) => ({ value: String(x.id), text: x.draft ? t('editor.draftOption', { label: x.label }) : x.label })));
    p.catch(() => refCache.delete(key));
    refCache.set(key, p);
  }
  return p;
}

function RefSelect({
  ctx,
  kind,
  collection,
  common,
  value,
  onValue,
}: {
  ctx: InputCtx;
  kind: string;
  collection: number;
  common: Record<string, unknown>;
  value: Json | undefined;
  onValue: (v: Json) => void;
}) {
  const [opts, setOpts] = useState<RefOption[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    loadRefs(ctx.packageId, kind, collection).then(setOpts, (e) => setError(errorText(e)));
  }, [ctx.packageId, kind, collection]);
  const cur = value == null ? '' : String(value);
  const list = opts ?? [];
  return (
    <>
      <select
        {...common}
        value={cur}
        onChange={(e) => {
          const s = (e.currentTarget as HTMLSelectElement).value;
          onValue(s === '' ? null : kind === 'form' ? s : Number(s));
        }}
      >
        <option value="">{opts ? t('editor.none') : t('common.loading')}</option>
        {cur && !list.some((o) => o.value === cur) && <option value={cur}>{t('editor.unknownRef', { id: String(cur) })}</option>}
        {list.map((o) => (
          <option key={o.value} value={o.value}>
            {o.text}
          </option>
        ))}
      </select>
      {error && (
        <div class="field-error" role="alert">
          {error}
        </div>
      )}
    </>
  );
}

function MediaInput({
  ctx,
  id,
  value,
  disabled,
  describedBy,
  image,
  onValue,
}: {
  ctx: InputCtx;
  id: string;
  value: Json | undefined;
  disabled: boolean;
  describedBy?: string;
  image: boolean;
  onValue: (v: Json) => void;
}) {
  const [picking, setPicking] = useState(false);
  const [file, setFile] = useState<MediaFile | null>(null);
  const [error, setError] = useState<string | null>(null);
  const fid = typeof value === 'number' ? value : typeof value === 'string' && /^\d+$/.test(value) ? Number(value) : 0;
  useEffect(() => {
    setError(null);
    if (!fid) return setFile(null);
    editorApi.mediaFile(ctx.packageId, fid).then(setFile, (e) => setError(errorText(e)));
  }, [ctx.packageId, fid]);
  return (
    <div class="ed-media" id={id}>
      {fid ? (
        file ? (
          <FilePreview f={file} />
        ) : (
          <span class="muted">{t('editor.media.file', { id: String(fid) })}</span>
        )
      ) : (
        <span class="muted">{t('editor.media.noneChosen')}</span>
      )}
      {error && (
        <div class="field-error" role="alert">
          {error}
        </div>
      )}
      <div class="ed-media-actions">
        <Button small disabled={disabled} aria-describedby={describedBy} onClick={() => setPicking(true)}>
          {t('editor.media.choose')}
        </Button>
        {fid ? (
          <Button small kind="ghost" disabled={disabled} onClick={() => onValue(null)}>
            {t('editor.media.clear')}
          </Button>
        ) : null}
      </div>
      {picking && (
        <MediaPicker
          packageId={ctx.packageId}
          type={image ? 'image' : ''}
          onPick={(f) => {
            setFile(f);
            onValue(f.id);
            setPicking(false);
          }}
          onClose={() => setPicking(false)}
        />
      )}
    </div>
  );
}
