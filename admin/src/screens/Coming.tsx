// Places of the map whose screens come with later parts of the system.
import { t } from '../i18n';
import type { NavItem } from '../nav';
import { href } from '../router';
import { Icon } from '../ui/icons';
import { PageHeader } from '../ui/ui';

export function Coming({ item }: { item: NavItem }) {
  return (
    <div class="page">
      <PageHeader title={t(item.label)} />
      <div class="coming">
        <span class="coming-icon">
          <Icon name={item.icon} size={28} />
        </span>
        <h2>{t('coming.title')}</h2>
        <p>{t('coming.text')}</p>
        <a class="btn btn-secondary" href={href('/account')}>
          {t('coming.toAccount')}
        </a>
      </div>
    </div>
  );
}

export function NotFound() {
  return (
    <div class="page">
      <PageHeader title={t('notFound.title')} />
      <p>{t('notFound.text')}</p>
      <a class="btn btn-secondary" href={href('/')}>
        {t('notFound.home')}
      </a>
    </div>
  );
}
