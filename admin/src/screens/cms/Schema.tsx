// The mirrored schema: sites, collections, global blocks and every field by scope with its release
// state (released or hidden here directly), the page layouts of the last synchronisation and the
// page tree of every site.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { Alert, Badge, Button, Confirm, Empty, Loading, PageHeader, Section, useLoad } from '../../ui/ui';
import { cmsApi, type ReleaseState, refreshInboxCount, type SchemaArea, type SchemaField } from './api';
import { CMSTabs, errInfoText, ReleaseBadge } from './common';
import { PageTree } from './PageTree';

interface Target {
  key: string;
  label: string;
  state: ReleaseState;
}

function StateActions({ item, onSet }: { item: Target; onSet: (item: Target, state: 'released' | 'hidden') => void }) {
  const name = item.label || item.key;
  return (
    <span class="row">
      {item.state !== 'released' && (
        <Button small aria-label={t('schema.releaseNamed', { name })} onClick={() => onSet(item, 'released')}>
          {t('schema.release')}
        </Button>
      )}
      {item.state !== 'hidden' && (
        <Button small aria-label={t('schema.hideNamed', { name })} onClick={() => onSet(item, 'hidden')}>
          {t('schema.hide')}
        </Button>
      )}
    </span>
  );
}

const yes = (b: boolean | undefined) => (b ? t('schema.yes') : t('schema.no'));

function defaultText(f: SchemaField): string {
  if (!f.has_default) return '—';
  const v = f.info?.default;
  return typeof v === 'string' ? v : JSON.stringify(v ?? null);
}

