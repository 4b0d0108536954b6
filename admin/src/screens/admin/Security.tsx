// Security settings: two-factor requirement, minimum password length, session lifetime.
import { useState } from 'preact/hooks';
import { api, reloadStatus } from '../../api';
import { t } from '../../i18n';
import type { SecuritySettings } from '../../types';
import { Alert, Button, CheckField, FormAlert, Loading, PageHeader, Saved, Section, TextField, useFormGuard, useLoad, useSubmit } from '../../ui/ui';

const shown = (s: SecuritySettings) => [s.require_2fa, String(s.min_password_length), String(s.session_hours)] as const;

function Form({ initial }: { initial: SecuritySettings }) {
  const [stored, setStored] = useState(initial);
  const [require2fa, setRequire2fa] = useState(initial.require_2fa);
  const [minLen, setMinLen] = useState(String(initial.min_password_length));
  const [hours, setHours] = useState(String(initial.session_hours));
  useFormGuard(t('security.title'), [require2fa, minLen, hours], shown(stored));
  const [saved, setSaved] = useState(false);
  const { busy, error, run } = useSubmit(['min_password_length', 'session_hours']);
  return (
    <Section title={t('security.title')} description={t('security.intro')}>
      <form
        class="form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          setSaved(false);
          void run(async () => {
            const s = await api.saveSecurity({ require_2fa: require2fa, min_password_length: Number(minLen), session_hours: Number(hours) });
            setRequire2fa(s.require_2fa);
            setMinLen(String(s.min_password_length));
            setHours(String(s.session_hours));
            setStored(s);
            setSaved(true);
            void reloadStatus();
          });
        }}
      >
        <FormAlert error={error} />
        <CheckField label={t('security.require2fa')} name="require_2fa" checked={require2fa} onValue={setRequire2fa} hint={t('security.require2faHint')} />
        <div class="form-row">
          <TextField
            label={t('security.minPasswordLength')}
            name="min_password_length"
            type="number"
            min={8}
            max={128}
            value={minLen}
            onValue={setMinLen}
            error={error}
            hint={t('security.minPasswordLengthHint')}
          />
          <TextField
            label={t('security.sessionHours')}
            name="session_hours"
            type="number"
            min={1}
            max={720}
            value={hours}
            onValue={setHours}
            error={error}
            hint={t('security.sessionHoursHint')}
          />
        </div>
        <div class="row">
          <Button kind="primary" type="submit" busy={busy}>
            {t('common.save')}
          </Button>
          <Saved show={saved} />
        </div>
      </form>
    </Section>
  );
}

export function Security() {
  const { data, error } = useLoad(() => api.security());
  return (
    <div class="page">
      <PageHeader title={t('nav.security')} />
      {error && <Alert kind="error">{error}</Alert>}
      {data ? <Form initial={data} /> : !error && <Loading />}
    </div>
  );
}
