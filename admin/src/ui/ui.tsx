// The building blocks of every screen: buttons (disabled ones say why), labelled fields that show
// the server's refusal beside them, alerts, dialogs, sections and a loader hook.
import type { ComponentChildren, JSX } from 'preact';
import { useCallback, useEffect, useId, useRef, useState } from 'preact/hooks';
import { ApiError, errorDetail, errorText } from '../api';
import { t } from '../i18n';
import { guardLeave, href, type LeaveWhy } from '../router';
import { status } from '../state';
import { Icon, type IconName } from './icons';

type ButtonProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'icon'> & {
  kind?: 'primary' | 'secondary' | 'danger' | 'ghost';
  icon?: IconName;
  busy?: boolean;
  disabled?: boolean;
  // When set the button is shown disabled with this reason next to it.
  disabledReason?: string | null;
  small?: boolean;
  type?: 'button' | 'submit';
};

export function Button({ kind = 'secondary', icon, busy, disabledReason, small, children, class: cls, type = 'button', disabled, ...rest }: ButtonProps) {
  const reasonId = useId();
  const button = (
    <button
      type={type}
      class={`btn btn-${kind}${small ? ' btn-small' : ''}${icon && !children ? ' btn-icon' : ''}${cls ? ' ' + cls : ''}`}
      disabled={disabled || busy || !!disabledReason}
      aria-busy={busy ? 'true' : undefined}
      aria-describedby={disabledReason ? reasonId : undefined}
      {...rest}
    >
      {busy ? <span class="spinner" aria-hidden="true" /> : icon ? <Icon name={icon} size={small ? 16 : 18} /> : null}
      {children}
    </button>
  );
  if (!disabledReason) return button;
  return (
    <span class="btn-with-reason">
      {button}
      <span class="reason" id={reasonId}>
        {disabledReason}
      </span>
    </span>
  );
}

// A coded refusal placed beside the field it names, or above the form when it names none.
export interface FormError {
  field?: string;
  text: string;
  // Further refusals known at the same time, by field (the browser's own checks of a form).
  fields?: Record<string, string>;
  // The technical detail behind the sentence (folded away).
  detail?: string | null;
}

// The technical detail of a failure, folded away below its sentence.
export function ErrorDetail({ e, detail }: { e?: unknown; detail?: string | null }) {
  const text = detail ?? errorDetail(e);
  if (!text) return null;
  return (
    <details class="tech-detail">
      <summary>{t('common.technicalDetail')}</summary>
      <code>{text}</code>
    </details>
  );
}

// Moves focus and view to the first field in error within the form (or dialog) around `from`,
// else to the form's summary of the refusal; called after a refused submit has rendered.
export function focusFirstError(from: Element | null) {
  const scope = from?.closest('form, dialog, .page') ?? document.querySelector('main');
  if (!scope) return;
  const target = scope.querySelector<HTMLElement>('[aria-invalid="true"]') ?? scope.querySelector<HTMLElement>('.form-summary:not([hidden])');
  if (!target) return;
  target.focus({ preventScroll: true });
  target.scrollIntoView({ block: 'center' });
}

// A ref for a form: after each new refusal (a changed `error` that is not null) focus goes to
// its first field in error or its summary.
export function useErrorFocus<T extends Element>(error: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (error) focusFirstError(ref.current);
  }, [error]);
  return ref;
}

const fieldCodes: [RegExp, string][] = [
  [/^user\.username/, 'username'],
  [/^user\.email/, 'email'],
  [/^user\.displayName/, 'display_name'],
  [/^user\.locale/, 'locale'],
  [/^user\.role/, 'role'],
  [/^auth\.password(TooShort|TooLong)$/, 'password'],
  [/^auth\.wrongPassword$/, 'current'],
  [/^auth\.setupToken/, 'setup_token'],
  [/^auth\.(totpInvalid|totpReused|recoveryCodeInvalid)$/, 'code'],
  [/^group\.(name|description)/, 'name'],
  [/^group\.expiry/, 'expires_at'],
  [/^security\.minPasswordLength$/, 'min_password_length'],
  [/^security\.sessionHours$/, 'session_hours'],
  [/^token\.nameInvalid$/, 'name'],
  [/^token\.expiryInvalid$/, 'expires_days'],
  [/^passkey\.nameTooLong$/, 'name'],
];

