// Where an account comes from: made here, signing in through single sign-on, or provisioned by the
// identity provider through SCIM; and what that leaves to the provider.
import { t } from '../../i18n';
import type { User } from '../../types';
import { Badge } from '../../ui/ui';

export function sourceKey(u: Pick<User, 'auth_source' | 'scim'>): 'local' | 'sso' | 'scim' {
  return u.scim ? 'scim' : u.auth_source === 'local' ? 'local' : 'sso';
}

export function SourceBadge({ user }: { user: Pick<User, 'auth_source' | 'scim'> }) {
  const k = sourceKey(user);
  return <Badge kind={k === 'local' ? 'neutral' : 'accent'}>{t('accountSource.' + k)}</Badge>;
}

// The source with its explanation (own: worded for the account's owner).
export function AccountSource({ user, own }: { user: Pick<User, 'auth_source' | 'scim'>; own?: boolean }) {
  const k = sourceKey(user);
  return (
    <div class="account-source" data-source={k}>
      <span class="label">{t('accountSource.title')}</span> <SourceBadge user={user} />
      <p class="hint">{t(`accountSource.${k}${own ? 'Own' : 'Text'}`)}</p>
    </div>
  );
}
