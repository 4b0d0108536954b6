// The page tree of every site: collapsible, searchable, with paths and published state. Only the
// rows in view are rendered, so ten thousand pages scroll smoothly.
import { useMemo, useState } from 'preact/hooks';
import { num, t } from '../../i18n';
import { Badge } from '../../ui/ui';
import type { PageNode, TreeSite } from './api';
import { ReleaseBadge } from './common';

const ROW = 34; // px, the height of one row (styles.css .tree-row)
const VIEW = 440; // px, the height of the scrolling list
const SPARE = 12; // rows rendered above and below the view

interface Row {
  node: PageNode;
  site: TreeSite;
  children: number;
}

// The rows to show: every site's pages in tree order, without the pages below a collapsed one;
// with a search, the matching pages and their ancestors.
export function visibleRows(sites: TreeSite[], collapsed: Set<number>, query: string): Row[] {
  const q = query.trim().toLowerCase();
  const out: Row[] = [];
  for (const site of sites) {
    const children = new Map<number, number>();
    for (const p of site.pages) if (p.parent_id) children.set(p.parent_id, (children.get(p.parent_id) ?? 0) + 1);
    if (q) {
      const byID = new Map(site.pages.map((p) => [p.id, p]));
      const keep = new Set<number>();
      for (const p of site.pages) {
        if (!p.title.toLowerCase().includes(q) && !p.path.toLowerCase().includes(q)) continue;
        for (let n: PageNode | undefined = p, hops = 0; n && !keep.has(n.id) && hops < 64; n = byID.get(n.parent_id), hops++) keep.add(n.id);
      }
      for (const p of site.pages) if (keep.has(p.id)) out.push({ node: p, site, children: children.get(p.id) ?? 0 });
      continue;
    }
    let skipBelow = -1; // depth of a collapsed page whose subtree is being skipped
    for (const p of site.pages) {
      if (skipBelow >= 0) {
        if (p.depth > skipBelow) continue;
        skipBelow = -1;
      }
      out.push({ node: p, site, children: children.get(p.id) ?? 0 });
      if (collapsed.has(p.id)) skipBelow = p.depth;
    }
  }
  return out;
}

export function PageTree({ sites }: { sites: TreeSite[] }) {
  const [collapsed, setCollapsed] = useState<Set<number>>(new Set());
  const [query, setQuery] = useState('');
  const [top, setTop] = useState(0);
  const rows = useMemo(() => visibleRows(sites, collapsed, query), [sites, collapsed, query]);
  const total = useMemo(() => sites.reduce((n, s) => n + s.pages.length, 0), [sites]);
  const first = Math.max(0, Math.floor(top / ROW) - SPARE);
  const last = Math.min(rows.length, Math.ceil((top + VIEW) / ROW) + SPARE);
  const toggle = (id: number) => {
    const next = new Set(collapsed);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setCollapsed(next);
  };
  const searching = query.trim() !== '';

  return (
    <div class="page-tree">
      <div class="toolbar">
        <label class="search">
          <span class="sr-only">{t('schema.treeSearch')}</span>
          <input type="search" value={query} placeholder={t('schema.treeSearch')} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <span class="muted" role="status">
          {searching ? t('schema.treeMatches', { count: rows.length, total }) : t('schema.treeCount', { count: total })}
        </span>
        {!searching && (
          <>
            <button type="button" class="btn btn-ghost btn-small" onClick={() => setCollapsed(new Set())}>
              {t('schema.expandAll')}
            </button>
            <button
              type="button"
              class="btn btn-ghost btn-small"
              onClick={() => setCollapsed(new Set(sites.flatMap((s) => s.pages.filter((p) => p.depth === 0).map((p) => p.id))))}
            >
              {t('schema.collapseAll')}
            </button>
          </>
        )}
      </div>
      <div
        class="tree-view"
        style={{ height: `${Math.min(VIEW, Math.max(rows.length, 1) * ROW + 2)}px` }}
        onScroll={(e) => setTop((e.currentTarget as HTMLDivElement).scrollTop)}
      >
        <ul class="tree-list" style={{ height: `${rows.length * ROW}px` }} aria-label={t('schema.treeTitle')}>
          {rows.slice(first, last).map((r, i) => {
            const p = r.node;
            const open = !collapsed.has(p.id);
            return (
              <li key={p.id} class="tree-row" style={{ top: `${(first + i) * ROW}px`, paddingLeft: `${8 + p.depth * 18}px` }}>
                {r.children > 0 && !searching ? (
                  <button
                    type="button"
                    class="tree-toggle"
                    aria-expanded={open}
                    aria-label={t(open ? 'schema.collapse' : 'schema.expand', { title: p.title || p.path })}
                    onClick={() => toggle(p.id)}
                  >
                    {open ? '▾' : '▸'}
                  </button>
                ) : (
                  <span class="tree-toggle" aria-hidden="true" />
                )}
                <span class="tree-title">{p.title || t('schema.untitled')}</span>
                <code class="tree-path">{p.path}</code>
                {p.depth === 0 && <ReleaseBadge state={r.site.state} />}
                {p.published ? <Badge kind="success">{t('schema.published')}</Badge> : <Badge kind="neutral">{t('schema.unpublished')}</Badge>}
                {r.children > 0 && <span class="muted tree-count">{num(r.children)}</span>}
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
