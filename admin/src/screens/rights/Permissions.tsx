// #/admin/permissions[/{group}]: the rights of one group, chosen from the list of groups.
import { api } from '../../api';
import { t } from '../../i18n';
import { navigate } from '../../router';
import { Alert, Empty, Loading, PageHeader, SelectField, useLoad } from '../../ui/ui';
import { GroupRights } from './GroupRights';

export function Permissions({ groupId }: { groupId?: number }) {
  const { data, error } = useLoad(() => api.groups());
  const chosen = groupId !== undefined && !Number.isNaN(groupId) ? groupId : undefined;
  const options: [string, string][] = [['', t('rights.pickGroup')], ...(data ?? []).map((g) => [String(g.id), g.name] as [string, string])];
  return (
    <div class="page">
      <PageHeader title={t('rights.title')} subtitle={t('rights.intro')} />
      {error && <Alert kind="error">{error}</Alert>}
      {!data && !error && <Loading />}
      {data && data.length === 0 && <Empty>{t('rights.noGroupsYet')}</Empty>}
      {data && data.length > 0 && (
        <div class="group-chooser">
          <SelectField
            label={t('rights.group')}
            name="group"
            value={chosen === undefined ? '' : String(chosen)}
            onValue={(v) => navigate(v ? '/admin/permissions/' + v : '/admin/permissions')}
            options={options}
          />
        </div>
      )}
      {chosen !== undefined && <GroupRights key={chosen} groupId={chosen} />}
    </div>
  );
}
