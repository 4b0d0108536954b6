// Single-sign-on settings: the addresses to register at the identity provider, the provider and
// its client, the claims and group assignments, the sign-in rules, a test of what the provider
// publishes, and the manual memberships of single-sign-on accounts that the provider will never
// withdraw.
import { useMemo, useState } from 'preact/hooks';
import { ApiError, api, errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { href } from '../../router';
import type { Group } from '../../types';
import {
  Alert,
  Badge,
  Button,
  CheckField,
  CopyButton,
  Empty,
  Field,
  FormAlert,
  type FormError,
  formError,
  Loading,
  PageHeader,
  Saved,
  Section,
  SelectField,
  TextField,
  useFormGuard,
  useLoad,
} from '../../ui/ui';
import { identityApi, type SSOInput, type SSOSettings, type SSOTest } from './api';

const fields = [
  'name',
  'issuer',
  'client_id',
  'client_secret',
  'scopes',
  'username_claim',
  'email_claim',
  'name_claim',
  'groups_claim',
  'mappings',
  'enforce_domains',
  'session_minutes',
];
const places: [RegExp, string][] = [
  [/^sso\.(issuerRequired|issuerInvalid|discoveryFailed)$/, 'issuer'],
  [/^sso\.clientIDRequired$/, 'client_id'],
  [/^sso\.nameTooLong$/, 'name'],
  [/^sso\.sessionInvalid$/, 'session_minutes'],
  [/^sso\.mapping/, 'mappings'],
  [/^sso\.domainInvalid$/, 'enforce_domains'],
  [/^sso\.secretUnreadable$/, 'client_secret'],
];
const claims = ['username_claim', 'email_claim', 'name_claim', 'groups_claim'] as const;

interface Row {
  key: number;
  value: string;
  group_id: string;
}

type Values = Omit<SSOInput, 'mappings' | 'enforce_domains' | 'session_minutes'> & { rows: Row[]; domains: string; minutes: string };

let rowKey = 0;

function values(s: SSOSettings): Values {
  return {
    enabled: s.enabled,
    name: s.name,
    issuer: s.issuer,
    client_id: s.client_id,
    client_secret: '',
    clear_secret: false,
    scopes: s.scopes,
    username_claim: s.username_claim,
    email_claim: s.email_claim,
    name_claim: s.name_claim,
    groups_claim: s.groups_claim,
    rows: (s.mappings ?? []).map((m) => ({ key: ++rowKey, value: m.value, group_id: String(m.group_id) })),
    domains: (s.enforce_domains ?? []).join('\n'),
    link_by_email: s.link_by_email,
    minutes: String(s.session_minutes),
    logout_at_provider: s.logout_at_provider,
  };
}

function input(v: Values): SSOInput {
  const { rows, domains, minutes, ...rest } = v;
  return {
    ...rest,
    mappings: rows.map((r) => ({ value: r.value, group_id: Number(r.group_id) || 0 })),
    enforce_domains: domains.split(/[\s,;]+/).filter(Boolean),
    session_minutes: Number(minutes) || 0,
  };
}

// Places a refusal at its field; a refused claim name is found by its value.
function place(e: unknown, v: Values): FormError {
  if (e instanceof ApiError && e.code === 'sso.claimInvalid') {
    const bad = String(e.params?.claim ?? '');
    const field = claims.find((c) => v[c].trim() === bad) ?? 'username_claim';
    return { field, text: errorText(e) };
  }
  return formError(e, fields, places);
}

function Addresses({ s }: { s: SSOSettings }) {
  const rows: [string, string][] = [
    [t('sso.redirectUri'), s.redirect_uri],
    [t('sso.backchannelUri'), s.backchannel_uri],
    [t('sso.postLogoutUri'), s.post_logout_uri],
  ];
  return (
    <Section id="sso-addresses" title={t('sso.addresses')} description={t('sso.addressesIntro')}>
      <div class="stack">
        {!s.public_url_set && (
          <Alert kind="warning" title={t('sso.fromBrowserTitle')}>
            {t('sso.fromBrowser')} <a href={href('/admin/cms')}>{t('sso.toCMS')}</a>
          </Alert>
        )}
        <dl class="meta copy-list">
          {rows.map(([label, url]) => (
            <>
              <dt key={label + 'l'}>{label}</dt>
              <dd key={label + 'v'}>
                <code class="address">{url}</code>
                <CopyButton text={url} />
              </dd>
            </>
          ))}
        </dl>
      </div>
    </Section>
  );
}

function TestResult({ r }: { r: SSOTest }) {
  const list = (x: string[] | null | undefined) => (x && x.length ? x.join(', ') : t('sso.notPublished'));
  return (
    <div class="inset test-result" role="status">
      <strong>{t('sso.testOk')}</strong>
      <dl class="meta">
        <dt>{t('sso.testIssuer')}</dt>
        <dd>
          <code>{r.issuer}</code>
        </dd>
        <dt>{t('sso.testAuthorization')}</dt>
        <dd>{r.authorization_endpoint ? <code>{r.authorization_endpoint}</code> : t('sso.notPublished')}</dd>
        <dt>{t('sso.testScopes')}</dt>
        <dd>{list(r.scopes_supported)}</dd>
        <dt>{t('sso.testClaims')}</dt>
        <dd>{list(r.claims_supported)}</dd>
        <dt>{t('sso.testLogout')}</dt>
        <dd>{r.end_session_endpoint ? <code>{r.end_session_endpoint}</code> : t('sso.testNoLogout')}</dd>
        <dt>{t('sso.testBackchannel')}</dt>
        <dd>{r.backchannel_logout_supported ? t('sso.yes') : t('sso.no')}</dd>
      </dl>
    </div>
  );
}

function Mappings({ rows, groups, error, onChange }: { rows: Row[]; groups: Group[]; error: FormError | null; onChange: (rows: Row[]) => void }) {
  const mine = error?.field === 'mappings' ? error.text : null;
  const options: [string, string][] = [['', t('sso.chooseGroup')], ...groups.map((g) => [String(g.id), g.name] as [string, string])];
  const set = (i: number, patch: Partial<Row>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <div class={`field${mine ? ' field-invalid' : ''}`}>
      <span class="label">{t('sso.mappings')}</span>
      <div class="hint">{t('sso.mappingsHint')}</div>
      {rows.length === 0 && <Empty>{t('sso.noMappings')}</Empty>}
      {rows.map((r, i) => (
        <div class="mapping-row" key={r.key}>
          <TextField label={t('sso.mappingValue')} name={`mapping-value-${i}`} value={r.value} onValue={(x) => set(i, { value: x })} maxLength={300} />
          <SelectField
            label={t('sso.mappingGroup')}
            name={`mapping-group-${i}`}
            value={r.group_id}
            onValue={(x) => set(i, { group_id: x })}
            options={options}
          />
          <Button kind="ghost" icon="x" aria-label={t('sso.removeMapping', { n: i + 1 })} onClick={() => onChange(rows.filter((_, j) => j !== i))} />
        </div>
      ))}
      <div class="row">
        <Button small icon="plus" onClick={() => onChange([...rows, { key: ++rowKey, value: '', group_id: '' }])}>
          {t('sso.addMapping')}
        </Button>
      </div>
      {mine && (
        <div class="field-error" role="alert">
          {mine}
        </div>
      )}
    </div>
  );
}

function Form({ initial, groups, onSaved }: { initial: SSOSettings; groups: Group[]; onSaved: (s: SSOSettings) => void }) {
  const [v, setV] = useState(() => values(initial));
  const [s, setS] = useState(initial);
  const [busy, setBusy] = useState<'save' | 'test' | null>(null);
  const [error, setError] = useState<FormError | null>(null);
  const [saved, setSaved] = useState(false);
  const [test, setTest] = useState<SSOTest | null>(null);
  const stored = useMemo(() => input(values(s)), [s]);
  useFormGuard(t('nav.sso'), input(v), stored);
  const set =
    <K extends keyof Values>(k: K) =>
    (x: Values[K]) =>
      setV((old) => ({ ...old, [k]: x }));

  const run = async (what: 'save' | 'test', action: () => Promise<void>) => {
    setBusy(what);
    setError(null);
    setSaved(false);
    try {
      await action();
    } catch (e) {
      const placed = place(e, v);
      setError(placed);
      // The field may be far above the button: take the eye there.
      if (placed.field)
        requestAnimationFrame(() =>
          document.querySelector<HTMLElement>(placed.field === 'mappings' ? '[name^="mapping-value"]' : `[name="${placed.field}"]`)?.focus(),
        );
    } finally {
      setBusy(null);
    }
  };
  const save = (e: Event) => {
    e.preventDefault();
    void run('save', async () => {
      const next = await identityApi.saveSSO(input(v));
      setS(next);
      setV(values(next));
      setSaved(true);
      onSaved(next);
    });
  };
  const runTest = () =>
    run('test', async () => {
      setTest(null);
      setTest(await identityApi.testSSO(v.issuer));
    });

  const secretHint = s.has_secret ? t('sso.secretStored') : t('sso.secretNone');
  return (
    <form class="stack" onSubmit={save} noValidate>
      <Section
        id="sso-provider"
        title={t('sso.provider')}
        description={t('sso.providerIntro')}
        actions={s.configured ? <Badge kind="success">{t('sso.active')}</Badge> : <Badge>{s.enabled ? t('sso.incomplete') : t('sso.off')}</Badge>}
      >
        <div class="form">
          <FormAlert error={error} />
          <CheckField label={t('sso.enabled')} name="enabled" checked={v.enabled} onValue={set('enabled')} hint={t('sso.enabledHint')} />
          <TextField label={t('sso.name')} name="name" value={v.name} onValue={set('name')} error={error} maxLength={60} hint={t('sso.nameHint')} />
          <TextField
            label={t('sso.issuer')}
            name="issuer"
            type="url"
            value={v.issuer}
            onValue={set('issuer')}
            error={error}
            autoComplete="off"
            spellcheck={false}
            hint={t('sso.issuerHint')}
          />
          <div class="row">
            <Button
              icon="sync"
              busy={busy === 'test'}
              disabled={busy !== null}
              disabledReason={v.issuer.trim() ? null : t('sso.testNeedsIssuer')}
              onClick={() => void runTest()}
            >
              {t('sso.test')}
            </Button>
          </div>
          {test && <TestResult r={test} />}
          <div class="form-row">
            <TextField
              label={t('sso.clientId')}
              name="client_id"
              value={v.client_id}
              onValue={set('client_id')}
              error={error}
              autoComplete="off"
              spellcheck={false}
            />
            <TextField
              label={t('sso.clientSecret')}
              name="client_secret"
              type="password"
              value={v.client_secret}
              onValue={set('client_secret')}
              error={error}
              autoComplete="new-password"
              disabled={v.clear_secret}
              hint={secretHint}
            />
          </div>
          {s.has_secret && (
            <CheckField
              label={t('sso.clearSecret')}
              name="clear_secret"
              checked={v.clear_secret}
              onValue={set('clear_secret')}
              hint={t('sso.clearSecretHint')}
            />
          )}
          <TextField
            label={t('sso.scopes')}
            name="scopes"
            value={v.scopes}
            onValue={set('scopes')}
            error={error}
            autoComplete="off"
            spellcheck={false}
            hint={t('sso.scopesHint')}
          />
        </div>
      </Section>

      <Section id="sso-claims" title={t('sso.claims')} description={t('sso.claimsIntro')}>
        <div class="form">
          <div class="form-row">
            <TextField
              label={t('sso.usernameClaim')}
              name="username_claim"
              value={v.username_claim}
              onValue={set('username_claim')}
              error={error}
              spellcheck={false}
            />
            <TextField
              label={t('sso.emailClaim')}
              name="email_claim"
              value={v.email_claim}
              onValue={set('email_claim')}
              error={error}
              spellcheck={false}
              hint={t('sso.emailClaimHint')}
            />
          </div>
          <div class="form-row">
            <TextField label={t('sso.nameClaim')} name="name_claim" value={v.name_claim} onValue={set('name_claim')} error={error} spellcheck={false} />
            <TextField label={t('sso.groupsClaim')} name="groups_claim" value={v.groups_claim} onValue={set('groups_claim')} error={error} spellcheck={false} />
          </div>
          <Mappings rows={v.rows} groups={groups} error={error} onChange={set('rows')} />
        </div>
      </Section>

      <Section id="sso-rules" title={t('sso.rules')}>
        <div class="form">
          <Field label={t('sso.domains')} name="enforce_domains" error={error} hint={t('sso.domainsHint')}>
            {(id, describedBy, invalid) => (
              <textarea
                id={id}
                name="enforce_domains"
                rows={3}
                value={v.domains}
                onInput={(e) => set('domains')((e.currentTarget as HTMLTextAreaElement).value)}
                aria-describedby={describedBy}
                aria-invalid={invalid ? 'true' : undefined}
                spellcheck={false}
              />
            )}
          </Field>
          <CheckField
            label={t('sso.linkByEmail')}
            name="link_by_email"
            checked={v.link_by_email}
            onValue={set('link_by_email')}
            hint={t('sso.linkByEmailHint')}
          />
          <TextField
            label={t('sso.sessionMinutes')}
            name="session_minutes"
            type="number"
            min={5}
            max={720}
            value={v.minutes}
            onValue={set('minutes')}
            error={error}
            hint={t('sso.sessionMinutesHint')}
          />
          <CheckField
            label={t('sso.logoutAtProvider')}
            name="logout_at_provider"
            checked={v.logout_at_provider}
            onValue={set('logout_at_provider')}
            hint={t('sso.logoutAtProviderHint')}
          />
        </div>
      </Section>

      <div class="row">
        <Button kind="primary" type="submit" busy={busy === 'save'} disabled={busy !== null}>
          {t('common.save')}
        </Button>
        <Saved show={saved} />
        {s.updated_at > 0 && <span class="muted">{t('sso.updated', { when: dateTime(s.updated_at), by: s.updated_by })}</span>}
      </div>
    </form>
  );
}

function ManualRights() {
  const { data, error, loading } = useLoad(() => identityApi.manualRights());
  const items = data?.items ?? [];
  return (
    <Section id="sso-manual" title={t('sso.manual')} description={t('sso.manualIntro')}>
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data ? (
        <Loading />
      ) : items.length === 0 ? (
        !error && <Empty>{t('sso.manualNone')}</Empty>
      ) : (
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th>{t('users.user')}</th>
                <th>{t('sso.mappingGroup')}</th>
                <th class="hide-sm">{t('sso.manualSince')}</th>
                <th class="hide-sm">{t('sso.manualUntil')}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((m) => (
                <tr key={`${m.user_id}-${m.group_id}`}>
                  <td>
                    <a href={href('/admin/users/' + m.user_id)}>{m.display_name || m.username}</a>
                    {m.display_name && <span class="muted"> {m.username}</span>}
                  </td>
                  <td>
                    <a href={href('/admin/groups/' + m.group_id)}>{m.group_name}</a>
                  </td>
                  <td class="hide-sm">{dateTime(m.created_at)}</td>
                  <td class="hide-sm">{m.expires_at ? dateTime(m.expires_at) : <span class="muted">{t('sso.manualForever')}</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Section>
  );
}

export function SSO() {
  const { data, error, setData } = useLoad(() => Promise.all([identityApi.sso(), api.groups()]));
  return (
    <div class="page">
      <PageHeader title={t('nav.sso')} subtitle={t('sso.intro')} />
      {error && <Alert kind="error">{error}</Alert>}
      {data ? (
        <div class="stack">
          <Addresses s={data[0]} />
          <Form initial={data[0]} groups={data[1]} onSaved={(s) => setData([s, data[1]])} />
          <ManualRights />
        </div>
      ) : (
        !error && <Loading />
      )}
    </div>
  );
}
