// The entries of a package's protocol, each as a sentence with its details.
import { has, dateTime, t } from '../../i18n';
import { href } from '../../router';
import type { Comment, PackageEvent, PackageView } from './api';
import { kindText, opText } from './Items';

type Details = Record<string, unknown>;

const str = (v: unknown) =>
  v === undefined || v === null ? '' : typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : JSON.stringify(v);
const when = (v: unknown) => (typeof v === 'number' && v > 0 ? dateTime(v) : '');
const stateOf = (v: unknown) => (typeof v === 'string' && v ? t('package.states.' + v) : '');
const codeText = (code: unknown, fallback: unknown) => {
  const c = str(code);
  return c && has('errors.' + c) ? t('errors.' + c) : str(fallback) || c;
};

// The entries an outsider's use of a preview link writes. Their stored author is a fixed text
// for the protocol, not a name to show: the outsider is named by the comment the entry points to,
// else in words.
export const outsiderTypes = new Set(['commented_external', 'link_viewed']);

function outsiderName(e: PackageEvent, comments: Comment[]): string {
  const id = e.details?.comment;
  return (typeof id === 'number' && comments.find((c) => c.id === id)?.username) || t('package.log.outsider');
}

// The params of an entry's sentence: the person, then each detail in readable form.
export function eventParams(e: PackageEvent, stageNames: string[], comments: Comment[] = []): Record<string, unknown> {
  const d: Details = e.details ?? {};
  // The system writes its entries as "system" without an account.
  const system = e.user_id === null && (!e.username || e.username === 'system');
  const who = outsiderTypes.has(e.type) ? outsiderName(e, comments) : system ? t('package.log.system') : e.username;
  const p: Record<string, unknown> = { who };
  for (const [k, v] of Object.entries(d)) p[k] = typeof v === 'number' ? v : str(v);
  // Counts with their noun, in the language's singular or plural.
  for (const [k, noun] of [
    ['items', 'objects'],
    ['objects', 'objects'],
    ['ops', 'ops'],
    ['files', 'files'],
  ]) {
    if (typeof d[k] === 'number') p[k] = t('package.log.count.' + noun, { count: d[k] });
  }
  p.label = str(d.label) || t('package.items.untitled');
  if (d.kind !== undefined) p.kind = kindText(str(d.kind));
  if (d.op !== undefined) p.op = opText(str(d.op));
  if (d.from !== undefined && typeof d.from === 'string' && e.type !== 'updated') p.from = stateOf(d.from);
  p.stage = str(d.stage_name) || stageNames[e.stage] || (e.stage >= 0 ? String(e.stage + 1) : '');
  if (e.type === 'scheduled' || e.type === 'schedule_failed' || e.type === 'schedule_ended') p.at = when(d.at);
  if (e.type === 'schedule_cancelled') p.was = when(d.was);
  if (e.type === 'publish_failed') p.error = codeText(d.code, d.error);
  if (e.type === 'schedule_failed') p.reason = codeText(d.reason, d.reason);
  if (e.type === 'rebased' && Array.isArray(d.fields)) p.fields = d.fields.map(str).join(', ');
  return p;
}

// The lines below a sentence: the title and description changes, comments and reasons given.
function extra(e: PackageEvent): string[] {
  const d: Details = e.details ?? {};
  const out: string[] = [];
  for (const k of ['title', 'description']) {
    const c = d[k] as { from?: string; to?: string } | undefined;
    if (c && typeof c === 'object') out.push(t('package.log.change.' + k, { from: c.from ?? '', to: c.to ?? '' }));
  }
  if ((e.type === 'approved' || e.type === 'rejected') && d.comment) out.push(t('package.log.said', { text: str(d.comment) }));
  if (e.type === 'chain_overridden' && d.reason) out.push(t('package.log.said', { text: str(d.reason) }));
  if (e.type === 'schedule_failed' && Array.isArray(d.problems) && d.problems.length) out.push(d.problems.map((c) => codeText(c, c)).join('; '));
  if (e.type === 'link_viewed' && typeof d.total === 'number') out.push(t('package.log.views', { count: d.total }));
  return out;
}

export function eventText(e: PackageEvent, stageNames: string[], comments: Comment[] = []): string {
  const key = 'package.log.types.' + e.type;
  const p = eventParams(e, stageNames, comments);
  if (e.type === 'submitted' && e.details?.resumed) return t('package.log.types.submittedResumed', p);
  // A planned publish that a change ended says which change it was.
  if (e.type === 'schedule_ended' && has(`${key}_${str(e.details?.reason)}`)) return t(`${key}_${str(e.details?.reason)}`, p);
  return has(key) ? t(key, p) : t('package.log.unknown', { ...p, type: e.type });
}

// One protocol entry: its sentence, the link to its comment and the lines below it.
export function LogEntry({ view, e, names, quiet }: { view: PackageView; e: PackageEvent; names: string[]; quiet?: boolean }) {
  return (
    <li key={e.id} class="act-event" data-type={e.type}>
      <span class="muted nowrap">{dateTime(e.at)}</span>
      <div>
        <span>{eventText(e, names, view.comments)}</span>
        {e.type === 'commented' && typeof e.details?.comment === 'number' && (
          <>
            {' '}
            <a href={href(`/package/${view.package.id}/comment/${e.details.comment}`)}>{t('package.log.showComment')}</a>
          </>
        )}
        {!quiet &&
          extra(e).map((line, i) => (
            <div key={i} class="muted log-extra">
              {line}
            </div>
          ))}
      </div>
    </li>
  );
}