// A screen may add its own codes to place (extra), looked at before the common ones.
export function formError(e: unknown, fields: string[] = [], extra: [RegExp, string][] = []): FormError {
  const text = errorText(e);
  if (e instanceof ApiError && e.code) {
    let field = [...extra, ...fieldCodes].find(([re]) => re.test(e.code!))?.[1];
    if (e.code === 'group.descriptionTooLong') field = 'description';
    if (field && fields.includes(field)) return { field, text };
  }
  return { text, detail: errorDetail(e) };
}

type FieldProps = {
  label: string;
  name: string;
  error?: FormError | null;
  hint?: ComponentChildren;
  children: (id: string, describedBy: string | undefined, invalid: boolean) => ComponentChildren;
  class?: string;
};

export function Field({ label, name, error, hint, children, class: cls }: FieldProps) {
  const id = useId();
  const mine = error?.field === name ? error.text : (error?.fields?.[name] ?? null);
  const describedBy = [mine ? id + '-err' : '', hint ? id + '-hint' : ''].filter(Boolean).join(' ') || undefined;
  return (
    <div class={`field${mine ? ' field-invalid' : ''}${cls ? ' ' + cls : ''}`}>
      <label for={id}>{label}</label>
      {children(id, describedBy, !!mine)}
      {hint && (
        <div class="hint" id={id + '-hint'}>
          {hint}
        </div>
      )}
      {mine && (
        <div class="field-error" id={id + '-err'} role="alert">
          {mine}
        </div>
      )}
    </div>
  );
}

type InputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'value' | 'onInput' | 'label' | 'name' | 'type' | 'min' | 'max'> & {
  label: string;
  name: string;
  value: string;
  onValue: (v: string) => void;
  error?: FormError | null;
  hint?: ComponentChildren;
  type?: string;
  autoComplete?: string;
  required?: boolean;
  min?: number;
  max?: number;
};

export function TextField({ label, name, value, onValue, error, hint, class: cls, ...rest }: InputProps) {
  return (
    <Field label={label} name={name} error={error} hint={hint} class={cls as string | undefined}>
      {(id, describedBy, invalid) => (
        <input
          id={id}
          name={name}
          value={value}
          onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
          aria-describedby={describedBy}
          aria-invalid={invalid ? 'true' : undefined}
          {...rest}
        />
      )}
    </Field>
  );
}

// The six-digit code of an authenticator app (the field's name is "code").
export function CodeField({
  value,
  onValue,
  error,
  autoFocus,
}: {
  value: string;
  onValue: (v: string) => void;
  error?: FormError | null;
  autoFocus?: boolean;
}) {
  return (
    <TextField
      label={t('auth.totpCode')}
      name="code"
      value={value}
      onValue={onValue}
      error={error}
      inputMode="numeric"
      autoComplete="one-time-code"
      pattern="[0-9 ]*"
      maxLength={7}
      class="code-input"
      autoFocus={autoFocus}
      required
    />
  );
}

