// The package's details in the side column: its description, who created it and when, its authors
// and its last change.
import { dateTime, t } from '../../i18n';
import type { PackageView } from './api';
import { personName } from './common';

export function Details({ view }: { view: PackageView }) {
  const p = view.package;
  return (
    <section class="card pkg-details" id="package-details" aria-label={t('package.details')}>
      {p.description ? <p class="pkg-desc">{p.description}</p> : null}
      <dl class="meta">
        <dt>{t('package.createdBy')}</dt>
        <dd>{t('package.createdLine', { name: p.created_by_name, when: dateTime(p.created_at) })}</dd>
        <dt>{t('package.authors')}</dt>
        <dd>{view.authors.length ? view.authors.map((a) => personName(view, a)).join(', ') : t('package.noAuthors')}</dd>
        <dt>{t('package.changed')}</dt>
        <dd>{dateTime(p.updated_at)}</dd>
      </dl>
    </section>
  );
}
