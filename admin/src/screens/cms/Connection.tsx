// The CMS connection: the form (address, API token, public address) with a test before saving, the
// status of the connection and its synchronisation, the webhook, and disconnecting.
import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { ApiError, errorDetail, errorText } from '../../api';
import { dateTime, num, relative, t } from '../../i18n';
import {
  Alert,
  Badge,
  Button,
  Confirm,
  CopyButton,
  ErrorDetail,
  type FormError,
  FormAlert,
  Loading,
  PageHeader,
  Section,
  TextField,
  useFormGuard,
  useLoad,
} from '../../ui/ui';
import { type CMSCheck, type CMSView, cmsApi, inboxOpen, type SyncResult, type WebhookState } from './api';
import { CMSTabs, errInfoText } from './common';

// Refusals that belong to a field of the form; every other one (the CMS's failures among them)
// goes above it.
const fieldOf: Record<string, string> = {
  'cms.urlInvalid': 'url',
  'cms.tokenRequired': 'token',
  'cms.tokenUndecryptable': 'token',
  'cms.publicURLInvalid': 'public_url',
};

export function cmsFormError(e: unknown): FormError {
  const text = errorText(e);
  const field = e instanceof ApiError && e.code ? fieldOf[e.code] : undefined;
  return field ? { field, text } : { text, detail: errorDetail(e) };
}

function When({ at }: { at: number }) {
  if (!at) return <span class="muted">{t('cms.never')}</span>;
  return (
    <time dateTime={new Date(at * 1000).toISOString()} title={dateTime(at)}>
      {dateTime(at)} ({relative(at)})
    </time>
  );
}

function CheckResult({ check }: { check: CMSCheck }) {
  return (
    <Alert kind="success" title={t('cms.testOk')}>
      <dl class="meta">
        <dt>{t('cms.address')}</dt>
        <dd>{check.url}</dd>
        <dt>{t('cms.version')}</dt>
        <dd>
          {check.version} {check.dev && <Badge kind="warning">{t('cms.devBuild')}</Badge>}
        </dd>
        <dt>{t('cms.schemaVersion')}</dt>
        <dd>{check.schema_version || '—'}</dd>
        <dt>{t('cms.contents')}</dt>
        <dd>{t('cms.contentCounts', { sites: check.sites, collections: check.collections, blockTypes: check.block_types })}</dd>
      </dl>
    </Alert>
  );
}

function ConnectionForm({ view, onSaved }: { view: CMSView; onSaved: (v: CMSView) => void }) {
  const [url, setURL] = useState(view.url);
  const [token, setToken] = useState('');
  const [publicURL, setPublicURL] = useState(view.public_url);
  const [busy, setBusy] = useState<'' | 'test' | 'save'>('');
  const [error, setError] = useState<FormError | null>(null);
  const [check, setCheck] = useState<CMSCheck | null>(null);
  const [saved, setSaved] = useState(false);
  const input = () => ({ url, token, public_url: publicURL });
  useFormGuard(view.connected ? t('cms.settingsTitle') : t('cms.connectTitle'), input(), { url: view.url, token: '', public_url: view.public_url });
  // The stored token serves a request without one only for the stored address.
  const keepsToken = view.token_set && view.connected && url.trim().replace(/\/+$/, '') === view.url.replace(/\/+$/, '');

  const run = async (what: 'test' | 'save') => {
    setBusy(what);
    setError(null);
    setSaved(false);
    if (what === 'test') setCheck(null);
    try {
      if (what === 'test') setCheck(await cmsApi.test(input()));
      else {
        const v = await cmsApi.save(input());
        setToken('');
        setSaved(true);
        onSaved(v);
      }
    } catch (e) {
      setError(cmsFormError(e));
    } finally {
      setBusy('');
    }
  };
  const suggestion = view.public_url_suggestion;

  return (
    <form
      class="form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void run('save');
      }}
    >
      <FormAlert error={error} />
      <TextField
        label={t('cms.address')}
        name="url"
        type="url"
        value={url}
        onValue={setURL}
        error={error}
        autoComplete="off"
        placeholder="https://cms.example.org"
        hint={t('cms.addressHint')}
        required
      />
      <TextField
        label={t('cms.token')}
        name="token"
        type="password"
        value={token}
        onValue={setToken}
        error={error}
        autoComplete="off"
        hint={keepsToken ? t('cms.tokenKept') : t('cms.tokenHint')}
      />
      <TextField
        label={t('cms.publicAddress')}
        name="public_url"
        type="url"
        value={publicURL}
        onValue={setPublicURL}
        error={error}
        autoComplete="off"
        hint={
          <>
            {t('cms.publicAddressHint')}{' '}
            {suggestion && suggestion !== publicURL && (
              <Button small kind="ghost" onClick={() => setPublicURL(suggestion)}>
                {t('cms.useSuggestion', { url: suggestion })}
              </Button>
            )}
          </>
        }
      />
      {check && <CheckResult check={check} />}
      {saved && <Alert kind="success">{t('cms.saved')}</Alert>}
      <div class="row row-end">
        <Button busy={busy === 'test'} disabledReason={busy === 'save' ? t('cms.busySaving') : null} onClick={() => void run('test')}>
          {t('cms.test')}
        </Button>
        <Button kind="primary" type="submit" busy={busy === 'save'} disabledReason={busy === 'test' ? t('cms.busyTesting') : null}>
          {view.connected ? t('cms.saveChanges') : t('cms.connect')}
        </Button>
      </div>
    </form>
  );
}

