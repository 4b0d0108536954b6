// Comments and the protocol as one activity list, newest first, with the comment form on top.
// A comment's own protocol entry (an outsider's too) is left out (the comment stands there
// itself), and so is the text a rejection's entry repeats from its comment.
import { useEffect } from 'preact/hooks';
import { t } from '../../i18n';
import { Empty, Section } from '../../ui/ui';
import type { PackageView } from './api';
import { CommentForm, CommentItem } from './Comments';
import { LogEntry } from './Log';

export function Activity({ view, reload, focusComment }: { view: PackageView; reload: () => Promise<unknown>; focusComment?: number }) {
  useEffect(() => {
    if (!focusComment) return;
    const el = document.getElementById(`comment-${focusComment}`);
    el?.scrollIntoView({ block: 'center' });
    el?.focus();
  }, [focusComment, view.comments.length]);
  const names = view.chain.stages.map((s) => s.name);
  const rows = [
    ...view.comments.map((c) => ({ at: c.at, key: 'c' + c.id, node: <CommentItem key={'c' + c.id} c={c} focused={c.id === focusComment} /> })),
    ...view.events
      .filter((e) => e.type !== 'commented' && e.type !== 'commented_external')
      .map((e) => ({ at: e.at, key: 'e' + e.id, node: <LogEntry key={'e' + e.id} view={view} e={e} names={names} quiet={e.type === 'rejected'} /> })),
  ].sort((a, b) => b.at - a.at || (a.key < b.key ? 1 : -1));
  return (
    <Section id="package-activity" title={t('package.activity.title', { count: view.comments.length })}>
      <div id="package-comments">
        <CommentForm view={view} reload={reload} />
        {rows.length ? <ol class="activity">{rows.map((r) => r.node)}</ol> : <Empty>{t('package.log.none')}</Empty>}
      </div>
    </Section>
  );
}
