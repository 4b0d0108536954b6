// #/admin/permissions[/{group}]: the rights of one group, chosen from the list of groups, in two
// sections with a Save each: the areas with their field rules, and the media folders
// ("?section=folders").
import { api } from '../../api';
import { t } from '../../i18n';
import { navigate, route } from '../../router';
import { type Tab, TabList } from '../../ui/tabs';
import { Alert, Empty, Loading, PageHeader, SelectField, useLoad } from '../../ui/ui';
import { FolderRules } from './FolderRules';
import { GroupRights } from './GroupRights';

export function Permissions({ groupId }: { groupId?: number }) {
  const { data, error } = useLoad(() => api.groups());
  const chosen = groupId !== undefined && !Number.isNaN(groupId) ? groupId : undefined;
  const options: [string, string][] = [['', t('rights.pickGroup')], ...(data ?? []).map((g) => [String(g.id), g.name] as [string, string])];
  const section = route.value.query.get('section') === 'folders' ? 'folders' : 'areas';
  const tabs: Tab[] = [
    { name: 'areas', path: `/admin/permissions/${chosen}`, label: t('rights.areasTitle') },
    { name: 'folders', path: `/admin/permissions/${chosen}?section=folders`, label: t('rights.foldersTitle') },
  ];
  const idOf = (name: string) => `rights-${chosen}-tab-${name}`;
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
      {chosen !== undefined && (
        <>
          <TabList label={t('rights.sections')} tabs={tabs} current={section} idOf={idOf} />
          <div role="tabpanel" id={idOf('panel')} aria-labelledby={idOf(section)}>
            {section === 'areas' ? <GroupRights key={chosen} groupId={chosen} /> : <FolderRules key={'f' + chosen} groupId={chosen} />}
          </div>
        </>
      )}
    </div>
  );
}