function SyncCounts({ result }: { result: SyncResult }) {
  if (result.unchanged) return <Alert kind="success">{t('cms.syncUnchanged')}</Alert>;
  const rows: [string, number][] = [
    ['cms.countAreasNew', result.areas_new],
    ['cms.countAreasRemoved', result.areas_removed],
    ['cms.countFieldsNew', result.fields_new],
    ['cms.countFieldsChanged', result.fields_changed],
    ['cms.countFieldsRemoved', result.fields_removed],
    ['cms.countRulesRemoved', result.rules_removed],
    ['cms.countWarnings', result.warnings],
    ['cms.countInbox', result.inbox],
  ];
  return (
    <Alert kind="success" title={t('cms.syncDone')}>
      <dl class="meta sync-counts">
        {rows.map(([key, n]) => (
          <Fragment key={key}>
            <dt>{t(key)}</dt>
            <dd>{num(n)}</dd>
          </Fragment>
        ))}
      </dl>
      {result.inbox > 0 && (
        <p>
          <a href="#/admin/cms/inbox">{t('cms.toInbox')}</a>
        </p>
      )}
    </Alert>
  );
}

function StatusSection({ view, onView }: { view: CMSView; onView: (v: CMSView) => void }) {
  const s = view.status;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<SyncResult | null>(null);
  const sync = async () => {
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const v = await cmsApi.sync();
      setResult(v.result ?? null);
      onView(v);
    } catch (e) {
      setError(e);
      // The failure is recorded in the status as well.
      cmsApi.get().then(onView, () => {});
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section
      id="cms-status"
      title={t('cms.statusTitle')}
      actions={
        <Button icon="sync" busy={busy} disabledReason={!view.connected ? t('cms.notConnectedReason') : null} onClick={() => void sync()}>
          {busy ? t('cms.syncing') : t('cms.syncNow')}
        </Button>
      }
    >
      {s.failing_since ? (
        <Alert kind="error" title={t('cms.outage')}>
          {t('cms.outageSince', { since: dateTime(s.failing_since) })}
        </Alert>
      ) : null}
      {error ? (
        <Alert kind="error">
          {errorText(error)}
          <ErrorDetail e={error} />
        </Alert>
      ) : null}
      {result && <SyncCounts result={result} />}
      <dl class="meta meta-wide">
        <dt>{t('cms.version')}</dt>
        <dd>
          {s.cms_version || '—'} {s.cms_dev && <Badge kind="warning">{t('cms.devBuild')}</Badge>}
        </dd>
        <dt>{t('cms.lastSync')}</dt>
        <dd>
          <When at={s.last_sync_at} />{' '}
          {s.last_sync_at > 0 && (s.last_sync_ok ? <Badge kind="success">{t('cms.syncOk')}</Badge> : <Badge kind="danger">{t('cms.syncFailed')}</Badge>)}
          {s.last_error && <div class="field-error">{errInfoText(s.last_error)}</div>}
        </dd>
        <dt>{t('cms.lastChange')}</dt>
        <dd>
          <When at={s.last_change_at} />
        </dd>
        <dt>{t('cms.schemaVersion')}</dt>
        <dd>{s.schema_version || '—'}</dd>
        <dt>{t('cms.mirrored')}</dt>
        <dd>{t('cms.mirroredCounts', { areas: s.areas, fields: s.fields })}</dd>
        <dt>{t('cms.inboxOpen')}</dt>
        <dd>
          <a href="#/admin/cms/inbox">{t('inbox.openCount', { count: view.inbox_open })}</a>
        </dd>
        {view.connected_at > 0 && (
          <>
            <dt>{t('cms.connectedAt')}</dt>
            <dd>{t('cms.connectedBy', { at: dateTime(view.connected_at), by: view.connected_by || '—' })}</dd>
          </>
        )}
      </dl>
    </Section>
  );
}

