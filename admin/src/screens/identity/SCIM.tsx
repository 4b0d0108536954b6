// SCIM provisioning: the base address for the identity provider, the one access token (issued and
// shown once, replaced after asking, revoked), switching the endpoint on and off, and its last use.
import { useState } from 'preact/hooks';
import { dateTime, relative, t } from '../../i18n';
import { Alert, Badge, Button, Confirm, CopyButton, Dialog, FormAlert, Loading, PageHeader, Section, useLoad, useSubmit } from '../../ui/ui';
import { identityApi, type SCIMSettings } from './api';

function NewToken({ token, onClose }: { token: string; onClose: () => void }) {
  return (
    <Dialog title={t('scim.tokenIssued')} onClose={onClose}>
      <div class="stack">
        <Alert kind="warning">{t('scim.shownOnce')}</Alert>
        <code class="token-value" data-token>
          {token}
        </code>
        <div class="row row-end">
          <CopyButton text={token} />
          <Button kind="primary" onClick={onClose}>
            {t('common.done')}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

function Settings({ initial }: { initial: SCIMSettings }) {
  const [s, setS] = useState(initial);
  const [token, setToken] = useState<string | null>(null);
  const [ask, setAsk] = useState<'replace' | 'revoke' | null>(null);
  const sw = useSubmit();
  const tok = useSubmit();

  const issue = async () => {
    const r = await identityApi.issueSCIMToken();
    setS(r);
    setToken(r.token ?? null);
  };
  const toggle = () => void sw.run(async () => setS(await identityApi.setSCIM(!s.enabled)));

  return (
    <div class="stack">
      <Section
        id="scim-endpoint"
        title={t('scim.endpoint')}
        description={t('scim.endpointIntro')}
        actions={s.enabled ? <Badge kind="success">{t('scim.on')}</Badge> : <Badge kind="warning">{t('scim.off')}</Badge>}
      >
        <div class="stack">
          <FormAlert error={sw.error} />
          <dl class="meta">
            <dt>{t('scim.baseUrl')}</dt>
            <dd>
              <code class="address">{s.base_url}</code>
              <CopyButton text={s.base_url} label={t('scim.copyBaseUrl')} />
            </dd>
            <dt>{t('scim.lastUsed')}</dt>
            <dd data-last-used>
              {s.last_used_at ? <span title={dateTime(s.last_used_at)}>{relative(s.last_used_at)}</span> : <span class="muted">{t('scim.neverUsed')}</span>}
            </dd>
          </dl>
          <p class="muted">{s.enabled ? t('scim.onText') : t('scim.offText')}</p>
          <div class="row">
            {s.enabled ? (
              <Button busy={sw.busy} onClick={toggle}>
                {t('scim.switchOff')}
              </Button>
            ) : (
              <Button kind="primary" busy={sw.busy} onClick={toggle} disabledReason={s.has_token ? null : t('errors.scim.tokenRequired')}>
                {t('scim.switchOn')}
              </Button>
            )}
          </div>
        </div>
      </Section>

      <Section id="scim-token" title={t('scim.token')} description={t('scim.tokenIntro')}>
        <div class="stack">
          <FormAlert error={tok.error} />
          {s.has_token ? (
            <dl class="meta">
              <dt>{t('scim.tokenHint')}</dt>
              <dd>
                <code data-hint>…{s.token_hint}</code>
              </dd>
              <dt>{t('scim.issued')}</dt>
              <dd>{t('scim.issuedBy', { when: dateTime(s.token_at), by: s.token_by })}</dd>
            </dl>
          ) : (
            <p class="muted">
              {t('scim.noToken')}
              {s.token_at > 0 && ' ' + t('scim.lastIssued', { when: dateTime(s.token_at), by: s.token_by })}
            </p>
          )}
          <div class="row">
            <Button
              kind={s.has_token ? 'secondary' : 'primary'}
              icon="key"
              busy={tok.busy}
              onClick={() => (s.has_token ? setAsk('replace') : void tok.run(issue))}
            >
              {s.has_token ? t('scim.replaceToken') : t('scim.issueToken')}
            </Button>
            <Button kind="danger" onClick={() => setAsk('revoke')} disabledReason={s.has_token ? null : t('scim.nothingToRevoke')}>
              {t('scim.revoke')}
            </Button>
          </div>
        </div>
      </Section>

      {ask === 'replace' && (
        <Confirm title={t('scim.replaceTitle')} text={t('scim.replaceText')} confirm={t('scim.replaceToken')} onConfirm={issue} onClose={() => setAsk(null)} />
      )}
      {ask === 'revoke' && (
        <Confirm
          title={t('scim.revokeTitle')}
          text={t('scim.revokeText')}
          confirm={t('scim.revoke')}
          danger
          onConfirm={async () => setS(await identityApi.revokeSCIMToken())}
          onClose={() => setAsk(null)}
        />
      )}
      {token && <NewToken token={token} onClose={() => setToken(null)} />}
    </div>
  );
}

export function SCIM() {
  const { data, error } = useLoad(() => identityApi.scim());
  return (
    <div class="page">
      <PageHeader title={t('nav.scim')} subtitle={t('scim.intro')} />
      {error && <Alert kind="error">{error}</Alert>}
      {data ? <Settings initial={data} /> : !error && <Loading />}
    </div>
  );
}
