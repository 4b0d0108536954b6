// Pieces shared by the three CMS screens: their tabs, stored errors as text, release states.
import { ApiError, errorText } from '../../api';
import { num, t } from '../../i18n';
import { href, route } from '../../router';
import { Badge } from '../../ui/ui';
import { type ErrInfo, inboxOpen, type ReleaseState } from './api';

// A stored failure as text in the chosen language (its code's text, else the server's own).
export function errInfoText(e: ErrInfo | null | undefined): string {
  if (!e) return '';
  return errorText(new ApiError(400, e.code, e.params, e.error));
}

const tabs: [string, string][] = [
  ['/admin/cms', 'cms.tabConnection'],
  ['/admin/cms/inbox', 'cms.tabInbox'],
  ['/admin/cms/schema', 'cms.tabSchema'],
];

export function CMSTabs() {
  const path = route.value.path;
  const open = inboxOpen.value;
  return (
    <nav class="tabs" aria-label={t('cms.tabsLabel')}>
      {tabs.map(([p, key]) => (
        <a key={p} href={href(p)} class={path === p ? 'tab active' : 'tab'} aria-current={path === p ? 'page' : undefined}>
          {t(key)}
          {p === '/admin/cms/inbox' && open > 0 && (
            <span class="count-badge">
              <span aria-hidden="true">{num(open)}</span>
              <span class="sr-only">{t('inbox.openCount', { count: open })}</span>
            </span>
          )}
        </a>
      ))}
    </nav>
  );
}

export function ReleaseBadge({ state }: { state: ReleaseState | '' }) {
  if (state === 'released') return <Badge kind="success">{t('schema.stateReleased')}</Badge>;
  if (state === 'hidden') return <Badge kind="neutral">{t('schema.stateHidden')}</Badge>;
  if (state === 'new') return <Badge kind="warning">{t('schema.stateNew')}</Badge>;
  return <Badge kind="neutral">{t('schema.stateGone')}</Badge>;
}
