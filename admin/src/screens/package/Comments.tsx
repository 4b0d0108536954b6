// The comments of a package: everyone who sees it may write one (up to 5000 characters);
// rejections and comments through preview links are marked.
import { useId, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { dateTime, t } from '../../i18n';
import { Badge, Button, useFormGuard } from '../../ui/ui';
import { MentionBox } from '../notifications/Mentions';
import { viewingReason } from '../work/common';
import { packageApi, type Comment, type PackageView } from './api';

export const maxComment = 5000;

export function CommentItem({ c, focused }: { c: Comment; focused: boolean }) {
  return (
    <li
      id={`comment-${c.id}`}
      class={`comment${focused ? ' is-focused' : ''}${c.kind === 'rejection' ? ' comment-rejection' : ''}`}
      tabIndex={focused ? -1 : undefined}
    >
      <div class="comment-head">
        <strong>{c.username || t('package.comments.someone')}</strong>
        <span class="muted">{dateTime(c.at)}</span>
        {c.kind === 'rejection' && <Badge kind="danger">{t('package.comments.rejection')}</Badge>}
        {c.external && <Badge kind="warning">{t('package.comments.external', { label: c.link_label })}</Badge>}
      </div>
      <p class="comment-body">{c.body}</p>
    </li>
  );
}

export function CommentForm({ view, reload }: { view: PackageView; reload: () => Promise<unknown> }) {
  const [body, setBody] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useFormGuard(t('package.comments.new'), body, '');
  const fieldId = useId();
  const length = [...body.trim()].length;
  const reason = viewingReason() ?? (view.can.comment ? null : t('package.reasons.archived'));
  if (reason && !view.can.comment) return <p class="muted">{reason}</p>;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!length) return setError(t('errors.package.commentRequired'));
    if (length > maxComment) return setError(t('errors.package.commentTooLong', { max: maxComment }));
    setBusy(true);
    setError(null);
    try {
      await packageApi.comment(view.package.id, body.trim());
      setBody('');
      await reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      // The send button was disabled while it ran: the field takes the focus, emptied for the
      // next comment (or holding the refused one, its reason beside it).
      requestAnimationFrame(() => document.getElementById(fieldId)?.focus());
    }
  };
  return (
    <form class="form comment-form" noValidate onSubmit={submit}>
      <div class={`field${error ? ' field-invalid' : ''}`}>
        <label for={fieldId}>{t('package.comments.new')}</label>
        <MentionBox
          packageId={view.package.id}
          id={fieldId}
          name="comment"
          rows={2}
          value={body}
          disabled={!!reason}
          aria-invalid={error ? 'true' : undefined}
          aria-describedby={`${fieldId}-count${error ? ` ${fieldId}-err` : ''}`}
          onValue={setBody}
        />
        <div class={`hint${length > maxComment ? ' field-error' : ''}`} id={`${fieldId}-count`}>
          {t('package.comments.count', { count: length, max: maxComment })}
        </div>
        {error && (
          <div class="field-error" id={`${fieldId}-err`} role="alert">
            {error}
          </div>
        )}
      </div>
      <div class="row row-end">
        <Button type="submit" busy={busy} disabledReason={reason}>
          {t('package.comments.send')}
        </Button>
      </div>
    </form>
  );
}
