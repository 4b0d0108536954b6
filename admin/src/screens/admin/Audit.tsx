// The audit log: filters by action (exact or by its object word), user, free text and date
// range, newest first, paged by "older entries" on the server.
import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from '../../api';
import { dateTime, has, lang, t } from '../../i18n';
import type { AuditEntry, AuditQuery } from '../../types';
import { Alert, Button, Empty, Loading, PageHeader, SelectField, TextField } from '../../ui/ui';

const PAGE = 50;

function actionLabel(action: string): string {
  return has('auditActions.' + action) ? t('auditActions.' + action) : action;
}

// Object types and detail keys in the interface language; one the catalogue does not know yet as
// it is.
const typeLabel = (type: string) => (has('audit.types.' + type) ? t('audit.types.' + type) : type);
const keyLabel = (key: string) => (has('audit.keys.' + key) ? t('audit.keys.' + key) : key);

// Keys whose values are interface languages, and keys whose values are sign-in methods.
const languageKeys = new Set(['locale', 'lang', 'source_lang']);
const methodKeys = new Set(['method', 'second_factor']);

function languageName(code: string): string {
  if (!code) return t('account.languageBrowser');
  try {
    return new Intl.DisplayNames([lang.value], { type: 'language' }).of(code) ?? code;
  } catch {
    return code;
  }
}

// A detail's value in the interface language where it is a word of the system: yes and no,
// languages, sign-in methods; a change as "before → after"; anything else as stored.
function value(v: unknown, key = ''): string {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'object' && !Array.isArray(v) && 'from' in (v as object) && 'to' in (v as object)) {
    const o = v as { from: unknown; to: unknown };
    return `${value(o.from, key)} → ${value(o.to, key)}`;
  }
  if (typeof v === 'boolean') return t(v ? 'audit.values.yes' : 'audit.values.no');
  if (typeof v === 'string') {
    if (languageKeys.has(key)) return languageName(v);
    if (methodKeys.has(key) && has('audit.methods.' + v)) return t('audit.methods.' + v);
    return v === '' ? '""' : v;
  }
  return JSON.stringify(v);
}

function Details({ d }: { d: Record<string, unknown> }) {
  const keys = Object.keys(d);
  if (keys.length === 0) return <span class="muted">—</span>;
  return (
    <dl class="details">
      {keys.map((k) => (
        <div key={k}>
          <dt>{keyLabel(k)}</dt>
          <dd>{value(d[k], k)}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Audit() {
  const [form, setForm] = useState({ action: '', user: '', q: '', from: '', to: '' });
  const [query, setQuery] = useState<AuditQuery>({});
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  const [actions, setActions] = useState<string[]>([]);
  const [more, setMore] = useState(false);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const load = async (q: AuditQuery, before?: number) => {
    setBusy(true);
    setError(null);
    try {
      const r = await api.audit({ ...q, before, limit: PAGE });
      setActions(r.actions);
      setEntries((prev) => (before ? [...prev, ...r.entries] : r.entries));
      setMore(r.entries.length === PAGE);
    } catch (e) {
      setError(errorText(e));
      if (!before) setEntries([]);
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    void load(query);
  }, [query]);

  const prefixes = [...new Set(actions.map((a) => a.split('.')[0] + '.'))];
  const actionOptions: [string, string][] = [
    ['', t('audit.allActions')],
    ...prefixes.map((p) => [p, t('audit.allOf', { prefix: p + '*' })] as [string, string]),
    ...actions.map((a) => [a, actionLabel(a)] as [string, string]),
  ];
  const set = (k: keyof typeof form) => (v: string) => setForm({ ...form, [k]: v });

  return (
    <div class="page">
      <PageHeader title={t('audit.title')} subtitle={t('audit.intro')} />
      <form
        class="filters"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          setQuery({ ...form });
        }}
      >
        <SelectField label={t('audit.action')} name="action" value={form.action} onValue={set('action')} options={actionOptions} />
        <TextField label={t('audit.user')} name="user" value={form.user} onValue={set('user')} autoComplete="off" />
        <TextField label={t('audit.search')} name="q" type="search" value={form.q} onValue={set('q')} autoComplete="off" />
        <TextField label={t('audit.from')} name="from" type="date" value={form.from} onValue={set('from')} />
        <TextField label={t('audit.to')} name="to" type="date" value={form.to} onValue={set('to')} />
        <div class="filters-actions">
          <Button kind="primary" type="submit" icon="search">
            {t('audit.apply')}
          </Button>
          <Button
            kind="ghost"
            onClick={() => {
              const empty = { action: '', user: '', q: '', from: '', to: '' };
              setForm(empty);
              setQuery({});
            }}
          >
            {t('audit.reset')}
          </Button>
        </div>
      </form>
      {error && <Alert kind="error">{error}</Alert>}
      {busy && entries.length === 0 ? (
        <Loading />
      ) : entries.length === 0 ? (
        !error && <Empty>{t('audit.none')}</Empty>
      ) : (
        <div class="table-wrap">
          <table class="table table-audit">
            <thead>
              <tr>
                <th>{t('audit.time')}</th>
                <th>{t('audit.user')}</th>
                <th>{t('audit.action')}</th>
                <th class="hide-sm">{t('audit.object')}</th>
                <th class="hide-md">{t('audit.details')}</th>
                <th class="hide-md">{t('audit.ip')}</th>
              </tr>
            </thead>
            <tbody>
              {entries.map((e) => (
                <tr key={e.id}>
                  <td class="nowrap">{dateTime(e.at)}</td>
                  <td>{e.user_id === null && e.username === 'system' ? t('audit.system') : e.username || <span class="muted">{t('audit.anonymous')}</span>}</td>
                  <td>
                    <div>{actionLabel(e.action)}</div>
                    <code class="muted small">{e.action}</code>
                  </td>
                  <td class="hide-sm">
                    {e.object_label || e.object_id ? (
                      <>
                        <div>{e.object_label || e.object_id}</div>
                        <span class="muted small">
                          {typeLabel(e.object_type)}
                          {e.object_id ? ' #' + e.object_id : ''}
                        </span>
                      </>
                    ) : (
                      <span class="muted">—</span>
                    )}
                  </td>
                  <td class="hide-md">
                    <Details d={e.details ?? {}} />
                  </td>
                  <td class="hide-md nowrap">{e.ip || <span class="muted">—</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {more && (
            <div class="more">
              <Button busy={busy} onClick={() => void load(query, entries[entries.length - 1]!.id)}>
                {t('audit.older')}
              </Button>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
