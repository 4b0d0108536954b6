// Entry of the front end: loads the sign-in status and decides between the full-page screens
// (first setup, sign-in, second step, required two-factor set-up) and the shell.
import { render } from 'preact';
import { reloadStatus, startBuildProbe } from './api';
import { lang, loadCatalogue, t } from './i18n';
import { TwoFactorRequired } from './screens/auth/TwoFactorRequired';
import { SecondStep } from './screens/auth/SecondStep';
import { Setup } from './screens/auth/Setup';
import { servedId } from './screens/auth/served';
import { SessionEnded, SessionReading, sessionReading } from './screens/auth/SessionEnded';
import { SignIn, takeOverServed } from './screens/auth/SignIn';
import { readSSOReturn } from './screens/identity/signin';
import { publicToken } from './router';
import { Shell } from './shell';
import { buildChanged, pendingChallenge, sessionEnded, shellEpoch, status, statusFailed } from './state';
import './theme';
import { Icon } from './ui/icons';
import { chunk } from './ui/lazy';
import { Button, Loading } from './ui/ui';
// The stylesheets, in the order of the cascade (the build emits them as one, in import order):
// the form controls, the screens' own sheets whose rules the shared one may still override, the
// shared one, then the screens' sheets that build on it. They are listed here, not imported by
// their screens, so that the order does not depend on which module happens to be reached first.
import './ui/forms.css';
import './screens/admin/first-steps.css';
import './screens/review/review.css';
import './screens/editor/editor.css';
import './screens/preview/preview.css';
import './screens/rights/rights.css';
import './screens/workspaces-admin/workspaces.css';
import './screens/transfer/transfer.css';
import './screens/cms/inbox.css';
import './screens/files/files.css';
import './screens/help/help.css';
import './styles.css';
import './ui/virtual.css';
import './ui/changes.css';
import './screens/cms/cms.css';
import './screens/work/work.css';
import './screens/package/package.css';
import './screens/identity/identity.css';
import './screens/connections/remote.css';
import './screens/notifications/notifications.css';
import './screens/notifications/mentions.css';
import './screens/notifications/prefs.css';
import './screens/mail/mail.css';
import './screens/translations/translations.css';

function ReloadOffer() {
  if (!buildChanged.value) return null;
  return (
    <div class="reload-offer" role="alert">
      <Icon name="refresh" />
      <span>{t('app.newVersion')}</span>
      <Button kind="primary" small onClick={() => location.reload()}>
        {t('app.reload')}
      </Button>
      <Button kind="ghost" small onClick={() => (buildChanged.value = false)}>
        {t('app.later')}
      </Button>
    </div>
  );
}

function Page() {
  const s = status.value;
  if (!s) {
    if (statusFailed.value)
      return (
        <div class="full-page">
          <div class="auth-card">
            <h1>{t('app.unreachableTitle')}</h1>
            <p>{t('app.unreachable')}</p>
            <Button kind="primary" onClick={() => void reloadStatus()}>
              {t('app.retry')}
            </Button>
          </div>
        </div>
      );
    return (
      <div class="full-page">
        <Loading />
      </div>
    );
  }
  if (s.setup_required) return <Setup s={s} />;
  if (!s.user) return pendingChallenge.value !== null ? <SecondStep challenge={pendingChallenge.value} /> : <SignIn s={s} />;
  if (s.totp_setup_required) return <TwoFactorRequired s={s} />;
  // A session that ended behind the page asks for the sign-in over the screen, which stays.
  const ended = sessionEnded.value;
  const reading = ended !== null && sessionReading.value;
  return (
    <>
      {reading && <SessionReading />}
      <Shell key={shellEpoch.value} s={s} />
      {ended && !reading && <SessionEnded s={ended} me={s.user} />}
    </>
  );
}

function App() {
  // Reading the language here re-renders everything when it changes.
  void lang.value;
  return (
    <>
      <ReloadOffer />
      <Page />
    </>
  );
}

const PublicPage = chunk(() => import('./areas/public')).screen((m) => m.PublicPage);

// The public preview page of a link ("/p/{token}") needs no sign-in and calls only the public API.
function PublicApp({ token }: { token: string }) {
  void lang.value;
  return (
    <>
      <ReloadOffer />
      <PublicPage token={token} />
    </>
  );
}

// The page starts once the interface language's catalogue is here (the page's inline script has
// already asked for it), so that no screen shows keys first. Without it, English is tried; without
// that, a plain note (there are no texts to show it with).
async function start() {
  try {
    await loadCatalogue(lang.value);
  } catch {
    try {
      await loadCatalogue('en');
      lang.value = 'en';
    } catch {
      const app = document.getElementById('app')!;
      app.textContent = 'TavrinPublish cannot be reached. Reload the page to try again.';
      app.setAttribute('role', 'alert');
      return;
    }
  }
  document.documentElement.lang = lang.value;
  const token = publicToken();
  if (token !== null) {
    render(<PublicApp token={token} />, document.getElementById('app')!);
  } else {
    // A sign-in page that came with the HTML stays, usable, until the status is known; the screen
    // the status calls for then takes its place, in the same task.
    if (document.getElementById(servedId)) {
      await firstStatus;
      takeOverServed();
    }
    render(<App />, document.getElementById('app')!);
  }
  startBuildProbe();
}

// The sign-in status is asked for at once, beside the catalogue.
let firstStatus: Promise<unknown> | null = null;
if (publicToken() === null) {
  readSSOReturn();
  firstStatus = reloadStatus();
}
void start();