function FieldTable({ fields, onSet }: { fields: SchemaField[]; onSet: (item: Target, state: 'released' | 'hidden') => void }) {
  return (
    <div class="table-wrap">
      <table class="table">
        <thead>
          <tr>
            <th>{t('schema.field')}</th>
            <th>{t('schema.type')}</th>
            <th>{t('schema.required')}</th>
            <th>{t('schema.default')}</th>
            <th>{t('schema.design')}</th>
            <th>{t('schema.state')}</th>
            <th>
              <span class="sr-only">{t('schema.actions')}</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {fields.map((f) => (
            <tr key={f.key} data-key={f.key}>
              <td>
                <strong>{f.label || f.name}</strong>
                <div class="muted">
                  <code>{f.name}</code>
                </div>
              </td>
              <td>
                <code>{f.type}</code>
              </td>
              <td>{yes(f.required)}</td>
              <td>
                <code>{defaultText(f)}</code>
              </td>
              <td>{yes(f.design)}</td>
              <td>
                <ReleaseBadge state={f.state} />
              </td>
              <td class="cell-actions">
                <StateActions item={{ key: f.key, label: f.label || f.name, state: f.state }} onSet={onSet} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function AreaTable({ areas, kind, onSet }: { areas: SchemaArea[]; kind: SchemaArea['kind']; onSet: (item: Target, state: 'released' | 'hidden') => void }) {
  return (
    <div class="table-wrap">
      <table class="table">
        <thead>
          <tr>
            <th>{t('schema.name')}</th>
            {kind === 'site' && <th>{t('schema.language')}</th>}
            {kind === 'site' && <th>{t('schema.domains')}</th>}
            {kind === 'site' && <th>{t('schema.defaultSite')}</th>}
            {kind === 'collection' && <th>{t('schema.slug')}</th>}
            {kind === 'collection' && <th>{t('schema.singleton')}</th>}
            <th>{t('schema.state')}</th>
            <th>
              <span class="sr-only">{t('schema.actions')}</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {areas.map((a) => {
            const label = a.kind === 'globals' ? t('schema.globals') : a.label || a.key;
            return (
              <tr key={a.key} data-key={a.key}>
                <td>
                  <strong>{label}</strong>
                  <div class="muted">
                    <code>{a.key}</code>
                  </div>
                </td>
                {kind === 'site' && <td>{a.info?.lang || '—'}</td>}
                {kind === 'site' && <td>{(a.info?.domains ?? []).join(', ') || '—'}</td>}
                {kind === 'site' && <td>{yes(a.info?.default)}</td>}
                {kind === 'collection' && (
                  <td>
                    <code>{a.info?.slug || '—'}</code>
                  </td>
                )}
                {kind === 'collection' && <td>{yes(a.info?.singleton)}</td>}
                <td>
                  <ReleaseBadge state={a.state} />
                </td>
                <td class="cell-actions">
                  <StateActions item={{ key: a.key, label, state: a.state }} onSet={onSet} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

// Fields by scope: page fields, each collection, each block type (parameters, then slots).
function scopes(fields: SchemaField[], areas: SchemaArea[]): [string, string, SchemaField[]][] {
  const by = new Map<string, SchemaField[]>();
  for (const f of fields) by.set(f.scope, [...(by.get(f.scope) ?? []), f]);
  const out: [string, string, SchemaField[]][] = [];
  if (by.has('page')) out.push(['page', t('schema.pageFields'), by.get('page')!]);
  for (const [scope, list] of by) {
    if (!scope.startsWith('collection:')) continue;
    const area = areas.find((a) => a.key === scope);
    out.push([scope, t('schema.collectionFields', { name: area?.label || list[0]?.info?.collection_label || scope }), list]);
  }
  for (const [scope, list] of by) {
    if (!scope.startsWith('block:')) continue;
    out.push([scope, t('schema.blockFields', { name: list[0]?.info?.block_label || scope.slice(6) }), [...list].sort((a, b) => a.sort - b.sort)]);
  }
  for (const [scope, list] of by) if (scope !== 'page' && !scope.startsWith('collection:') && !scope.startsWith('block:')) out.push([scope, scope, list]);
  return out;
}

function Layouts() {
  const { data, error } = useLoad(() => cmsApi.get());
  const layouts = data?.status.layouts ?? [];
  return (
    <Section id="layouts" title={t('schema.layoutsTitle')} description={t('schema.layoutsIntro')}>
      {error && <Alert kind="error">{error}</Alert>}
      {data && layouts.length === 0 && <Empty>{t('schema.noLayouts')}</Empty>}
      {layouts.length > 0 && (
        <ul class="plain-list">
          {layouts.map((l) => (
            <li key={l.id}>
              <strong>{l.label || l.name}</strong> <code>{l.name}</code> {l.default && <Badge kind="accent">{t('schema.layoutDefault')}</Badge>}{' '}
              {l.has_blocks && <Badge kind="neutral">{t('schema.layoutBlocks')}</Badge>}
              {l.description && <div class="muted">{l.description}</div>}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function Tree() {
  const { data, error, loading } = useLoad(() => cmsApi.options());
  return (
    <Section id="page-tree" title={t('schema.treeTitle')} description={t('schema.treeIntro')}>
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data?.tree_error && (
        <Alert kind="error" title={t('schema.treeError')}>
          {errInfoText(data.tree_error)}
        </Alert>
      )}
      {data && !data.tree_error && data.sites.length === 0 && <Empty>{t('schema.noPages')}</Empty>}
      {data && data.sites.length > 0 && <PageTree sites={data.sites} />}
    </Section>
  );
}

export function Schema() {
  const { data, error, loading, reload } = useLoad(() => cmsApi.schema());
  const [asking, setAsking] = useState<Target | null>(null);
  const [notice, setNotice] = useState<{ kind: 'success' | 'error'; text: string } | null>(null);

  const apply = async (item: Target, state: 'released' | 'hidden') => {
    await cmsApi.setState(item.key, state);
    setNotice({ kind: 'success', text: t(state === 'released' ? 'schema.releasedNamed' : 'schema.hiddenNamed', { name: item.label }) });
    void refreshInboxCount();
    await reload();
  };
  const onSet = (item: Target, state: 'released' | 'hidden') => {
    setNotice(null);
    // Hiding a released area or field takes its rights from users at once: ask first.
    if (state === 'hidden' && item.state === 'released') return setAsking(item);
    apply(item, state).catch((e) => setNotice({ kind: 'error', text: errorText(e) }));
  };

  const areas = data?.areas ?? [];
  const kinds: [SchemaArea['kind'], string][] = [
    ['site', t('schema.sites')],
    ['collection', t('schema.collections')],
    ['globals', t('schema.globalBlocks')],
  ];
  return (
    <div class="page">
      <PageHeader title={t('schema.title')} subtitle={t('schema.intro')} />
      <CMSTabs />
      {notice && <Alert kind={notice.kind}>{notice.text}</Alert>}
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data && areas.length === 0 && data.fields.length === 0 && <Empty>{t('schema.empty')}</Empty>}
      {kinds.map(([kind, title]) => {
        const list = areas.filter((a) => a.kind === kind);
        return list.length ? (
          <Section key={kind} id={`areas-${kind}`} title={title}>
            <AreaTable areas={list} kind={kind} onSet={onSet} />
          </Section>
        ) : null;
      })}
      {data &&
        scopes(data.fields, areas).map(([scope, title, list]) => (
          <Section key={scope} id={`scope-${scope.replace(/[^a-z0-9]+/gi, '-')}`} title={title}>
            <FieldTable fields={list} onSet={onSet} />
          </Section>
        ))}
      <Layouts />
      <Tree />
      {asking && (
        <Confirm
          title={t('schema.hideConfirmTitle', { name: asking.label })}
          text={t('schema.hideConfirm', { name: asking.label })}
          confirm={t('schema.hide')}
          danger
          onConfirm={() => apply(asking, 'hidden')}
          onClose={() => setAsking(null)}
        />
      )}
    </div>
  );
}
