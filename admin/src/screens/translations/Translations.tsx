// "#/translations": versions in other languages whose source changed. Each job names the target
// (language, title, path), its source (language, title, when it changed) and the package already
// working on it; "Start a package" makes a package in a workspace that serves the job with the
// target to update and opens the editor; a job can be dismissed with a note. Administrators set
// the source language here.
import { useEffect, useId, useState } from 'preact/hooks';
import { ApiError } from '../../api';
import { dateTime, relative, t } from '../../i18n';
import { href, navigate } from '../../router';
import { status } from '../../state';
import {
  Alert,
  Badge,
  Button,
  Dialog,
  Empty,
  Field,
  FormAlert,
  LoadAlert,
  Loading,
  PageHeader,
  Section,
  SelectField,
  TextField,
  useFormGuard,
  useLoad,
  useSubmit,
} from '../../ui/ui';
import { packageApi } from '../package/api';
import { onNotification } from '../notifications/api';
import { viewingReason } from '../work/common';
import { workApi } from '../work/api';
import { refreshJobCount, type TranslationJob, translationApi } from './api';

export const maxNote = 500;

const langName = (code: string) => {
  try {
    const n = new Intl.DisplayNames([document.documentElement.lang || 'en'], { type: 'language' }).of(code);
    return n && n !== code ? `${n} (${code})` : code;
  } catch {
    return code;
  }
};

function SourceLanguage({ onSaved }: { onSaved: () => void }) {
  const { data, error, code, setData } = useLoad(() => translationApi.settings());
  const [value, setValue] = useState<string | null>(null);
  const save = useSubmit(['source_lang'], [[/^translation\.langInvalid$/, 'source_lang']]);
  const listId = useId();
  useFormGuard(t('translations.settings'), value ?? data?.source_lang, data?.source_lang);
  if (error) return <LoadAlert error={error} code={code} />;
  if (!data) return <Loading />;
  const current = value ?? data.source_lang;
  return (
    <Section id="translation-settings" title={t('translations.settings')} description={t('translations.settingsIntro')}>
      <form
        class="form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void save.run(async () => {
            setData(await translationApi.saveSettings(current));
            setValue(null);
            onSaved();
          });
        }}
      >
        <FormAlert error={save.error} />
        <TextField
          label={t('translations.sourceLang')}
          name="source_lang"
          value={current}
          onValue={setValue}
          error={save.error}
          list={listId}
          autoComplete="off"
          hint={data.languages.length ? t('translations.sourceHint', { languages: data.languages.join(', ') }) : t('translations.noLanguages')}
        />
        <datalist id={listId}>
          {data.languages.map((l) => (
            <option key={l} value={l}>
              {langName(l)}
            </option>
          ))}
        </datalist>
        <div class="row">
          <Button kind="primary" type="submit" busy={save.busy} disabledReason={viewingReason()}>
            {t('common.save')}
          </Button>
        </div>
      </form>
    </Section>
  );
}

function DismissDialog({ job, onClose, onDone }: { job: TranslationJob; onClose: () => void; onDone: () => void }) {
  const [note, setNote] = useState('');
  useFormGuard(t('translations.dismissTitle'), note, '');
  const submit = useSubmit(['note'], [[/^translation\.noteTooLong$/, 'note']]);
  const length = [...note.trim()].length;
  return (
    <Dialog
      title={t('translations.dismissTitle')}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button
            kind="primary"
            busy={submit.busy}
            onClick={() =>
              void submit.run(async () => {
                if (length > maxNote) throw new ApiError(400, 'translation.noteTooLong', { max: maxNote }, '');
                await translationApi.dismiss(job.id, note.trim());
                onDone();
              })
            }
          >
            {t('translations.dismiss')}
          </Button>
        </>
      }
    >
      <p>{t('translations.dismissText', { title: job.title, lang: job.lang })}</p>
      <FormAlert error={submit.error} />
      <Field label={t('translations.note')} name="note" error={submit.error} hint={t('translations.noteCount', { count: length, max: maxNote })}>
        {(id, describedBy, invalid) => (
          <textarea
            id={id}
            name="note"
            rows={3}
            value={note}
            aria-describedby={describedBy}
            aria-invalid={invalid ? 'true' : undefined}
            onInput={(e) => setNote(e.currentTarget.value)}
          />
        )}
      </Field>
    </Dialog>
  );
}

// Makes the package in the chosen workspace, adds the target to update and opens the editor.
async function startPackage(job: TranslationJob, ws: number) {
  const title = t('translations.packageTitle', { title: job.title, lang: job.lang });
  const created = await workApi.createPackage(ws, title, t('translations.packageDescription', { source: job.source_title, lang: job.source_lang }));
  const item = await packageApi.addItem(created.package.id, {
    kind: job.kind,
    op: 'update',
    id: job.cms_id,
    ...(job.kind === 'item' ? { collection: job.collection_id } : {}),
  });
  navigate(`/packages/${created.package.id}/items/${item.id}`);
}

