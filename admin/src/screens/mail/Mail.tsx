// "#/admin/mail": the SMTP connection (the password is write-only: the form says whether one is
// stored and can remove it), a test mail to one's own address, the retention of read
// notifications, and the mail queue with its problem mails.
import { useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, num, t } from '../../i18n';
import { href } from '../../router';
import {
  Alert,
  Badge,
  Button,
  CheckField,
  Confirm,
  Empty,
  ErrorDetail,
  FormAlert,
  Loading,
  PageHeader,
  Saved,
  Section,
  SelectField,
  TextField,
  useFormGuard,
  useLoad,
  useSubmit,
} from '../../ui/ui';
import { type MailPayload, mailApi, type SMTPInput } from './api';

const fields = ['host', 'port', 'security', 'username', 'password', 'from_name', 'from_addr', 'retention_days'];
const placed: [RegExp, string][] = [
  [/^mail\.hostInvalid$/, 'host'],
  [/^mail\.portInvalid$/, 'port'],
  [/^mail\.securityInvalid$/, 'security'],
  [/^mail\.fromNameTooLong$/, 'from_name'],
  [/^mail\.fromInvalid$/, 'from_addr'],
  [/^mail\.passwordUnreadable$/, 'password'],
  [/^mail\.retentionInvalid$/, 'retention_days'],
];

function SMTPForm({ m, onSaved }: { m: MailPayload; onSaved: (m: MailPayload) => void }) {
  const s = m.smtp;
  const [host, setHost] = useState(s.host);
  const [port, setPort] = useState(String(s.port));
  const [security, setSecurity] = useState<string>(s.security);
  const [username, setUsername] = useState(s.username);
  const [password, setPassword] = useState('');
  const [clearPassword, setClearPassword] = useState(false);
  const [fromName, setFromName] = useState(s.from_name);
  const [fromAddr, setFromAddr] = useState(s.from_addr);
  const [retention, setRetention] = useState(String(m.retention_days));
  const [done, setDone] = useState(false);
  const [removing, setRemoving] = useState(false);
  const save = useSubmit(fields, placed);
  const test = useSubmit(fields, placed);
  const [testError, setTestError] = useState<ApiError | null>(null);
  const [sentTo, setSentTo] = useState<string | null>(null);

  const input = (): SMTPInput => ({
    host,
    port: Number(port) || 0,
    security,
    username,
    password,
    clear_password: clearPassword,
    from_name: fromName,
    from_addr: fromAddr,
  });
  const submit = async (e: Event) => {
    e.preventDefault();
    setDone(false);
    const days = Number(retention);
    await save.run(async () => {
      const r = await mailApi.save({ ...input(), retention_days: Number.isInteger(days) ? days : -1 });
      setPassword('');
      setClearPassword(false);
      onSaved(r);
      setDone(true);
    });
  };
  const sendTest = async () => {
    setSentTo(null);
    setTestError(null);
    await test.run(async () => {
      try {
        setSentTo((await mailApi.test(input())).to);
      } catch (err) {
        if (err instanceof ApiError && err.code && (err.code === 'mail.noOwnAddress' || err.code.startsWith('smtp.'))) setTestError(err);
        else throw err;
      }
    });
  };
  const error = save.error ?? test.error;
  useFormGuard(
    t('mail.smtp'),
    [host, port, security, username, password, clearPassword, fromName, fromAddr, retention],
    [s.host, String(s.port), s.security, s.username, '', false, s.from_name, s.from_addr, String(m.retention_days)],
  );
  return (
    <Section
      id="smtp"
      title={t('mail.smtp')}
      description={m.configured ? t('mail.configured', { by: s.updated_by ?? '', at: s.updated_at ? dateTime(s.updated_at) : '' }) : t('mail.notConfigured')}
      actions={m.configured ? <Badge kind="success">{t('mail.on')}</Badge> : <Badge kind="warning">{t('mail.off')}</Badge>}
    >
      <form class="form" onSubmit={submit} noValidate>
        <FormAlert error={error} />
        <div class="form-row">
          <TextField label={t('mail.host')} name="host" value={host} onValue={setHost} error={error} autoComplete="off" hint={t('mail.hostHint')} />
          <TextField label={t('mail.port')} name="port" type="number" min={1} max={65535} value={port} onValue={setPort} error={error} />
        </div>
        <SelectField
          label={t('mail.security')}
          name="security"
          value={security}
          onValue={setSecurity}
          error={error}
          options={[
            ['starttls', t('mail.securityStarttls')],
            ['tls', t('mail.securityTls')],
            ['none', t('mail.securityNone')],
          ]}
        />
        <div class="form-row">
          <TextField
            label={t('mail.username')}
            name="username"
            value={username}
            onValue={setUsername}
            error={error}
            autoComplete="off"
            hint={t('mail.usernameHint')}
          />
          <TextField
            label={t('mail.password')}
            name="password"
            type="password"
            value={password}
            onValue={setPassword}
            error={error}
            autoComplete="new-password"
            disabled={clearPassword}
            hint={s.has_password ? t('mail.passwordStored') : t('mail.passwordNone')}
          />
        </div>
        {s.has_password && <CheckField label={t('mail.removePassword')} name="clear_password" checked={clearPassword} onValue={setClearPassword} />}
        <div class="form-row">
          <TextField label={t('mail.fromName')} name="from_name" value={fromName} onValue={setFromName} error={error} maxLength={100} />
          <TextField label={t('mail.fromAddr')} name="from_addr" type="email" value={fromAddr} onValue={setFromAddr} error={error} autoComplete="off" />
        </div>
        <TextField
          label={t('mail.retention')}
          name="retention_days"
          type="number"
          min={1}
          max={3650}
          value={retention}
          onValue={setRetention}
          error={error}
          hint={t('mail.retentionHint')}
        />
        <div class="row">
          <Button kind="primary" type="submit" busy={save.busy}>
            {t('common.save')}
          </Button>
          <Button icon="mail" busy={test.busy} disabledReason={host.trim() ? null : t('mail.testNeedsHost')} onClick={() => void sendTest()}>
            {t('mail.sendTest')}
          </Button>
          <Button kind="danger" disabledReason={m.configured ? null : t('mail.nothingToRemove')} onClick={() => setRemoving(true)}>
            {t('mail.remove')}
          </Button>
          <Saved show={done} />
        </div>
        {sentTo && <Alert kind="success">{t('mail.testSent', { to: sentTo })}</Alert>}
        {testError && (
          <Alert kind="error" title={t('mail.testFailed')}>
            {errorText(testError)}
            <ErrorDetail e={testError} />
            {testError.code === 'mail.noOwnAddress' && (
              <>
                {' '}
                <a href={href('/account')}>{t('mail.toAccount')}</a>
              </>
            )}
          </Alert>
        )}
      </form>
      {removing && (
        <Confirm
          title={t('mail.removeTitle')}
          text={t('mail.removeText')}
          confirm={t('mail.remove')}
          danger
          onConfirm={async () => {
            const r = await mailApi.removeSMTP();
            onSaved(r);
            setHost('');
            setUsername('');
            setFromAddr('');
          }}
          onClose={() => setRemoving(false)}
        />
      )}
    </Section>
  );
}

