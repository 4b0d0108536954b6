// My tasks: the reviews waiting for me (with their stage, due date, who submitted them and an
// overdue mark), the packages waiting for my publish, my own open packages with their schedules
// and failed publishes, and the number of open translation jobs.
import type { ComponentChildren } from 'preact';
import { errorText } from '../../api';
import { date, dateTime, relative, t } from '../../i18n';
import { href } from '../../router';
import { status } from '../../state';
import { Icon } from '../../ui/icons';
import { Alert, Badge, Empty, Loading, PageHeader, Section, useLoad } from '../../ui/ui';
import { FirstSteps } from '../admin/FirstSteps';
import { workApi, type PackageSummary } from './api';
import { RejectedBy, StateBadge } from './common';
import { useLiveReload } from './live';

async function loadTasks() {
  const me = status.value?.user?.id;
  const [tasks, mine, translations] = await Promise.all([
    workApi.tasks(),
    workApi.packages('open'),
    workApi.translationCount().catch(() => ({ count: 0, enabled: false })),
  ]);
  return { tasks: tasks.tasks, mine: mine.filter((p) => p.created_by === me), translations };
}

// A package in one of the lists: a review or publish task, or (mine) one of my own packages with
// its failed publish; any of them with its schedule.
function Row({ p, mine }: { p: PackageSummary; mine?: boolean }) {
  return (
    <li class="task-row">
      <div class="item-main">
        <a href={href(`/packages/${p.id}`)} class="row-link task-link">
          {p.title}
        </a>
        <div class="line-meta">
          <span>{p.workspace_name}</span>
          {p.task === 'review' && p.stage_name && <span>{t('tasks.stage', { stage: p.stage + 1, count: p.stage_count, name: p.stage_name })}</span>}
          {p.task === 'review' && p.due_at ? <span class={p.overdue ? 'task-overdue' : undefined}>{t('tasks.due', { when: date(p.due_at) })}</span> : null}
          {p.task === 'review' && p.submitted_by && <span>{t('tasks.submittedBy', { name: p.submitted_by })}</span>}
          {mine && <span>{t('tasks.items', { count: p.item_count })}</span>}
          {mine && <RejectedBy p={p} />}
          <span title={dateTime(p.updated_at)}>{t('tasks.changed', { when: relative(p.updated_at) })}</span>
        </div>
        {p.scheduled_at ? (
          <div class="task-note">
            <Icon name="clock" size={14} />
            {t('tasks.scheduled', { when: dateTime(p.scheduled_at), by: p.scheduled_by ?? '' })}
          </div>
        ) : null}
        {mine && p.publish_error && (
          <div class="task-note task-note-error">
            <Icon name="alert" size={14} />
            {t('tasks.publishFailed', { when: dateTime(p.publish_error.at), reason: errorText(publishErr(p)) })}
          </div>
        )}
      </div>
      <div class="chips">
        {mine ? (
          <StateBadge state={p.state} rejection={p.rejection} />
        ) : (
          <Badge kind={p.task === 'publish' ? 'success' : 'accent'}>{p.task === 'publish' ? t('tasks.toPublish') : t('tasks.toReview')}</Badge>
        )}
        {!mine && p.overdue && (
          <Badge kind="danger">
            <Icon name="alert" size={14} /> {t('tasks.overdue')}
          </Badge>
        )}
      </div>
    </li>
  );
}

// The stored publish error as an error value, so that its code gets the catalogue's text.
function publishErr(p: PackageSummary) {
  const e = p.publish_error!;
  return Object.assign(new Error(e.message), { code: e.code, params: e.params });
}

function Rows({ rows, empty, row }: { rows: PackageSummary[]; empty: string; row: (p: PackageSummary) => ComponentChildren }) {
  return rows.length ? <ul class="task-list">{rows.map(row)}</ul> : <Empty>{empty}</Empty>;
}

export function Tasks() {
  const { data, error, loading, reload } = useLoad(loadTasks);
  useLiveReload(reload);
  const reviews = data?.tasks.filter((p) => p.task === 'review') ?? [];
  const publishes = data?.tasks.filter((p) => p.task === 'publish') ?? [];
  return (
    <div class="page">
      <PageHeader title={t('tasks.title')} subtitle={t('tasks.intro')} />
      {status.value?.user?.role === 'admin' && !status.value.impersonating && <FirstSteps />}
      {error && <Alert kind="error">{error}</Alert>}
      {loading && !data && <Loading />}
      {data && (
        <>
          {data.translations.enabled && (
            <Alert kind={data.translations.count > 0 ? 'warning' : 'info'}>
              <a href={href('/translations')}>{t('tasks.translations', { count: data.translations.count })}</a>
            </Alert>
          )}
          <Section id="tasks-review" title={t('tasks.reviews')} description={t('tasks.reviewsHint')}>
            <Rows rows={reviews} empty={t('tasks.noReviews')} row={(p) => <Row key={p.id} p={p} />} />
          </Section>
          <Section id="tasks-publish" title={t('tasks.publishes')} description={t('tasks.publishesHint')}>
            <Rows rows={publishes} empty={t('tasks.noPublishes')} row={(p) => <Row key={p.id} p={p} />} />
          </Section>
          <Section
            id="tasks-mine"
            title={t('tasks.mine')}
            description={t('tasks.mineHint')}
            actions={
              <a class="btn btn-secondary btn-small" href={href('/workspaces')}>
                {t('tasks.toWorkspaces')}
              </a>
            }
          >
            <Rows rows={data.mine} empty={t('tasks.noMine')} row={(p) => <Row key={p.id} p={p} mine />} />
          </Section>
        </>
      )}
    </div>
  );
}
