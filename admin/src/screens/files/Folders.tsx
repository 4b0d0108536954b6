// The folder side of the gallery: the tree of readable folders (ancestors without rights shown
// greyed so the path to a folder is clear), and the dialogs that create, rename and move, and
// delete a folder.
import { useState } from 'preact/hooks';
import { ApiError } from '../../api';
import { t } from '../../i18n';
import { href } from '../../router';
import { status } from '../../state';
import { Icon } from '../../ui/icons';
import { Alert, Button, Confirm, Dialog, SelectField, TextField, type FormError, useFormGuard } from '../../ui/ui';
import { filesApi } from './api';
import { fileErrorText, FolderTree, ROOT } from './common';

export function FolderNav({ tree, current }: { tree: FolderTree; current: number | undefined }) {
  const row = (id: number, name: string, depth: number, navigable: boolean) => (
    <li key={id} style={{ paddingLeft: `${depth * 14}px` }}>
      {navigable ? (
        <a
          class={`folder-link${current === id ? ' active' : ''}`}
          href={href(id === ROOT ? '/files/0' : `/files/${id}`)}
          aria-current={current === id ? 'page' : undefined}
        >
          <Icon name="image" size={16} />
          <span>{name}</span>
        </a>
      ) : (
        <span class="folder-link folder-closed">
          <Icon name="lock" size={16} />
          <span>{name}</span>
          <span class="folder-note">{t('gallery.folders.noAccess')}</span>
        </span>
      )}
    </li>
  );
  return (
    <nav class="folder-nav card" aria-label={t('gallery.folders.title')}>
      <h2 class="folder-nav-title">{t('gallery.folders.title')}</h2>
      <ul class="folder-tree">
        {row(ROOT, t('gallery.rootName'), 0, tree.root.navigable)}
        {tree.rows.map((r) => row(r.id, r.name, r.depth, r.navigable))}
      </ul>
      {status.value?.user?.role === 'admin' && !status.value.impersonating && (!tree.root.navigable || tree.rows.some((r) => !r.navigable)) && (
        <p class="hint folder-rights-hint">
          {t('gallery.folders.rightsFrom')} <a href={href('/admin/permissions')}>{t('gallery.folders.rightsRules')}</a>
          {' · '}
          <a href={href('/admin/workspaces')}>{t('gallery.folders.rightsMounts')}</a>
        </p>
      )}
    </nav>
  );
}

// Creates a folder below `parent`, or (with `folder`) renames and moves that folder.
export function FolderDialog({
  tree,
  parent,
  folder,
  onDone,
  onClose,
}: {
  tree: FolderTree;
  parent: number;
  folder?: number;
  onDone: (id: number) => void;
  onClose: () => void;
}) {
  const editing = folder !== undefined;
  const current = editing ? tree.byId.get(folder) : undefined;
  const [name, setName] = useState(current?.name ?? '');
  // Where the folder may go: folders where the caller may create, not the folder itself nor below it.
  const targets = editing ? tree.creatable((id) => tree.within(id, folder)) : [];
  const currentParent = current ? (tree.byId.has(current.parent_id) ? current.parent_id : ROOT) : ROOT;
  const [target, setTarget] = useState(String(currentParent));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FormError | null>(null);
  const title = editing ? t('gallery.folders.editTitle', { name: current?.name ?? '' }) : t('gallery.folders.newTitle');
  useFormGuard(title, [name, target], [current?.name ?? '', String(currentParent)]);
  const placeOf = (e: unknown): FormError => {
    const text = fileErrorText(e);
    const code = e instanceof ApiError ? e.code : undefined;
    if (code === 'folder.nameInvalid') return { field: 'name', text };
    if (code === 'folder.cycle') return { field: 'parent', text };
    return { text };
  };
  const options: [string, string][] = targets.map(([id, p]) => [String(id), p]);
  if (editing && !targets.some(([id]) => id === currentParent))
    options.unshift([String(currentParent), tree.path(currentParent) === '/' ? t('gallery.rootName') : tree.path(currentParent)]);

  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      if (editing) {
        const move = Number(target) !== currentParent;
        await filesApi.changeFolder(folder, move ? { name, move: true, parent_id: Number(target) } : { name });
        onDone(folder);
      } else {
        const made = await filesApi.createFolder(name, parent);
        onDone(made.id);
      }
      onClose();
    } catch (e) {
      setError(placeOf(e));
    } finally {
      setBusy(false);
    }
  };
  const where = parent === ROOT ? t('gallery.rootName') : tree.path(parent);
  return (
    <Dialog
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" busy={busy} onClick={() => void submit()}>
            {editing ? t('common.save') : t('gallery.folders.create')}
          </Button>
        </>
      }
    >
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {!editing && <p class="muted">{t('gallery.folders.newIn', { folder: where })}</p>}
        {error && !error.field && <Alert kind="error">{error.text}</Alert>}
        <TextField label={t('gallery.folders.name')} name="name" value={name} onValue={setName} error={error} maxLength={100} required autoFocus />
        {editing && (
          <SelectField
            label={t('gallery.folders.parent')}
            name="parent"
            value={target}
            onValue={setTarget}
            options={options}
            error={error}
            hint={t('gallery.folders.parentHint')}
          />
        )}
      </form>
    </Dialog>
  );
}

// The deletion of a folder; a refusal (not empty, a workspace's mount) is shown in the dialog.
export function DeleteFolder({ tree, folder, onDone, onClose }: { tree: FolderTree; folder: number; onDone: () => void; onClose: () => void }) {
  return (
    <Confirm
      title={t('gallery.folders.deleteTitle')}
      text={t('gallery.folders.deleteText', { folder: tree.path(folder) })}
      confirm={t('gallery.folders.deleteConfirm')}
      danger
      onConfirm={async () => {
        try {
          await filesApi.removeFolder(folder);
        } catch (e) {
          throw new Error(fileErrorText(e));
        }
        onDone();
      }}
      onClose={onClose}
    />
  );
}