const hookKinds: Record<WebhookState, 'neutral' | 'success' | 'warning' | 'danger'> = {
  none: 'neutral',
  failed: 'danger',
  unreachable: 'warning',
  ok: 'success',
};

function WebhookSection({ view, onView }: { view: CMSView; onView: (v: CMSView) => void }) {
  const h = view.webhook;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const checkHook = async () => {
    setBusy(true);
    setError(null);
    try {
      onView(await cmsApi.checkWebhook());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section
      id="cms-webhook"
      title={t('cms.webhookTitle')}
      description={t('cms.webhookIntro')}
      actions={
        <Button icon="refresh" busy={busy} disabledReason={!view.connected ? t('cms.notConnectedReason') : null} onClick={() => void checkHook()}>
          {busy ? t('cms.checking') : t('cms.checkWebhook')}
        </Button>
      }
    >
      {error && <Alert kind="error">{error}</Alert>}
      <dl class="meta meta-wide">
        <dt>{t('cms.webhookState')}</dt>
        <dd>
          <span data-webhook-state={h.state}>
            <Badge kind={hookKinds[h.state] ?? 'neutral'}>{t('cms.webhook.' + h.state)}</Badge>
          </span>{' '}
          <span class="muted">{t('cms.webhookExplain.' + h.state)}</span>
          {h.error && <div class="field-error">{errInfoText(h.error)}</div>}
        </dd>
        <dt>{t('cms.webhookTarget')}</dt>
        <dd>
          {h.target ? (
            <span class="row">
              <code>{h.target}</code>
              <CopyButton text={h.target} />
            </span>
          ) : (
            <span class="muted">{t('cms.webhookNoTarget')}</span>
          )}
        </dd>
        <dt>{t('cms.webhookChecked')}</dt>
        <dd>
          <When at={h.checked_at} />
        </dd>
        <dt>{t('cms.webhookLast')}</dt>
        <dd>
          <When at={h.last_received_at} /> {h.last_event && <code>{h.last_event}</code>}
        </dd>
      </dl>
    </Section>
  );
}

export function Connection() {
  const { data, error, loading, setData } = useLoad(() => cmsApi.get());
  const [confirm, setConfirm] = useState(false);
  const [gone, setGone] = useState(false);
  const [formKey, setFormKey] = useState(0);
  useEffect(() => {
    if (data) inboxOpen.value = data.inbox_open;
  }, [data]);
  const onView = (v: CMSView) => setData(v);

  return (
    <div class="page">
      <PageHeader title={t('cms.title')} subtitle={t('cms.intro')} />
      <CMSTabs />
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data && (
        <>
          {gone && !data.connected && <Alert kind="success">{t('cms.disconnected')}</Alert>}
          {!data.connected && !gone && <Alert kind="info">{t('cms.notConnected')}</Alert>}
          {data.insecure_url && (
            <Alert kind="warning" title={t('cms.insecureTitle')}>
              {t('cms.insecure')}
            </Alert>
          )}
          {data.connected && <StatusSection view={data} onView={onView} />}
          {data.connected && <WebhookSection view={data} onView={onView} />}
          <Section
            id="cms-settings"
            title={data.connected ? t('cms.settingsTitle') : t('cms.connectTitle')}
            description={t('cms.settingsIntro', { min: data.min_version })}
          >
            <ConnectionForm
              key={formKey}
              view={data}
              onSaved={(v) => {
                setGone(false);
                onView(v);
              }}
            />
          </Section>
          {data.connected && (
            <Section id="cms-disconnect" title={t('cms.disconnectTitle')} description={t('cms.disconnectIntro')}>
              <div class="row">
                <Button kind="danger" icon="x" onClick={() => setConfirm(true)}>
                  {t('cms.disconnect')}
                </Button>
              </div>
            </Section>
          )}
          {!data.connected && (data.status.areas > 0 || data.status.fields > 0) && (
            <p class="muted">{t('cms.keptCounts', { areas: data.status.areas, fields: data.status.fields })}</p>
          )}
        </>
      )}
      {confirm && data && (
        <Confirm
          title={t('cms.disconnectConfirmTitle')}
          text={t('cms.disconnectConfirm', { url: data.url })}
          confirm={t('cms.disconnect')}
          danger
          onConfirm={async () => {
            await cmsApi.disconnect();
            setGone(true);
            setFormKey((k) => k + 1);
            setData(await cmsApi.get());
          }}
          onClose={() => setConfirm(false)}
        />
      )}
    </div>
  );
}
