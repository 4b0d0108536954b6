// #/admin/transfer: export the configuration (groups with their rights, workspaces with mounts,
// teams and chains) and import one: a dry run first, its report, then "apply" for the same file
// content and the report of the real run.
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { has, t } from '../../i18n';
import { Alert, Button, Field, PageHeader, Section } from '../../ui/ui';
import { EXPORT_URL, type ImportReport, type ImportWarning, MAX_IMPORT, transferApi } from './api';

// A warning as a sentence: its code's text with the params filled in ("where" and "reason" in
// words of their own).
export function warningText(w: ImportWarning): string {
  const p: Record<string, unknown> = { ...(w.params ?? {}) };
  const where = typeof p.where === 'string' ? p.where : '';
  if (where) {
    const [kind, ...rest] = where.split(':');
    const stage = rest.join(':');
    p.where =
      kind === 'reviewers'
        ? t('transfer.whereReviewers', { stage })
        : kind === 'escalate'
          ? t('transfer.whereDeputies', { stage })
          : kind === 'owners'
            ? t('transfer.whereOwners')
            : kind === 'members'
              ? t('transfer.whereMembers')
              : where;
  }
  p.reason = typeof p.reason !== 'string' || p.reason === '' ? t('transfer.noReason') : has('errors.' + p.reason) ? t('errors.' + p.reason) : p.reason;
  if (p.kind !== undefined) p.kind = has('wsAdmin.kind.' + p.kind) ? t('wsAdmin.kind.' + p.kind) : p.kind;
  if (p.label === '') p.label = '—';
  const key = 'transfer.warnings.' + w.code;
  return has(key) ? t(key, p) : `${w.code} ${JSON.stringify(w.params ?? {})}`;
}

function Names({ title, names }: { title: string; names: string[] }) {
  return (
    <div class="report-list">
      <h4>
        {title} <span class="muted">({names.length})</span>
      </h4>
      {names.length > 0 ? <p>{names.join(', ')}</p> : <p class="muted">—</p>}
    </div>
  );
}

const counters = ['areas_set', 'areas_removed', 'fields_set', 'fields_removed', 'folders_set', 'folders_removed'] as const;

export function Report({ r }: { r: ImportReport }) {
  return (
    <div class="import-report" data-applied={String(r.applied)}>
      <Alert kind={r.applied ? 'success' : 'info'} title={r.applied ? t('transfer.appliedTitle') : t('transfer.dryTitle')}>
        {r.applied ? t('transfer.appliedText') : t('transfer.dryText')}
      </Alert>
      <h3 class="section-title">{t('transfer.groups')}</h3>
      <div class="report-grid">
        <Names title={t('transfer.created')} names={r.groups.created} />
        <Names title={t('transfer.updated')} names={r.groups.updated} />
        <Names title={t('transfer.unchanged')} names={r.groups.unchanged} />
      </div>
      <h3 class="section-title">{t('transfer.rules')}</h3>
      <dl class="report-counters">
        {counters.map((c) => (
          <div key={c} data-counter={c}>
            <dt>{t('transfer.counter.' + c)}</dt>
            <dd>{r.rules[c] ?? 0}</dd>
          </div>
        ))}
      </dl>
      <h3 class="section-title">{t('transfer.workspaces')}</h3>
      <div class="report-grid">
        <Names title={t('transfer.created')} names={r.workspaces.created} />
        <Names title={t('transfer.updated')} names={r.workspaces.updated} />
        <Names title={t('transfer.unchanged')} names={r.workspaces.unchanged} />
        <Names title={t('transfer.skipped')} names={r.workspaces.skipped} />
      </div>
      <h3 class="section-title">
        {t('transfer.warningsTitle')} <span class="muted">({r.warnings.length})</span>
      </h3>
      {r.warnings.length === 0 ? (
        <p class="muted">{t('transfer.noWarnings')}</p>
      ) : (
        <ul class="report-warnings">
          {r.warnings.map((w, i) => (
            <li key={i} data-code={w.code}>
              {warningText(w)}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function Transfer() {
  const [file, setFile] = useState<{ name: string; text: string } | null>(null);
  const [fileError, setFileError] = useState<string | null>(null);
  const [report, setReport] = useState<ImportReport | null>(null);
  // The file content the shown dry run was made of; "apply" is offered only for it.
  const [dryOf, setDryOf] = useState<string | null>(null);
  const [busy, setBusy] = useState<'dry' | 'apply' | null>(null);
  const [error, setError] = useState<string | null>(null);

  const choose = async (input: HTMLInputElement) => {
    const f = input.files?.[0];
    setReport(null);
    setDryOf(null);
    setError(null);
    setFile(null);
    setFileError(null);
    if (!f) return;
    if (f.size > MAX_IMPORT) {
      setFileError(t('errors.config.tooLarge'));
      return;
    }
    setFile({ name: f.name, text: await f.text() });
  };

  const run = async (dry: boolean) => {
    if (!file) return;
    let doc: unknown;
    try {
      doc = JSON.parse(file.text);
    } catch {
      setFileError(t('errors.config.invalid'));
      return;
    }
    setBusy(dry ? 'dry' : 'apply');
    setError(null);
    try {
      const r = await transferApi.importConfig(doc, dry);
      setReport(r);
      setDryOf(dry ? file.text : null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const applyReason = !file ? t('transfer.chooseFirst') : dryOf !== file.text ? t('transfer.dryFirst') : null;
  return (
    <div class="page">
      <PageHeader title={t('transfer.title')} subtitle={t('transfer.intro')} />
      <Section id="export" title={t('transfer.exportTitle')} description={t('transfer.exportIntro')}>
        <div class="row">
          <a class="btn btn-primary" href={EXPORT_URL} download>
            {t('transfer.export')}
          </a>
        </div>
      </Section>
      <Section id="import" title={t('transfer.importTitle')} description={t('transfer.importIntro')}>
        <div class="form">
          <Field label={t('transfer.file')} name="file" error={fileError ? { field: 'file', text: fileError } : null} hint={t('transfer.fileHint')}>
            {(id, describedBy, invalid) => (
              <input
                id={id}
                type="file"
                name="file"
                accept="application/json,.json"
                aria-describedby={describedBy}
                aria-invalid={invalid ? 'true' : undefined}
                onChange={(e) => void choose(e.currentTarget as HTMLInputElement)}
              />
            )}
          </Field>
          {error && <Alert kind="error">{error}</Alert>}
          <div class="row">
            <Button busy={busy === 'dry'} onClick={() => void run(true)} disabledReason={file ? null : t('transfer.chooseFirst')}>
              {t('transfer.dryRun')}
            </Button>
            <Button
              kind="primary"
              busy={busy === 'apply'}
              onClick={() => void run(false)}
              disabledReason={report?.applied ? t('transfer.alreadyApplied') : applyReason}
            >
              {t('transfer.apply')}
            </Button>
          </div>
        </div>
        {report && <Report r={report} />}
      </Section>
    </div>
  );
}
