// The building blocks of every screen: buttons (disabled ones say why), labelled fields that show
// the server's refusal beside them, alerts, dialogs, sections and a loader hook.
import type { ComponentChildren, JSX } from 'preact';
import { useCallback, useEffect, useId, useRef, useState } from 'preact/hooks';
import { ApiError, errorText } from '../api';
import { t } from '../i18n';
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
  return { text };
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
  const mine = error?.field === name ? error.text : null;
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
export function CodeField({ value, onValue, error, autoFocus }: { value: string; onValue: (v: string) => void; error?: FormError | null; autoFocus?: boolean }) {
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

export function Alert({ kind = 'info', children, title }: { kind?: 'info' | 'error' | 'success' | 'warning'; children?: ComponentChildren; title?: string }) {
  const icon: IconName = kind === 'error' || kind === 'warning' ? 'alert' : kind === 'success' ? 'check' : 'info';
  return (
    <div class={`alert alert-${kind}`} role={kind === 'error' ? 'alert' : 'status'}>
      <Icon name={icon} />
      <div>
        {title && <strong class="alert-title">{title}</strong>}
        {children}
      </div>
    </div>
  );
}

// The refusal of a form that names no field of it.
export function FormAlert({ error }: { error: FormError | null }) {
  if (!error || error.field) return null;
  return <Alert kind="error">{error.text}</Alert>;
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
    if (d && !d.open) d.showModal();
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

export function Section({ title, description, children, actions, id }: { title: string; description?: ComponentChildren; children?: ComponentChildren; actions?: ComponentChildren; id?: string }) {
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
        setLoading(false);
      },
      (e) => {
        if (mine !== seq.current) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, error, loading, reload, setData };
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
