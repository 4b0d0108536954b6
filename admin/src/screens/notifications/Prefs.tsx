// The notification preferences on the account page (also where the link "settings/notifications"
// of mails leads): per category the in-app and mail channel, mandatory rows fixed, the mail
// channel disabled with its reason while mail is not set up or the account has no address, and
// the pop-up switch. Every change is saved at once.
import { useEffect, useId, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { href, route } from '../../router';
import { status } from '../../state';
import { Alert, Loading, Saved, Section, useLoad } from '../../ui/ui';
import { type Choice, notifyApi, type Prefs } from './api';

export function NotificationPrefs({ readOnly }: { readOnly: string | null }) {
  const { data, error, setData } = useLoad(() => notifyApi.prefs());
  const [saveError, setSaveError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const mailId = useId();
  const linked = route.value.parts[0] === 'settings';
  useEffect(() => {
    if (linked && data) document.getElementById('notification-prefs')?.scrollIntoView({ block: 'start' });
  }, [linked, !!data]);

  const save = async (body: { choices?: Record<string, Choice>; toast?: boolean }) => {
    // The switch shows its new state at once; the answer (or a refusal) settles it.
    setData(
      (d) =>
        d && {
          ...d,
          toast: body.toast ?? d.toast,
          rows: d.rows.map((r) => {
            const c = body.choices?.[r.id];
            return c ? { ...r, app_on: c.app ?? r.app_on, mail_on: c.mail ?? r.mail_on } : r;
          }),
        },
    );
    const before = data;
    setBusy(true);
    setSaveError(null);
    setDone(false);
    try {
      setData(await notifyApi.savePrefs(body));
      setDone(true);
    } catch (e) {
      setSaveError(errorText(e));
      setData(await notifyApi.prefs().catch(() => before));
    } finally {
      setBusy(false);
    }
  };
  const admin = status.value?.user?.role === 'admin';
  const mailReason = (p: Prefs) => (!p.mail.available ? (admin ? 'adminNoMail' : 'noMail') : !p.mail.has_email ? 'noAddress' : null);
  return (
    <Section id="notification-prefs" title={t('notifyPrefs.title')} description={t('notifyPrefs.intro')}>
      {error && <Alert kind="error">{error}</Alert>}
      {!data && !error && <Loading />}
      {data && (
        <div class="form">
          {saveError && <Alert kind="error">{saveError}</Alert>}
          {mailReason(data) && (
            <p class="hint" id={mailId}>
              {t(`notifyPrefs.${mailReason(data)}`)} {mailReason(data) === 'adminNoMail' && <a href={href('/admin/mail')}>{t('notifyPrefs.setUpMail')}</a>}
              {mailReason(data) === 'noAddress' && <a href={href('/account')}>{t('notifyPrefs.addAddress')}</a>}
            </p>
          )}
          {!mailReason(data) && <p class="hint">{t('notifyPrefs.mailTo', { email: data.mail.email })}</p>}
          <div class="table-wrap">
            <table class="table prefs-table">
              <thead>
                <tr>
                  <th scope="col">{t('notifyPrefs.category')}</th>
                  <th scope="col">{t('notifyPrefs.app')}</th>
                  <th scope="col">{t('notifyPrefs.mail')}</th>
                </tr>
              </thead>
              <tbody>
                {data.rows.map((r) => {
                  const label = t(`notifyPrefs.categories.${r.id}`);
                  const fixed = r.mandatory || !!readOnly;
                  return (
                    <tr key={r.id} data-category={r.id}>
                      <th scope="row">
                        {label}
                        {r.mandatory && <div class="hint">{t('notifyPrefs.mandatory')}</div>}
                      </th>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={t('notifyPrefs.appOf', { category: label })}
                          checked={r.app_on}
                          disabled={fixed || busy}
                          onChange={(e) => void save({ choices: { [r.id]: { app: (e.currentTarget as HTMLInputElement).checked } } })}
                        />
                      </td>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={t('notifyPrefs.mailOf', { category: label })}
                          checked={r.mail_on}
                          disabled={fixed || busy || !!mailReason(data)}
                          aria-describedby={mailReason(data) ? mailId : undefined}
                          onChange={(e) => void save({ choices: { [r.id]: { mail: (e.currentTarget as HTMLInputElement).checked } } })}
                        />
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
          <div class="check">
            <input
              id={mailId + '-toast'}
              type="checkbox"
              checked={data.toast}
              disabled={!!readOnly || busy}
              onChange={(e) => void save({ toast: (e.currentTarget as HTMLInputElement).checked })}
            />
            <div>
              <label for={mailId + '-toast'}>{t('notifyPrefs.toast')}</label>
              <div class="hint">{t('notifyPrefs.toastHint')}</div>
            </div>
          </div>
          <Saved show={done} />
        </div>
      )}
    </Section>
  );
}
