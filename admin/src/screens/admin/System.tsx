// System facts: version, build, source revision, schema, the database's health and uptime.
import { api, pageBuild, probeBuild } from '../../api';
import { num, t } from '../../i18n';
import { Alert, Badge, Loading, PageHeader, Section, useLoad } from '../../ui/ui';

function uptime(s: number): string {
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return t('system.uptimeValue', { d, h, m });
}

export function SystemScreen() {
  const sys = useLoad(() => api.system());
  const health = useLoad(() => probeBuild());
  return (
    <div class="page">
      <PageHeader title={t('system.title')} />
      {sys.error && <Alert kind="error">{sys.error}</Alert>}
      {!sys.data && !sys.error ? (
        <Loading />
      ) : (
        sys.data && (
          <Section title={t('system.facts')}>
            <dl class="meta meta-wide">
              <dt>{t('system.version')}</dt>
              <dd>{sys.data.version}</dd>
              <dt>{t('system.buildDate')}</dt>
              <dd>{sys.data.build_date || '—'}</dd>
              <dt>{t('system.commit')}</dt>
              <dd>
                <code>{sys.data.commit || '—'}</code>
              </dd>
              <dt>{t('system.frontend')}</dt>
              <dd>
                <code>{pageBuild ?? 'dev'}</code>
              </dd>
              <dt>{t('system.schema')}</dt>
              <dd>{num(sys.data.schema_version)}</dd>
              <dt>{t('system.database')}</dt>
              <dd>
                {health.data ? (
                  <Badge kind={health.data.db === 'ok' ? 'success' : 'danger'}>{health.data.db === 'ok' ? t('system.dbOk') : t('system.dbError')}</Badge>
                ) : (
                  '—'
                )}
              </dd>
              <dt>{t('system.uptime')}</dt>
              <dd>{health.data ? uptime(health.data.uptime_s) : '—'}</dd>
              <dt>{t('system.signedInAs')}</dt>
              <dd>{sys.data.user}</dd>
            </dl>
          </Section>
        )
      )}
    </div>
  );
}
