// The second step of a sign-in: a six-digit code of the authenticator app, or a recovery code.
import { useState } from 'preact/hooks';
import { ApiError, api, errorText, takeStatus } from '../../api';
import { t } from '../../i18n';
import { pendingChallenge, signInNotice } from '../../state';
import { Button, FormAlert, type FormError, formError } from '../../ui/ui';
import { AuthPage, useCodeStep } from './common';

export function SecondStep({ challenge }: { challenge: string }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FormError | null>(null);
  const { code, setCode, recovery, field, toggle } = useCodeStep(setError);

  const back = (notice: string | null) => {
    signInNotice.value = notice ? { kind: 'error', text: notice } : null;
    pendingChallenge.value = null;
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const st = await api.loginTOTP(challenge, code.trim());
      pendingChallenge.value = null;
      takeStatus(st);
    } catch (err) {
      if (err instanceof ApiError && err.code === 'auth.challengeExpired') {
        back(errorText(err));
        return;
      }
      setError(formError(err, ['code']));
      setCode('');
      setBusy(false);
    }
  };

  return (
    <AuthPage title={t('auth.secondStepTitle')} subtitle={recovery ? t('auth.recoveryIntro') : t('auth.totpIntro')}>
      <form onSubmit={submit} class="form" noValidate>
        <FormAlert error={error} />
        {field(error)}
        <Button kind="primary" type="submit" busy={busy} class="btn-block">
          {t('auth.verify')}
        </Button>
      </form>
      <div class="auth-links">
        {toggle}
        <button class="link" onClick={() => back(null)}>
          {t('auth.backToSignIn')}
        </button>
      </div>
    </AuthPage>
  );
}
