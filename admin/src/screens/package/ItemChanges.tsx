// The changes of one object of the package, read from its item view (its labels, block types,
// global blocks and both versions) and shown in the editor's words.
import { t } from '../../i18n';
import { ChangeList, type ChangeContext } from '../../ui/changes';
import type { ItemView, JsonObject } from '../editor/api';
import { mediaPath } from '../editor/media';
import { status } from '../../state';
import { Alert, Loading, useLoad } from '../../ui/ui';
import { packageApi, type PackageItem, type PackageView } from './api';

// What the changes renderer needs of an object: its fields, block types and global blocks from
// its item view, the two versions compared, and its media files by name and thumbnail (kept for
// the CMS connection, the account and the package they were read through).
export function changeContext(pkg: number, v: ItemView, before: JsonObject, after: JsonObject): ChangeContext {
  const st = status.value;
  return {
    mediaScope: [st?.remote?.id ?? '', st?.remote?.url ?? '', st?.user?.id ?? '', pkg].join('|'),
    fields: v.fields ?? [],
    blockTypes: v.editor?.block_types ?? [],
    globals: v.editor?.globals ?? [],
    before,
    after,
    media: async (file) => {
      const f = await packageApi.mediaFile(pkg, file);
      return {
        name: f.name || f.alt || t('package.changes.imageUnnamed'),
        thumb: mediaPath(f.thumb ?? (f.mime.startsWith('image/') ? f.url : undefined)) ?? undefined,
      };
    },
  };
}

// The changes of an object as its item view gives them (the draft against the object as added).
export function ViewChanges({ pkg, v, label }: { pkg: number; v: ItemView; label: string }) {
  const changes = v.changes ?? [];
  if (!changes.length) return <p class="muted">{t('package.items.unchanged')}</p>;
  return <ChangeList changes={changes} ctx={changeContext(pkg, v, v.base ?? {}, v.draft ?? {})} label={t('package.changes.of', { label })} />;
}

export function ItemChanges({ view, it }: { view: PackageView; it: PackageItem }) {
  const pkg = view.package.id;
  const { data, error } = useLoad(() => packageApi.item(pkg, it.id), [pkg, it.id, it.updated_at]);
  if (error) return <Alert kind="error">{error}</Alert>;
  if (!data) return <Loading />;
  return <ViewChanges pkg={pkg} v={data} label={it.label || t('package.items.untitled')} />;
}
