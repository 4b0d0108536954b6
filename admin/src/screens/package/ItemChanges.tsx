// The changes of one object of the package, read from its item view (its labels, block types,
// global blocks and both versions) and shown in the editor's words.
import { t } from '../../i18n';
import { ChangeList, type ChangeContext } from '../../ui/changes';
import { mediaPath } from '../editor/media';
import { Alert, Loading, useLoad } from '../../ui/ui';
import { packageApi, type PackageItem, type PackageView } from './api';

export function ItemChanges({ view, it }: { view: PackageView; it: PackageItem }) {
  const pkg = view.package.id;
  const { data, error } = useLoad(() => packageApi.item(pkg, it.id), [pkg, it.id, it.updated_at]);
  if (error) return <Alert kind="error">{error}</Alert>;
  if (!data) return <Loading />;
  const ctx: ChangeContext = {
    fields: data.fields ?? [],
    blockTypes: data.editor?.block_types ?? [],
    globals: data.editor?.globals ?? [],
    before: data.base ?? {},
    after: data.draft ?? {},
    media: async (file) => {
      const f = await packageApi.mediaFile(pkg, file);
      return {
        name: f.name || f.alt || t('package.changes.imageUnnamed'),
        thumb: mediaPath(f.thumb ?? (f.mime.startsWith('image/') ? f.url : undefined)) ?? undefined,
      };
    },
  };
  const changes = data.changes ?? [];
  if (!changes.length) return <p class="muted">{t('package.items.unchanged')}</p>;
  return <ChangeList changes={changes} ctx={ctx} label={t('package.changes.of', { label: it.label || t('package.items.untitled') })} />;
}
