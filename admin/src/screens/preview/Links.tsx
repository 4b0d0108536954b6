// The preview links of a package: people without an account view the package's items through a
// link and, when it allows, comment. Owners and members create a link (label, 1 to 30 days,
// comments or not), see its address once with a copy button, show it again later (when the link
// is active and its sealed copy opens), and revoke it; each link shows its state with the reason,
// its views and the last view.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import {
  Alert,
  Badge,
  Button,
  CheckField,
  Confirm,
  CopyButton,
  Dialog,
  Empty,
  Loading,
  Section,
  TextField,
  useFormGuard,
  useLoad,
  useSubmit,
} from '../../ui/ui';
import type { PackageView } from '../package/api';
import { isAdmin, viewingReason } from '../work/common';
import { linkAddress, linkLimits, linksApi, type PreviewLink } from './api';

const stateKind = { active: 'success', expired: 'neutral', revoked: 'danger' } as const;

function stateText(l: PreviewLink): string {
  if (l.state === 'revoked') {
    const reason = l.revoke_reason || 'manual';
    return t('links.revoked.' + reason, { by: l.revoked_by, when: dateTime(l.revoked_at) });
  }
  if (l.state === 'expired') return t('links.expiredAt', { when: dateTime(l.expires_at) });
  return t('links.expiresAt', { when: dateTime(l.expires_at) });
}

// Why links of this package cannot be revoked now: viewing as another user, no team role, the
// workspace's state. The package's state does not matter.
function revokeReason(view: PackageView): string | null {
  const ws = view.workspace;
  return (
    viewingReason() ??
    (!isAdmin() && ws.my_role !== 'owner' && ws.my_role !== 'member' ? t('package.reasons.notTeam') : null) ??
    (ws.archived ? t('package.reasons.archived') : ws.frozen ? t('package.reasons.frozen') : null)
  );
}

function manageReason(view: PackageView, canManage: boolean): string | null {
  if (canManage) return null;
  const state = view.package.state;
  return (
    revokeReason(view) ??
    (state === 'published' || state === 'discarded' ? t('package.reasons.closed', { state: t('package.states.' + state) }) : t('links.cannotManage'))
  );
}

function Address({ url, once }: { url: string; once: boolean }) {
  const full = linkAddress(url);
  return (
    <div class="form">
      {once && <Alert kind="info">{t('links.shownOnce')}</Alert>}
      <div class="link-address">
        <code data-link-address>{full}</code>
        <CopyButton text={full} label={t('links.copyAddress')} />
      </div>
    </div>
  );
}

