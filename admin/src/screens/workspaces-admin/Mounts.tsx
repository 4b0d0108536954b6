// The mounts of a workspace: pages from the site trees, collections (with their release state),
// the global blocks and media folders ("/" is the whole library). Mounts whose page or collection
// the CMS no longer has are marked.
import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import { Alert, Badge, Button, useLoad } from '../../ui/ui';
import { rightsApi } from '../rights/api';
import type { MountIn, MountView, Options } from './api';

export type MountDraft = MountIn & Partial<Omit<MountView, 'kind' | 'ref'>>;

export const mountKey = (m: MountIn) => `${m.kind}:${m.ref}`;

function stateBadge(state: string | undefined) {
  if (!state || state === 'released') return null;
  if (state === 'missing') return <Badge kind="danger">{t('wsAdmin.mountMissing')}</Badge>;
  return <Badge kind="warning">{t('wsAdmin.state.' + state)}</Badge>;
}

function mountTitle(m: MountDraft): string {
  if (m.kind === 'globals') return t('wsAdmin.globals');
  if (m.kind === 'folder' && m.ref === 0) return t('wsAdmin.wholeLibrary');
  return m.title || m.label || `#${m.ref}`;
}

function FolderChoice({ value, onValue, id }: { value: string; onValue: (v: string) => void; id: string }) {
  const { data, error } = useLoad(() => rightsApi.folderTree());
  return (
    <>
      <select id={id} name="mount-ref" value={value} onChange={(e) => onValue((e.currentTarget as HTMLSelectElement).value)}>
        <option value="">{t('wsAdmin.pickFolder')}</option>
        <option value="0">{t('wsAdmin.wholeLibrary')}</option>
        {(data?.folders ?? []).map((f) => (
          <option key={f.id} value={String(f.id)}>
            {f.path}
          </option>
        ))}
      </select>
      {error && <span class="small field-error">{t('wsAdmin.foldersUnavailable', { reason: error })}</span>}
    </>
  );
}

export function MountsEditor({
  mounts,
  options,
  errors,
  onChange,
}: {
  mounts: MountDraft[];
  options: Options;
  errors: Record<number, string>;
  onChange: (m: MountDraft[]) => void;
}) {
  const [kind, setKind] = useState('page');
  const [ref, setRef] = useState('');
  const taken = new Set(mounts.map(mountKey));
  const candidate: MountDraft | null = kind === 'globals' ? { kind, ref: 0 } : ref === '' ? null : { kind, ref: Number(ref) };
  const describe = (m: MountDraft): MountDraft => {
    if (m.kind === 'page') {
      for (const s of options.sites) {
        const p = s.pages.find((x) => x.id === m.ref);
        if (p) return { ...m, title: p.title, path: p.path, site: s.title };
      }
    }
    if (m.kind === 'collection') {
      const c = options.collections.find((x) => x.ref === m.ref);
      if (c) return { ...m, title: c.label, state: c.state };
    }
    return m;
  };
  const add = () => {
    if (!candidate || taken.has(mountKey(candidate))) return;
    onChange([...mounts, describe(candidate)]);
    setRef('');
  };
  const addReason = !candidate ? t('wsAdmin.pickMountFirst') : taken.has(mountKey(candidate)) ? t('wsAdmin.alreadyMounted') : null;
  return (
    <div class="mounts-editor">
      {mounts.length === 0 ? (
        <p class="muted">{t('wsAdmin.noMounts')}</p>
      ) : (
        <ul class="mount-list">
          {mounts.map((m, i) => (
            <li key={mountKey(m)} class={errors[i] ? 'mount-invalid' : undefined} data-mount={mountKey(m)}>
              <div class="mount-main">
                <Badge>{t('wsAdmin.kind.' + m.kind)}</Badge> <strong>{mountTitle(m)}</strong>
                {m.kind === 'page' && m.path && (
                  <span class="muted small">
                    {' '}
                    {m.site ? `${m.site} · ` : ''}
                    {m.path}
                  </span>
                )}
                {m.kind === 'folder' && m.ref !== 0 && m.label && <span class="muted small"> {m.label}</span>} {stateBadge(m.state)}
              </div>
              <Button
                small
                kind="ghost"
                icon="x"
                aria-label={t('wsAdmin.removeMount', { name: mountTitle(m) })}
                onClick={() => onChange(mounts.filter((_, j) => j !== i))}
              />
              {errors[i] && (
                <div class="field-error" role="alert">
                  {errors[i]}
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
      {options.tree_error && <Alert kind="warning">{t('wsAdmin.treeError', { reason: options.tree_error.error || options.tree_error.code })}</Alert>}
      <div class="mount-add">
        <div class="field">
          <label for="mount-kind">{t('wsAdmin.mountKind')}</label>
          <select
            id="mount-kind"
            name="mount-kind"
            value={kind}
            onChange={(e) => {
              setKind((e.currentTarget as HTMLSelectElement).value);
              setRef('');
            }}
          >
            {['page', 'collection', 'globals', 'folder'].map((k) => (
              <option key={k} value={k}>
                {t('wsAdmin.kind.' + k)}
              </option>
            ))}
          </select>
        </div>
        {kind !== 'globals' && (
          <div class="field">
            <label for="mount-ref">{t('wsAdmin.mountWhat')}</label>
            {kind === 'page' && (
              <select id="mount-ref" name="mount-ref" value={ref} onChange={(e) => setRef((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">{t('wsAdmin.pickPage')}</option>
                {options.sites.map((s) => (
                  <optgroup key={s.id} label={s.state && s.state !== 'released' ? `${s.title} (${t('wsAdmin.state.' + s.state)})` : s.title}>
                    {s.pages.map((p) => (
                      <option key={p.id} value={String(p.id)}>
                        {'\u2003'.repeat(p.depth)}
                        {p.title} — {p.path}
                      </option>
                    ))}
                  </optgroup>
                ))}
              </select>
            )}
            {kind === 'collection' && (
              <select id="mount-ref" name="mount-ref" value={ref} onChange={(e) => setRef((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">{t('wsAdmin.pickCollection')}</option>
                {options.collections.map((c) => (
                  <option key={c.ref} value={String(c.ref)}>
                    {c.state === 'released' ? c.label : `${c.label} (${t('wsAdmin.state.' + c.state)})`}
                  </option>
                ))}
              </select>
            )}
            {kind === 'folder' && <FolderChoice id="mount-ref" value={ref} onValue={setRef} />}
          </div>
        )}
        <Button icon="plus" onClick={add} disabledReason={addReason}>
          {t('wsAdmin.addMount')}
        </Button>
      </div>
    </div>
  );
}
