// One group's rights: its actions per area (read implied by every other action) and the field
// rules of each area against the grant's default. Saving sends only what was changed here, so
// another administrator's change of other entries survives; afterwards the screen shows the
// server's answer.
import { useMemo, useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { t } from '../../i18n';
import { href } from '../../router';
import { Alert, Badge, Button, Empty, Loading, Saved, useFormGuard, useLoad } from '../../ui/ui';
import {
  type Access,
  ACTIONS,
  applies,
  defaultAccess,
  type GroupPerms,
  normalise,
  type PermPatch,
  rightsApi,
  sameList,
  type Schema,
  type SchemaArea,
  type SchemaField,
} from './api';

const LEVEL: Record<Access, number> = { hidden: 0, readonly: 1, editable: 2 };

// A refusal of the server placed at the area or field it names, or above the form.
interface Refusal {
  text: string;
  area?: string;
  field?: string;
}

function refusal(e: unknown): Refusal {
  const text = errorText(e);
  if (e instanceof ApiError && e.code?.startsWith('perm.') && e.params) {
    const area = typeof e.params.area === 'string' ? e.params.area : undefined;
    const field = typeof e.params.key === 'string' ? e.params.key : undefined;
    return { text, area, field };
  }
  return { text };
}

// The fields of an area: page and collection fields first, then block parameters, each by key.
function areaFields(area: SchemaArea, fields: SchemaField[]): SchemaField[] {
  return fields
    .filter((f) => applies(area, f))
    .sort((a, b) => {
      const ab = a.key.startsWith('block:'),
        bb = b.key.startsWith('block:');
      if (ab !== bb) return ab ? 1 : -1;
      return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
    });
}

function Unreleased({ what }: { what: 'area' | 'field' }) {
  return (
    <span class="unreleased">
      <Badge kind="warning">{t('rights.unreleased')}</Badge>{' '}
      <span class="muted small">
        {t(what === 'area' ? 'rights.unreleasedArea' : 'rights.unreleasedField')} <a href={href('/admin/cms/inbox')}>{t('rights.toInbox')}</a>
      </span>
    </span>
  );
}

function FieldRule({
  field,
  value,
  cap,
  error,
  onValue,
}: {
  field: SchemaField;
  value: Access | '';
  cap: Access;
  error?: string;
  onValue: (v: Access | '') => void;
}) {
  const id = `fr-${field.key}`;
  const effective: Access = value && LEVEL[value] < LEVEL[cap] ? value : cap;
  return (
    <li class={`field-rule${error ? ' field-invalid' : ''}`}>
      <div class="field-rule-name">
        <label for={id}>{field.label || field.name}</label>
        <span class="muted small mono">{field.key}</span>
        {field.state !== 'released' && <Unreleased what="field" />}
      </div>
      <div class="field-rule-choice">
        <select id={id} value={value} onChange={(e) => onValue((e.currentTarget as HTMLSelectElement).value as Access | '')}>
          <option value="">{t('rights.defaultIs', { access: t('rights.access.' + cap) })}</option>
          <option value="hidden">{t('rights.access.hidden')}</option>
          <option value="readonly">{t('rights.access.readonly')}</option>
          <option value="editable">{t('rights.access.editable')}</option>
        </select>
        <span class="small muted">
          {t('rights.grantDefault', { access: t('rights.access.' + cap) })}
          {value && value !== effective && <> · {t('rights.cappedTo', { access: t('rights.access.' + effective) })}</>}
        </span>
      </div>
      {error && (
        <div class="field-error" role="alert">
          {error}
        </div>
      )}
    </li>
  );
}

function AreaBlock({
  area,
  fields,
  actions,
  rules,
  error,
  onActions,
  onField,
}: {
  area: SchemaArea;
  fields: SchemaField[];
  actions: string[];
  rules: Record<string, Access | ''>;
  error: Refusal | null;
  onActions: (a: string[]) => void;
  onField: (key: string, v: Access | '') => void;
}) {
  const [open, setOpen] = useState(false);
  const set = new Set(actions);
  const implied = actions.some((a) => a !== 'read');
  const cap = defaultAccess(actions);
  const toggle = (a: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(a);
    else next.delete(a);
    onActions(normalise(next));
  };
  const ruleCount = Object.values(rules).filter(Boolean).length;
  const areaError = error && error.area === area.key && !error.field ? error.text : null;
  const fieldError = error && error.area === area.key && error.field ? error : null;
  return (
    <fieldset class={`area-rights${areaError ? ' field-invalid' : ''}`} data-area={area.key}>
      <legend>
        <span class="area-label">{area.label || area.key}</span> <span class="muted small">{t('rights.kind.' + area.kind)}</span>
      </legend>
      {area.state !== 'released' && <Unreleased what="area" />}
      <div class="action-row">
        {ACTIONS.map((a) => {
          const isImplied = a === 'read' && implied;
          return (
            <label class="action-check" key={a}>
              <input
                type="checkbox"
                name={`${area.key}:${a}`}
                checked={set.has(a)}
                disabled={isImplied}
                title={isImplied ? t('rights.readImplied') : undefined}
                onChange={(e) => toggle(a, (e.currentTarget as HTMLInputElement).checked)}
              />
              {t('rights.action.' + a)}
              {isImplied && <span class="muted small"> ({t('rights.implied')})</span>}
            </label>
          );
        })}
      </div>
      {areaError && (
        <div class="field-error" role="alert">
          {areaError}
        </div>
      )}
      {fields.length > 0 && (
        <details class="area-fields" open={open || !!fieldError} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
          <summary>
            {t('rights.fieldRules', { count: fields.length })}
            {ruleCount > 0 && <span class="muted small"> · {t('rights.rulesSet', { count: ruleCount })}</span>}
          </summary>
          {(open || fieldError) && (
            <ul class="field-rules">
              {fields.map((f) => (
                <FieldRule
                  key={f.key}
                  field={f}
                  value={rules[f.key] ?? ''}
                  cap={cap}
                  error={fieldError?.field === f.key ? fieldError.text : undefined}
                  onValue={(v) => onField(f.key, v)}
                />
              ))}
            </ul>
          )}
        </details>
      )}
    </fieldset>
  );
}

function AreaRights({ groupId, schema, initial }: { groupId: number; schema: Schema; initial: GroupPerms }) {
  const [server, setServer] = useState(initial);
  const [areas, setAreas] = useState<Record<string, string[]>>({});
  const [fields, setFields] = useState<Record<string, Record<string, Access | ''>>>({});
  const [filter, setFilter] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<Refusal | null>(null);
  const [saved, setSaved] = useState(false);

  const fieldsOf = useMemo(() => new Map(schema.areas.map((a) => [a.key, areaFields(a, schema.fields)])), [schema]);
  const actionsOf = (key: string) => areas[key] ?? normalise(server.areas[key] ?? []);
  const rulesOf = (key: string): Record<string, Access | ''> => ({ ...(server.fields[key] ?? {}), ...(fields[key] ?? {}) });

  const patch = useMemo(() => {
    const p: PermPatch = {};
    let count = 0;
    for (const [key, acts] of Object.entries(areas)) {
      if (sameList(normalise(acts), normalise(server.areas[key] ?? []))) continue;
      (p.areas ??= {})[key] = acts;
      count++;
    }
    for (const [key, rs] of Object.entries(fields))
      for (const [field, v] of Object.entries(rs)) {
        if (v === (server.fields[key]?.[field] ?? '')) continue;
        ((p.fields ??= {})[key] ??= {})[field] = v || null;
        count++;
      }
    return { p, count };
  }, [areas, fields, server]);
  useFormGuard(t('rights.areasTitle'), patch.count, 0);

  const save = async () => {
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      setServer(await rightsApi.saveGroup(groupId, patch.p));
      setAreas({});
      setFields({});
      setSaved(true);
    } catch (e) {
      setError(refusal(e));
    } finally {
      setBusy(false);
    }
  };

  const q = filter.trim().toLowerCase();
  const shown = schema.areas.filter((a) => !q || a.label.toLowerCase().includes(q) || a.key.toLowerCase().includes(q));
  return (
    <section class="card rights-areas" aria-labelledby="rights-areas-title">
      <div class="card-head">
        <div>
          <h2 id="rights-areas-title">{t('rights.areasTitle')}</h2>
          <p class="card-desc">{t('rights.areasIntro')}</p>
        </div>
      </div>
      {schema.areas.length === 0 ? (
        <Empty>{t('rights.noAreas')}</Empty>
      ) : (
        <>
          <div class="rights-toolbar">
            <label class="sr-only" for="rights-filter">
              {t('rights.filter')}
            </label>
            <input
              id="rights-filter"
              type="search"
              placeholder={t('rights.filter')}
              value={filter}
              onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
          {error && <Alert kind="error">{error.text}</Alert>}
          <div class="area-list">
            {shown.map((a) => (
              <AreaBlock
                key={a.key}
                area={a}
                fields={fieldsOf.get(a.key) ?? []}
                actions={actionsOf(a.key)}
                rules={rulesOf(a.key)}
                error={error}
                onActions={(acts) => setAreas({ ...areas, [a.key]: acts })}
                onField={(f, v) => setFields({ ...fields, [a.key]: { ...(fields[a.key] ?? {}), [f]: v } })}
              />
            ))}
          </div>
        </>
      )}
      <div class="row save-bar">
        <Button kind="primary" busy={busy} onClick={save} disabledReason={patch.count === 0 ? t('rights.nothingChanged') : null}>
          {patch.count > 0 ? t('rights.saveChanges', { count: patch.count }) : t('common.save')}
        </Button>
        {patch.count > 0 && (
          <Button
            kind="ghost"
            onClick={() => {
              setAreas({});
              setFields({});
              setError(null);
            }}
          >
            {t('rights.discard')}
          </Button>
        )}
        <Saved show={saved && patch.count === 0} />
      </div>
    </section>
  );
}

// The rights of one group in its areas, with their field rules (the folder rules are a section
// of their own, FolderRules).
export function GroupRights({ groupId }: { groupId: number }) {
  const load = useLoad(() => Promise.all([rightsApi.schema(), rightsApi.group(groupId)]), [groupId]);
  if (load.error) return <Alert kind="error">{load.error}</Alert>;
  if (!load.data) return <Loading />;
  const [schema, perms] = load.data;
  // While another group loads, the last group's rights are still here.
  if (perms.group.id !== groupId) return <Loading />;
  return <AreaRights key={groupId} groupId={groupId} schema={schema} initial={perms} />;
}
