// The help view "#/help/{manual}/{heading}": the manuals the user may read, one manual in the
// interface language (or the language it exists in, which the view says), its table of contents,
// and links inside and across manuals turned into help routes. The view scrolls to the heading of
// the route and keeps it when the language changes.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { lang, languageNames, isLang, t } from '../../i18n';
import { href, navigate } from '../../router';
import { Alert, Loading, PageHeader, useLoad } from '../../ui/ui';
import { helpApi } from './api';
import { sanitize } from './sanitize';

// Heading ids in the page carry this prefix, so that no manual id can collide with the shell's.
const PREFIX = 'help-';

interface TocEntry {
  id: string;
  text: string;
  level: number;
}

// The help route for a link of the manual, or null for an outside address.
export function helpLink(target: string, manual: string): string | null {
  const inside = /^#([\w-]*)$/.exec(target);
  if (inside) return `/help/${manual}/${inside[1]}`;
  const across = /^([A-Z]+)(?:\.[a-z]{2})?\.md(?:#([\w-]*))?$/.exec(target);
  if (across) return `/help/${across[1]}` + (across[2] ? `/${across[2]}` : '');
  return null;
}

// Cleans the manual's HTML and prepares it for this page: prefixed heading ids, help routes for
// the manuals' own links (plain text where the target manual is not readable), outside links in a
// new tab. Returns the fragment and the table of contents.
function prepare(html: string, manual: string, readable: Set<string>): { frag: DocumentFragment; toc: TocEntry[] } {
  const frag = sanitize(html);
  const toc: TocEntry[] = [];
  for (const el of Array.from(frag.querySelectorAll('[id]'))) {
    const id = el.id;
    el.id = PREFIX + id;
    const m = /^h([1-3])$/.exec(el.localName);
    if (m) {
      el.setAttribute('tabindex', '-1');
      toc.push({ id, text: el.textContent ?? '', level: Number(m[1]) });
    }
  }
  // Code blocks and tables scroll sideways: keyboard users reach them.
  for (const el of Array.from(frag.querySelectorAll('pre, table'))) el.setAttribute('tabindex', '0');
  for (const a of Array.from(frag.querySelectorAll('a[href]'))) {
    const target = a.getAttribute('href')!;
    const route = helpLink(target, manual);
    if (route === null) {
      a.setAttribute('target', '_blank');
      a.setAttribute('rel', 'noopener noreferrer');
      continue;
    }
    const name = route.split('/')[2]!;
    if (readable.has(name)) {
      a.setAttribute('href', href(route));
    } else {
      const span = document.createElement('span');
      span.className = 'help-unreadable';
      span.textContent = a.textContent;
      a.replaceWith(span);
    }
  }
  return { frag, toc };
}

// The name of a language in the reader's language ("German", "allemand").
function languageName(code: string, reader: string): string {
  try {
    return new Intl.DisplayNames([reader], { type: 'language' }).of(code) ?? code;
  } catch {
    return isLang(code) ? languageNames[code] : code;
  }
}

export function Help({ manual, heading }: { manual?: string; heading?: string }) {
  const list = useLoad(() => helpApi.list(), []);
  const name = (manual || 'REDAKTION').toUpperCase();
  const l = lang.value;
  const doc = useLoad(() => helpApi.get(name, l), [name, l]);
  const body = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!manual) navigate('/help/REDAKTION');
  }, [manual]);

  const readable = useMemo(() => new Set((list.data ?? []).map((d) => d.name)), [list.data]);
  const prepared = useMemo(() => (doc.data && list.data ? prepare(doc.data.html, name, readable) : null), [doc.data, list.data, name, readable]);

  useEffect(() => {
    if (!body.current || !prepared) return;
    body.current.replaceChildren(prepared.frag.cloneNode(true));
  }, [prepared]);

  // After the shell's own reset of the scroll position on a route change.
  useEffect(() => {
    if (!prepared) return;
    const frame = requestAnimationFrame(() => {
      const el = heading ? document.getElementById(PREFIX + heading) : null;
      if (el) {
        el.scrollIntoView({ block: 'start' });
        el.focus({ preventScroll: true });
      } else {
        document.getElementById('main')?.scrollTo?.(0, 0);
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [prepared, heading]);

  const title = t(`help.manuals.${name}`);
  const narrow = window.matchMedia?.('(max-width: 900px)').matches ?? false;
  const served = doc.data?.lang;
  return (
    <div class="help">
      <PageHeader title={t('help.title')} subtitle={t('help.subtitle')} />
      {list.error && <Alert kind="error">{list.error}</Alert>}
      {list.data && (
        <nav class="help-manuals" aria-label={t('help.manualsLabel')}>
          {list.data.map((d) => (
            <a key={d.name} href={href(`/help/${d.name}`)} aria-current={d.name === name ? 'page' : undefined}>
              {t(`help.manuals.${d.name}`)}
            </a>
          ))}
        </nav>
      )}
      {doc.error && <Alert kind="error">{doc.error}</Alert>}
      {(doc.loading || list.loading) && !doc.error && !list.error && <Loading />}
      {doc.data && served && served !== l && <Alert kind="info">{t('help.otherLanguage', { language: languageName(served, l) })}</Alert>}
      {prepared && (
        <div class="help-layout">
          <nav class="help-toc" aria-label={t('help.contents')}>
            <details open={!narrow}>
              <summary>{t('help.contents')}</summary>
              <ul>
                {prepared.toc
                  .filter((e) => e.level > 1)
                  .map((e) => (
                    <li key={e.id} class={`toc-${e.level}`}>
                      <a href={href(`/help/${name}/${e.id}`)} aria-current={e.id === heading ? 'location' : undefined}>
                        {e.text}
                      </a>
                    </li>
                  ))}
              </ul>
            </details>
          </nav>
          <article class="help-doc" aria-label={title} lang={served} ref={body} />
        </div>
      )}
    </div>
  );
}
