// The required two-factor set-up: an account without a second factor must set up the
// authenticator app (or register a passkey) before it can do anything else.
import { useState } from 'preact/hooks';
import { reloadStatus } from '../../api';
import { t } from '../../i18n';
import { passkeysSupported } from '../../passkey';
import type { Status } from '../../types';
import { Button } from '../../ui/ui';
import { AddPasskey } from '../Passkeys';
import { TotpSetupFlow } from '../TotpSetup';
import { AuthPage, signOut } from './common';

export function TwoFactorRequired({ s }: { s: Status }) {
  const [mode, setMode] = useState<'totp' | 'passkey'>('totp');
  const local = s.user?.auth_source === 'local';
  return (
    <AuthPage title={t('totp.requiredTitle')} subtitle={t('totp.requiredIntro')} wide>
      {mode === 'totp' ? (
        <TotpSetupFlow onDone={() => void reloadStatus()} />
      ) : (
        <AddPasskey onDone={() => void reloadStatus()} onCancel={() => setMode('totp')} />
      )}
      <div class="auth-links">
        {mode === 'totp' && local && passkeysSupported() && (
          <button class="link" onClick={() => setMode('passkey')}>
            {t('totp.usePasskeyInstead')}
          </button>
        )}
        <Button kind="ghost" small icon="logout" onClick={() => void signOut()}>
          {t('auth.signOut')}
        </Button>
      </div>
    </AuthPage>
  );
}