function Queue({ m, onChanged }: { m: MailPayload; onChanged: (m: MailPayload) => void }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const act = async (key: string, action: () => Promise<MailPayload>) => {
    setBusy(key);
    setError(null);
    setNote(null);
    try {
      const r = await action();
      onChanged(r);
      if (r.retried !== undefined) setNote(t('mail.retried', { count: r.retried }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const failed = m.problems?.filter((p) => p.state === 'failed').length ?? 0;
  const clearable = m.problems?.filter((p) => p.state === 'failed' || p.state === 'dropped').length ?? 0;
  return (
    <Section
      id="queue"
      title={t('mail.queue')}
      actions={
        <>
          <Button
            small
            icon="refresh"
            busy={busy === 'all'}
            disabledReason={failed ? null : t('mail.noFailed')}
            onClick={() => void act('all', () => mailApi.retry())}
          >
            {t('mail.retryAll')}
          </Button>
          <Button
            small
            kind="danger"
            busy={busy === 'clear'}
            disabledReason={clearable ? null : t('mail.noProblems')}
            onClick={() => void act('clear', () => mailApi.clear())}
          >
            {t('mail.clear')}
          </Button>
        </>
      }
    >
      {error && <Alert kind="error">{error}</Alert>}
      {note && <Alert kind="success">{note}</Alert>}
      {m.stats ? (
        <dl class="stats">
          {(['pending', 'sent', 'failed', 'dropped'] as const).map((k) => (
            <div key={k}>
              <dt>{t(`mail.state.${k}`)}</dt>
              <dd>{num(m.stats![k])}</dd>
            </div>
          ))}
        </dl>
      ) : (
        <Alert kind="warning">{t('mail.statsUnavailable')}</Alert>
      )}
      {m.problems && m.problems.length > 0 ? (
        <div class="table-wrap">
          <table class="table">
            <caption class="sr-only">{t('mail.problems')}</caption>
            <thead>
              <tr>
                <th scope="col">{t('mail.recipient')}</th>
                <th scope="col">{t('mail.subject')}</th>
                <th scope="col">{t('mail.stateCol')}</th>
                <th scope="col">{t('mail.error')}</th>
                <th scope="col">
                  <span class="sr-only">{t('common.actions')}</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {m.problems.map((p) => (
                <tr key={p.id}>
                  <td>
                    {p.username ?? `#${p.user_id}`}
                    {p.to_addr && <div class="muted">{p.to_addr}</div>}
                  </td>
                  <td>
                    {p.subject || t('mail.items', { count: p.item_count })}
                    <div class="muted">{dateTime(p.last_at)}</div>
                  </td>
                  <td>
                    <Badge kind={p.state === 'pending' ? 'warning' : 'danger'}>{t(`mail.state.${p.state}`)}</Badge>
                    <div class="muted">{t('mail.attempts', { count: p.attempts })}</div>
                  </td>
                  <td class="wrap">{p.last_error}</td>
                  <td>
                    <Button
                      small
                      busy={busy === `r${p.id}`}
                      disabledReason={p.state === 'failed' ? null : t('mail.retryOnlyFailed')}
                      onClick={() => void act(`r${p.id}`, () => mailApi.retry([p.id]))}
                    >
                      {t('mail.retry')}
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : m.problems ? (
        <Empty>{t('mail.noProblems')}</Empty>
      ) : null}
    </Section>
  );
}

export function Mail() {
  const { data, error, loading, setData } = useLoad(() => mailApi.get());
  return (
    <div class="page">
      <PageHeader title={t('mail.title')} subtitle={t('mail.subtitle')} />
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data && (
        <div class="stack">
          {!data.public_url && (
            <Alert kind="info">
              {t('mail.noPublicURL')} <a href={href('/admin/cms')}>{t('mail.toCMS')}</a>
            </Alert>
          )}
          <SMTPForm m={data} onSaved={setData} />
          <Queue m={data} onChanged={setData} />
        </div>
      )}
    </div>
  );
}