export function SelectField({
  label,
  name,
  value,
  onValue,
  options,
  error,
  hint,
  disabled,
}: {
  label: string;
  name: string;
  value: string;
  onValue: (v: string) => void;
  options: [string, string][];
  error?: FormError | null;
  hint?: ComponentChildren;
  disabled?: boolean;
}) {
  return (
    <Field label={label} name={name} error={error} hint={hint}>
      {(id, describedBy, invalid) => (
        <select
          id={id}
          name={name}
          value={value}
          disabled={disabled}
          onChange={(e) => onValue((e.currentTarget as HTMLSelectElement).value)}
          aria-describedby={describedBy}
          aria-invalid={invalid ? 'true' : undefined}
        >
          {options.map(([v, text]) => (
            <option value={v} key={v}>
              {text}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

export function CheckField({
  label,
  name,
  checked,
  onValue,
  hint,
  disabled,
}: {
  label: string;
  name: string;
  checked: boolean;
  onValue: (v: boolean) => void;
  hint?: ComponentChildren;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div class="check">
      <input
        type="checkbox"
        id={id}
        name={name}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onValue((e.currentTarget as HTMLInputElement).checked)}
        aria-describedby={hint ? id + '-hint' : undefined}
      />
      <div>
        <label for={id}>{label}</label>
        {hint && (
          <div class="hint" id={id + '-hint'}>
            {hint}
          </div>
        )}
      </div>
    </div>
  );
}

export function Alert({
  kind = 'info',
  children,
  title,
  id,
}: {
  kind?: 'info' | 'error' | 'success' | 'warning';
  children?: ComponentChildren;
  title?: string;
  id?: string;
}) {
  const icon: IconName = kind === 'error' || kind === 'warning' ? 'alert' : kind === 'success' ? 'check' : 'info';
  return (
    <div class={`alert alert-${kind}`} id={id} role={kind === 'error' ? 'alert' : 'status'}>
      <Icon name={icon} />
      <div>
        {title && <strong class="alert-title">{title}</strong>}
        {children}
      </div>
    </div>
  );
}

// A screen's failed load. What is merely missing yet (no CMS connected) is information with the
// way to set it up (administrators) or whom to ask, not an error.
export function LoadAlert({ error, code }: { error: string | null; code?: string | null }) {
  if (!error) return null;
  if (code === 'cms.notConnected') {
    const admin = status.value?.user?.role === 'admin' && !status.value.impersonating;
    return (
      <Alert kind="info">
        {t('common.noCms')} {admin ? <a href={href('/admin/cms')}>{t('common.connectCms')}</a> : t('common.askAdminCms')}
      </Alert>
    );
  }
  return <Alert kind="error">{error}</Alert>;
}

// The refusal of a form that names no field of it.
// It also moves focus to the first field in error, or to itself, after each refusal.
export function FormAlert({ error }: { error: FormError | null }) {
  const ref = useErrorFocus<HTMLDivElement>(error);
  return (
    <div ref={ref} class="form-summary" tabIndex={-1} hidden={!error || !!error.field || !!error.fields}>
      {error && !error.field && !error.fields && (
        <Alert kind="error">
          {error.text}
          <ErrorDetail detail={error.detail} />
        </Alert>
      )}
    </div>
  );
}

export function Dialog({
  title,
  onClose,
  children,
  footer,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useEffect(() => {
    const d = ref.current;
    // The control that opened the dialog gets focus back when it closes; when that control is
    // gone or disabled meanwhile (the state after the dialog's action), its screen does.
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    if (d && !d.open) d.showModal();
    return () => {
      if (d?.open) d.close();
      const back = () => {
        const active = document.activeElement;
        if (active && active !== document.body && active.isConnected) return;
        if (opener?.isConnected && !opener.matches(':disabled')) opener.focus({ preventScroll: true });
        else document.querySelector<HTMLElement>('main')?.focus({ preventScroll: true });
      };
      back();
      setTimeout(back, 0);
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class={`dialog${wide ? ' dialog-wide' : ''}`}
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <div class="dialog-head">
        <h2 id={titleId}>{title}</h2>
        <Button kind="ghost" icon="x" aria-label={t('common.close')} onClick={onClose} />
      </div>
      <div class="dialog-body">{children}</div>
      {footer && <div class="dialog-foot">{footer}</div>}
    </dialog>
  );
}

// A dialog that asks before an action and shows the action's refusal.
export function Confirm({
  title,
  text,
  confirm,
  danger,
  onConfirm,
  onClose,
}: {
  title: string;
  text: ComponentChildren;
  confirm: string;
  danger?: boolean;
  onConfirm: () => Promise<unknown>;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await onConfirm();
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind={danger ? 'danger' : 'primary'} busy={busy} onClick={run}>
            {confirm}
          </Button>
        </>
      }
    >
      <p>{text}</p>
      {error && <Alert kind="error">{error}</Alert>}
    </Dialog>
  );
}

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <header class="page-head">
      <div>
        <h1>{title}</h1>
        {subtitle && <p class="subtitle">{subtitle}</p>}
      </div>
      {actions && <div class="page-actions">{actions}</div>}
    </header>
  );
}

export function Section({
  title,
  description,
  children,
  actions,
  id,
}: {
  title: string;
  description?: ComponentChildren;
  children?: ComponentChildren;
  actions?: ComponentChildren;
  id?: string;
}) {
  return (
    <section class="card" id={id} aria-labelledby={id ? id + '-title' : undefined}>
      <div class="card-head">
        <div>
          <h2 id={id ? id + '-title' : undefined}>{title}</h2>
          {description && <p class="card-desc">{description}</p>}
        </div>
        {actions && <div class="card-actions">{actions}</div>}
      </div>
      {children}
    </section>
  );
}

export function Badge({ kind = 'neutral', children }: { kind?: 'neutral' | 'success' | 'warning' | 'danger' | 'accent'; children: ComponentChildren }) {
  return <span class={`badge badge-${kind}`}>{children}</span>;
}

export function Loading() {
  return (
    <div class="loading" role="status">
      <span class="spinner" aria-hidden="true" />
      {t('common.loading')}
    </div>
  );
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

function copyFallback(text: string) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}

export function CopyButton({ text, label }: { text: string; label?: string }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      copyFallback(text);
    }
    setDone(true);
    setTimeout(() => setDone(false), 2000);
  };
  return (
    <Button small icon={done ? 'check' : 'copy'} onClick={copy}>
      {done ? t('common.copied') : (label ?? t('common.copy'))}
    </Button>
  );
}

export function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Loads data for a screen: the value, the error text, and a reload function.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = []) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    return load().then(
      (v) => {
        if (mine !== seq.current) return;
        setData(v);
        setError(null);
        setCode(null);
        setLoading(false);
      },
      (e) => {
        if (mine !== seq.current) return;
        setError(errorText(e));
        setCode(e instanceof ApiError ? (e.code ?? null) : null);
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, error, code, loading, reload, setData };
}

// The state of a form's submission: busy while it runs, its refusal placed by formError.
// run() answers true when the action succeeded.
export function useSubmit(fields: string[] = [], extra: [RegExp, string][] = []) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FormError | null>(null);
  const run = async (action: () => Promise<unknown>): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      await action();
      return true;
    } catch (e) {
      setError(formError(e, fields, extra));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

export function Saved({ show }: { show: boolean }) {
  return show ? (
    <span class="saved" role="status">
      {t('common.saved')}
    </span>
  ) : null;
}

// A list screen: header with its create button, the load's error, a loader or the empty text,
// then the children (the list itself, shown by the caller when it has rows, and its dialogs).
export function ListPage({
  title,
  subtitle,
  createLabel,
  onCreate,
  error,
  loading,
  empty,
  toolbar,
  children,
}: {
  title: string;
  subtitle?: ComponentChildren;
  createLabel: string;
  onCreate: () => void;
  error: string | null;
  loading: boolean;
  empty: string | null;
  toolbar?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <div class="page">
      <PageHeader
        title={title}
        subtitle={subtitle}
        actions={
          <Button kind="primary" icon="plus" onClick={onCreate}>
            {createLabel}
          </Button>
        }
      />
      {toolbar}
      {error && <Alert kind="error">{error}</Alert>}
      {loading ? <Loading /> : empty ? <Empty>{empty}</Empty> : null}
      {children}
    </div>
  );
}

// The question before unsaved input is dropped, naming it (`what`): another account taking over
// the page, or the person leaving it.
export const askToDrop = (why: LeaveWhy, what: string) => confirm(t(why === 'switch' ? 'common.switchConfirm' : 'common.leaveConfirm', { what }));

// Asks before another account takes over the page while a form holds unsaved input: the
// question names what is dropped (`what`, null while nothing is unsaved).
export function useSwitchGuard(what: string | null) {
  const held = useRef(what);
  held.current = what;
  useEffect(() => guardLeave((_to, why) => why !== 'switch' || held.current === null || askToDrop(why, held.current)), []);
}

// The same for a form named by its heading (`form`): its input is unsaved while what it holds
// (`now`) differs from what was loaded or last stored (`was`), both plain data of one shape.
export function useFormGuard(form: string, now: unknown, was: unknown) {
  useSwitchGuard(JSON.stringify(now) === JSON.stringify(was) ? null : t('common.unsavedForm', { form }));
}

// Closes a pop-up (menu, panel) while it is open: on Escape and on a press outside ref.
export function useDismiss(open: boolean, ref: { current: HTMLElement | null }, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onEvent = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !ref.current?.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onEvent);
    document.addEventListener('keydown', onEvent);
    return () => {
      document.removeEventListener('mousedown', onEvent);
      document.removeEventListener('keydown', onEvent);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
}
