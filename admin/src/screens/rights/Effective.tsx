// Effective rights: why a user may or may not act. Per area the actions with the groups that grant
// them, per field the access with its reason and deciding groups, and the media folders with
// actions, groups and the workspaces whose mounts cover them. Also one's own rights in the account.
import { useState } from 'preact/hooks';
import { has, t } from '../../i18n';
import { href } from '../../router';
import { Alert, Badge, Empty, Loading, PageHeader, Section, useLoad } from '../../ui/ui';
import { type EffectiveArea, type EffectiveField, type FolderRow, rightsApi } from './api';

const accessKind = { editable: 'success', readonly: 'neutral', hidden: 'warning' } as const;

function fieldName(key: string): string {
  const i = key.lastIndexOf('#');
  return i < 0 ? key : key.slice(i + 1);
}

function FieldTable({ fields }: { fields: EffectiveField[] }) {
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label={t('rights.fieldAccess', { count: fields.length })}>
      <table class="table eff-fields">
        <thead>
          <tr>
            <th>{t('rights.field')}</th>
            <th>{t('rights.accessCol')}</th>
            <th>{t('rights.reasonCol')}</th>
            <th>{t('rights.groupsCol')}</th>
          </tr>
        </thead>
        <tbody>
          {fields.map((f) => (
            <tr key={f.key} data-field={f.key}>
              <td>
                <strong>{fieldName(f.key)}</strong> <span class="muted small mono">{f.key}</span>
              </td>
              <td>
                <Badge kind={accessKind[f.access]}>{t('rights.access.' + f.access)}</Badge>
              </td>
              <td>{t('rights.reason.' + f.reason)}</td>
              <td>{f.sources.length ? f.sources.map((s) => (s === 'admin' ? t('rights.adminSource') : s)).join(', ') : <span class="muted">—</span>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function AreaEffective({ a }: { a: EffectiveArea }) {
  const [open, setOpen] = useState(false);
  const fields = a.fields ?? [];
  return (
    <div class="eff-area" data-area={a.key}>
      <div class="eff-area-head">
        <strong>{a.label || a.key}</strong> <span class="muted small">{t('rights.kind.' + a.kind)}</span>
        {a.state !== 'released' && (
          <>
            {' '}
            <Badge kind="warning">{t('rights.unreleased')}</Badge>
          </>
        )}
      </div>
      {a.actions.length === 0 ? (
        <p class="muted small">{t('rights.noActions')}</p>
      ) : (
        <ul class="eff-actions">
          {a.actions.map((act) => (
            <li key={act}>
              <Badge kind="accent">{t('rights.action.' + act)}</Badge>{' '}
              <span class="small">
                {t('rights.grantedBy', {
                  groups: (a.sources[act] ?? []).map((s) => (s === 'admin' ? t('rights.adminSource') : s)).join(', ') || '—',
                })}
              </span>
            </li>
          ))}
        </ul>
      )}
      {fields.length > 0 && (
        <details onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
          <summary>{t('rights.fieldAccess', { count: fields.length })}</summary>
          {open && <FieldTable fields={fields} />}
        </details>
      )}
    </div>
  );
}

export function AreasEffective({ areas }: { areas: EffectiveArea[] }) {
  if (areas.length === 0) return <Empty>{t('rights.noRightsAnywhere')}</Empty>;
  return (
    <div class="eff-areas">
      {areas.map((a) => (
        <AreaEffective key={a.key} a={a} />
      ))}
    </div>
  );
}

function filesErrorText(code: string): string {
  const reason = has('errors.' + code) ? t('errors.' + code) : code;
  return t('rights.filesError', { reason });
}

function FolderTable({ rows }: { rows: FolderRow[] }) {
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label={t('rights.foldersEffective')}>
      <table class="table eff-folders">
        <thead>
          <tr>
            <th>{t('rights.folder')}</th>
            <th>{t('rights.actionsCol')}</th>
            <th>{t('rights.groupsCol')}</th>
            <th>{t('rights.workspacesCol')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id} data-folder={r.id}>
              <td>{r.id === 0 ? t('rights.rootFolder') : r.path}</td>
              <td>{r.actions.length ? r.actions.map((a) => t('rights.action.' + a)).join(', ') : <span class="muted">{t('rights.none')}</span>}</td>
              <td>{r.groups.length ? r.groups.map((s) => (s === 'admin' ? t('rights.adminSource') : s)).join(', ') : <span class="muted">—</span>}</td>
              <td>{r.workspaces.join(', ')}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// #/admin/users/{id}/rights
export function UserRights({ id }: { id: number }) {
  const { data, error } = useLoad(() => rightsApi.user(id), [id]);
  const u = data?.user;
  return (
    <div class="page">
      <PageHeader
        title={t('rights.userTitle', { name: u ? u.display_name || u.username : '…' })}
        subtitle={
          <>
            {t('rights.userIntro')}{' '}
            <a class="inline-link" href={href('/admin/users/' + id)}>
              {t('rights.backToUser')}
            </a>
          </>
        }
      />
      {error && <Alert kind="error">{error}</Alert>}
      {!data && !error && <Loading />}
      {data && (
        <>
          <Section id="eff-groups" title={t('rights.groupsTitle')}>
            {data.admin ? (
              <Alert kind="info">{t('rights.isAdmin')}</Alert>
            ) : data.groups.length === 0 ? (
              <Empty>{t('rights.noGroups')}</Empty>
            ) : (
              <ul class="chips">
                {data.groups.map((g) => (
                  <li key={g.id}>
                    <a class="badge badge-neutral" href={href(`/admin/groups/${g.id}/rights`)}>
                      {g.name}
                    </a>
                  </li>
                ))}
              </ul>
            )}
          </Section>
          <Section id="eff-areas" title={t('rights.areasEffective')} description={t('rights.areasEffectiveIntro')}>
            <AreasEffective areas={data.areas} />
          </Section>
          <Section id="eff-folders" title={t('rights.foldersEffective')} description={t('rights.foldersEffectiveIntro')}>
            {data.files_error && <Alert kind="warning">{filesErrorText(data.files_error)}</Alert>}
            {data.files.length === 0 ? !data.files_error && <Empty>{t('rights.noFolders')}</Empty> : <FolderTable rows={data.files} />}
          </Section>
        </>
      )}
    </div>
  );
}

// The section "my rights" of the account screen.
export function MyRights() {
  const { data, error } = useLoad(() => rightsApi.mine());
  return (
    <Section id="my-rights" title={t('rights.mineTitle')} description={t('rights.mineIntro')}>
      {error && <Alert kind="error">{error}</Alert>}
      {!data && !error && <Loading />}
      {data && (
        <>
          {data.admin && <Alert kind="info">{t('rights.mineAdmin')}</Alert>}
          <AreasEffective areas={data.areas} />
        </>
      )}
    </Section>
  );
}
