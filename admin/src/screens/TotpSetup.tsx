// Setting up the authenticator app: the QR code and the secret, confirmation with a first code,
// then the recovery codes, shown once with copy and download.
import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { t } from '../i18n';
import type { TOTPSetup } from '../types';
import { Alert, Button, CheckField, CodeField, CopyButton, download, FormAlert, type FormError, formError, Loading, useFormGuard } from '../ui/ui';

export function RecoveryCodes({ codes, onDone, doneLabel }: { codes: string[]; onDone: () => void; doneLabel: string }) {
  const [saved, setSaved] = useState(false);
  const text = codes.join('\n') + '\n';
  return (
    <div class="recovery">
      <Alert kind="warning" title={t('totp.codesTitle')}>
        {t('totp.codesIntro')}
      </Alert>
      <ol class="codes" aria-label={t('totp.codesTitle')}>
        {codes.map((c) => (
          <li key={c}>
            <code>{c}</code>
          </li>
        ))}
      </ol>
      <div class="row">
        <CopyButton text={text} label={t('totp.copyCodes')} />
        <Button small icon="download" onClick={() => download('tavrinpublish-recovery-codes.txt', text)}>
          {t('totp.downloadCodes')}
        </Button>
      </div>
      <CheckField label={t('totp.codesSaved')} name="saved" checked={saved} onValue={setSaved} />
      <Button kind="primary" disabled={!saved} onClick={onDone}>
        {doneLabel}
      </Button>
    </div>
  );
}

function groups(secret: string): string {
  return secret.replace(/(.{4})/g, '$1 ').trim();
}

export function TotpSetupFlow({ onDone, onCancel }: { onDone: () => void; onCancel?: () => void }) {
  const [setup, setSetup] = useState<TOTPSetup | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [code, setCode] = useState('');
  useFormGuard(t('account.twoFactor'), code, '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FormError | null>(null);
  const [codes, setCodes] = useState<string[] | null>(null);

  useEffect(() => {
    api.totpSetup().then(setSetup, (e) => setLoadError(errorText(e)));
  }, []);

  if (codes) return <RecoveryCodes codes={codes} onDone={onDone} doneLabel={t('common.continue')} />;
  if (loadError) return <Alert kind="error">{loadError}</Alert>;
  if (!setup) return <Loading />;

  const enable = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const r = await api.totpEnable(code.replace(/\s/g, ''));
      setCodes(r.recovery_codes);
    } catch (err) {
      setError(formError(err, ['code']));
      setBusy(false);
    }
  };

  const qr = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(setup.qr_svg);
  return (
    <div class="totp-setup">
      <ol class="steps">
        <li>
          <h3>{t('totp.step1')}</h3>
          <p>{t('totp.step1Text')}</p>
          <div class="qr-row">
            <img class="qr" src={qr} alt={t('totp.qrAlt', { account: setup.account, issuer: setup.issuer })} width={176} height={176} />
            <div class="secret-box">
              <span class="hint">{t('totp.manualKey')}</span>
              <code class="secret" data-secret={setup.secret}>
                {groups(setup.secret)}
              </code>
              <CopyButton text={setup.secret} />
              <span class="hint">{t('totp.accountLine', { account: setup.account, issuer: setup.issuer })}</span>
            </div>
          </div>
        </li>
        <li>
          <h3>{t('totp.step2')}</h3>
          <form onSubmit={enable} class="form form-inline" noValidate>
            <FormAlert error={error} />
            <CodeField value={code} onValue={setCode} error={error} />
            <div class="row">
              <Button kind="primary" type="submit" busy={busy}>
                {t('totp.activate')}
              </Button>
              {onCancel && <Button onClick={onCancel}>{t('common.cancel')}</Button>}
            </div>
          </form>
        </li>
      </ol>
    </div>
  );
}