function Job({ job, onChanged }: { job: TranslationJob; onChanged: () => void }) {
  const spaces = job.workspaces ?? [];
  const [ws, setWs] = useState(String(spaces[0]?.id ?? ''));
  const [dismissing, setDismissing] = useState(false);
  const start = useSubmit();
  const open = job.state === 'open';
  const reason = viewingReason() ?? (job.gone ? t('translations.reasonGone') : spaces.length === 0 ? t('translations.reasonNoWorkspace') : null);
  return (
    <li class="job card" data-job={job.id}>
      <div class="job-head">
        <Badge kind="accent">{job.lang.toUpperCase()}</Badge>
        <h2 class="job-title">{job.title || t('translations.untitled')}</h2>
        {job.gone && <Badge kind="danger">{t('translations.gone')}</Badge>}
        {!open && <Badge kind={job.state === 'done' ? 'success' : 'neutral'}>{t(`translations.state.${job.state}`)}</Badge>}
      </div>
      <p class="muted">
        {job.path} · {t(`translations.kind.${job.kind}`)}
      </p>
      <p>
        {t('translations.source', { lang: job.source_lang.toUpperCase(), title: job.source_title })}{' '}
        <span class="muted" title={dateTime(job.source_changed_at)}>
          {t('translations.changed', { when: relative(job.source_changed_at) })}
        </span>
      </p>
      {job.package && (
        <p>
          {t('translations.workedOn')} <a href={href(`/packages/${job.package.id}`)}>{job.package.title}</a>
        </p>
      )}
      {!open && (
        <p class="muted">
          {t(`translations.closed.${job.state}`, { by: job.closed_by, when: dateTime(job.closed_at) })}
          {job.note && <q class="note-detail">{job.note}</q>}
        </p>
      )}
      {open && (
        <div class="row">
          {spaces.length > 1 && (
            <SelectField
              label={t('translations.workspace')}
              name={`ws-${job.id}`}
              value={ws}
              onValue={setWs}
              options={spaces.map((w) => [String(w.id), w.name])}
            />
          )}
          {!job.package && (
            <Button kind="primary" busy={start.busy} disabledReason={reason} onClick={() => void start.run(() => startPackage(job, Number(ws)))}>
              {spaces.length === 1 ? t('translations.startIn', { workspace: spaces[0]!.name }) : t('translations.start')}
            </Button>
          )}
          <Button
            disabledReason={viewingReason() ?? (spaces.length || status.value?.user?.role === 'admin' ? null : t('translations.reasonNoWorkspace'))}
            onClick={() => setDismissing(true)}
          >
            {t('translations.dismiss')}
          </Button>
        </div>
      )}
      <FormAlert error={start.error} />
      {dismissing && (
        <DismissDialog
          job={job}
          onClose={() => setDismissing(false)}
          onDone={() => {
            setDismissing(false);
            onChanged();
          }}
        />
      )}
    </li>
  );
}

export function Translations() {
  const [state, setState] = useState<'open' | 'closed' | 'all'>('open');
  const { data, error, code, loading, reload } = useLoad(() => translationApi.list(state), [state]);
  const admin = status.value?.user?.role === 'admin';
  const changed = () => {
    void reload();
    refreshJobCount();
  };
  useEffect(
    () =>
      onNotification((n) => {
        if (n.type === 'translation_requested') changed();
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [state],
  );
  const counts = data?.counts;
  return (
    <div class="page">
      <PageHeader title={t('translations.title')} subtitle={data?.enabled ? t('translations.subtitle', { lang: data.source_lang.toUpperCase() }) : undefined} />
      {data && !data.enabled && <Alert kind="info">{admin ? t('translations.offAdmin') : t('translations.offUser')}</Alert>}
      <div class="segmented" role="group" aria-label={t('translations.filter')}>
        {(['open', 'closed', 'all'] as const).map((s) => (
          <button key={s} class={state === s ? 'on' : undefined} aria-pressed={state === s} onClick={() => setState(s)}>
            {t(`translations.filter_${s}`)}
            {counts && s !== 'all' && <span class="muted"> ({s === 'open' ? counts.open : counts.done + counts.dismissed})</span>}
          </button>
        ))}
      </div>
      <LoadAlert error={error} code={code} />
      {loading && !data ? (
        <Loading />
      ) : data && data.jobs.length ? (
        <ul class="jobs">
          {data.jobs.map((j) => (
            <Job key={j.id} job={j} onChanged={changed} />
          ))}
        </ul>
      ) : data ? (
        <Empty>{t(`translations.none_${state}`)}</Empty>
      ) : null}
      {admin && <SourceLanguage onSaved={changed} />}
    </div>
  );
}