function CreateDialog({ id, onDone, onClose }: { id: number; onDone: (url: string) => void; onClose: () => void }) {
  const [label, setLabel] = useState('');
  const [days, setDays] = useState(String(linkLimits.defaultDays));
  const [comments, setComments] = useState(false);
  useFormGuard(t('links.create'), [label, days, comments], ['', String(linkLimits.defaultDays), false]);
  const { busy, error, setError, run } = useSubmit(
    ['label', 'days'],
    [
      [/^link\.labelTooLong$/, 'label'],
      [/^link\.daysInvalid$/, 'days'],
    ],
  );
  const labelLength = [...label.trim()].length;
  const submit = async (e: Event) => {
    e.preventDefault();
    const n = Number(days);
    if (labelLength > linkLimits.label) return setError({ field: 'label', text: t('errors.link.labelTooLong', { max: linkLimits.label }) });
    if (!Number.isInteger(n) || n < linkLimits.minDays || n > linkLimits.maxDays)
      return setError({ field: 'days', text: t('errors.link.daysInvalid', { min: linkLimits.minDays, max: linkLimits.maxDays }) });
    let url = '';
    if (await run(async () => (url = (await linksApi.create(id, { label: label.trim(), days: n, allow_comments: comments })).url))) onDone(url);
  };
  return (
    <Dialog title={t('links.create')} onClose={onClose}>
      <form class="form" noValidate onSubmit={submit}>
        {error && !error.field && <Alert kind="error">{error.text}</Alert>}
        <TextField
          label={t('links.label')}
          name="label"
          value={label}
          onValue={setLabel}
          error={error}
          hint={t('links.labelHint', { count: labelLength, max: linkLimits.label })}
        />
        <TextField
          label={t('links.days')}
          name="days"
          type="number"
          min={linkLimits.minDays}
          max={linkLimits.maxDays}
          value={days}
          onValue={setDays}
          error={error}
          hint={t('links.daysHint', { min: linkLimits.minDays, max: linkLimits.maxDays })}
        />
        <CheckField label={t('links.allowComments')} name="allow_comments" checked={comments} onValue={setComments} hint={t('links.allowCommentsHint')} />
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {t('links.createSubmit')}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function LinkRow({
  view,
  link,
  canManage,
  onShow,
  onRevoke,
}: {
  view: PackageView;
  link: PreviewLink;
  canManage: boolean;
  onShow: (url: string) => void;
  onRevoke: () => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const name = link.label || t('links.unnamed');
  const copyReason =
    manageReason(view, canManage) ?? (link.state !== 'active' ? t('errors.link.inactive') : !link.copyable ? t('errors.link.notCopyable') : null);
  const revoke = link.state === 'revoked' ? t('links.alreadyRevoked') : revokeReason(view);
  const copy = async () => {
    setBusy(true);
    setError(null);
    try {
      onShow((await linksApi.copy(view.package.id, link.id)).url);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li class="link-row" data-link={link.id}>
      <div>
        <strong>{name}</strong> <Badge kind={stateKind[link.state]}>{t('links.states.' + link.state)}</Badge>{' '}
        {link.allow_comments && <Badge kind="accent">{t('links.comments')}</Badge>}
        <div class="line-meta">
          <span>{stateText(link)}</span>
          <span>{t('links.createdBy', { name: link.created_by_name, when: dateTime(link.created_at) })}</span>
          <span>{t('links.views', { count: link.views })}</span>
          <span>{link.last_view_at ? t('links.lastView', { when: dateTime(link.last_view_at) }) : t('links.neverViewed')}</span>
        </div>
        {error && <Alert kind="error">{error}</Alert>}
      </div>
      <div class="link-actions">
        <Button small icon="copy" busy={busy} disabledReason={copyReason} onClick={copy} aria-label={t('links.showAgainLabel', { name })}>
          {t('links.showAgain')}
        </Button>
        <Button small kind="danger" icon="x" disabledReason={revoke} onClick={onRevoke} aria-label={t('links.revokeLabel', { name })}>
          {t('links.revoke')}
        </Button>
      </div>
    </li>
  );
}

export function Links({ view }: { view: PackageView }) {
  const id = view.package.id;
  const { data, error, loading, reload } = useLoad(() => linksApi.list(id), [id, view.package.updated_at]);
  const [creating, setCreating] = useState(false);
  const [shown, setShown] = useState<{ url: string; once: boolean } | null>(null);
  const [ask, setAsk] = useState<PreviewLink | null>(null);
  const canManage = !!data?.can_manage;
  return (
    <Section
      id="package-links"
      title={t('links.title', { count: data?.links.length ?? 0 })}
      description={t('links.hint')}
      actions={
        data && (
          <Button kind="primary" icon="link" disabledReason={manageReason(view, canManage)} onClick={() => setCreating(true)}>
            {t('links.create')}
          </Button>
        )
      }
    >
      {error && <Alert kind="error">{error}</Alert>}
      {!data && loading && <Loading />}
      {data &&
        (data.links.length ? (
          <ul class="links-list">
            {data.links.map((l) => (
              <LinkRow key={l.id} view={view} link={l} canManage={canManage} onShow={(url) => setShown({ url, once: false })} onRevoke={() => setAsk(l)} />
            ))}
          </ul>
        ) : (
          <Empty>{t('links.none')}</Empty>
        ))}
      {creating && (
        <CreateDialog
          id={id}
          onClose={() => setCreating(false)}
          onDone={(url) => {
            setCreating(false);
            setShown({ url, once: true });
            void reload();
          }}
        />
      )}
      {shown && (
        <Dialog title={t('links.address')} onClose={() => setShown(null)} footer={<Button onClick={() => setShown(null)}>{t('common.close')}</Button>}>
          <Address url={shown.url} once={shown.once} />
        </Dialog>
      )}
      {ask && (
        <Confirm
          title={t('links.revokeTitle')}
          text={t('links.revokeText', { name: ask.label || t('links.unnamed') })}
          confirm={t('links.revoke')}
          danger
          onConfirm={async () => {
            await linksApi.revoke(id, ask.id);
            await reload();
          }}
          onClose={() => setAsk(null)}
        />
      )}
    </Section>
  );
}
