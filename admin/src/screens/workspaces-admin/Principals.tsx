// A list of users and groups (owners, members, reviewers, deputies): the chosen ones as chips
// that can be removed (deleted ones marked), and a choice to add more from the directory.
import { useId, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { Badge, Button } from '../../ui/ui';
import { type Directory, keyOf, type PrincipalRef, type PrincipalView } from './api';

export type Entry = PrincipalView;

export function entryFor(dir: Directory, key: string): Entry | null {
  const id = Number(key.slice(1));
  if (key[0] === 'u') {
    const u = dir.users.find((x) => x.id === id);
    return u ? { user_id: id, label: u.display_name || u.username } : null;
  }
  const g = dir.groups.find((x) => x.id === id);
  return g ? { group_id: id, label: g.name } : null;
}

// The stored references joined with their views (labels, missing marks).
export function entriesOf(raw: PrincipalRef[] | undefined, views: PrincipalView[]): Entry[] {
  if (!raw || raw.length !== views.length) return views.map((v) => ({ ...v }));
  return raw.map((r, i) => ({ ...views[i]!, user_id: r.user_id, group_id: r.group_id }));
}

export function Principals({
  label,
  entries,
  dir,
  onChange,
  error,
  invalid,
  name,
}: {
  label: string;
  entries: Entry[];
  dir: Directory;
  onChange: (e: Entry[]) => void;
  error?: string | null;
  // Marks the list as the field in error when the refusal is shown elsewhere (a stage's).
  invalid?: boolean;
  name: string;
}) {
  const id = useId();
  const [pick, setPick] = useState('');
  const [nothing, setNothing] = useState(false);
  const taken = new Set(entries.map(keyOf));
  const add = () => {
    const e = pick ? entryFor(dir, pick) : null;
    setNothing(!e);
    if (e && !taken.has(keyOf(e))) onChange([...entries, e]);
    setPick('');
  };
  return (
    <div class={`field principals${error ? ' field-invalid' : ''}`} data-principals={name}>
      <span class="principals-label" id={id + '-label'}>
        {label}
      </span>
      {entries.length === 0 ? (
        <p class="muted small">{t('wsAdmin.nobody')}</p>
      ) : (
        <ul class="chips" aria-labelledby={id + '-label'}>
          {entries.map((e) => (
            <li key={keyOf(e)} class={`chip${e.missing ? ' chip-missing' : ''}`}>
              <span>
                {e.group_id ? t('wsAdmin.groupLabel', { name: e.label }) : e.label}
                {e.missing && (
                  <>
                    {' '}
                    <Badge kind="danger">{t('wsAdmin.missing')}</Badge>
                  </>
                )}
              </span>
              <button
                type="button"
                class="chip-remove"
                aria-label={t('wsAdmin.removeEntry', { name: e.label })}
                onClick={() => onChange(entries.filter((x) => keyOf(x) !== keyOf(e)))}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="principal-add">
        <label class="sr-only" for={id}>
          {t('wsAdmin.addTo', { list: label })}
        </label>
        <select
          id={id}
          name={name}
          value={pick}
          aria-invalid={invalid || error ? 'true' : undefined}
          onChange={(e) => {
            setPick((e.currentTarget as HTMLSelectElement).value);
            setNothing(false);
          }}
        >
          <option value="">{t('wsAdmin.pickPrincipal')}</option>
          <optgroup label={t('wsAdmin.users')}>
            {dir.users.map((u) => (
              <option key={u.id} value={'u' + u.id} disabled={taken.has('u' + u.id)}>
                {u.display_name ? `${u.display_name} (${u.username})` : u.username}
              </option>
            ))}
          </optgroup>
          <optgroup label={t('wsAdmin.groups')}>
            {dir.groups.map((g) => (
              <option key={g.id} value={'g' + g.id} disabled={taken.has('g' + g.id)}>
                {g.name}
              </option>
            ))}
          </optgroup>
        </select>
        <Button small icon="plus" onClick={add}>
          {t('wsAdmin.add')}
        </Button>
        {nothing && <span class="small muted">{t('wsAdmin.pickFirst')}</span>}
      </div>
      {error && (
        <div class="field-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
