// The public preview page "/p/{token}": what an outsider sees behind a preview link, without
// signing in. It shows the package's title, last change, items and the link's expiry, renders a
// preview of each item (its saved draft) and, when the link allows, takes a comment. Every failure
// of the token is one neutral page; too many requests ask to try again in a minute. The page
// speaks the browser's language, with a switch. The token stays in this page's own address and
// goes only into the calls of the public API.
import { useEffect, useId, useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, lang, languageNames, languages, setLang, t, type Lang } from '../../i18n';
import { Alert, Button, Field, Loading, TextField, useSubmit } from '../../ui/ui';
import { linkLimits, publicApi, type PublicLink } from './api';
import { PreviewFrame } from './PreviewFrame';

function LanguageSwitch() {
  const id = useId();
  return (
    <div class="field public-lang">
      <label for={id}>{t('publicPage.language')}</label>
      <select id={id} value={lang.value} onChange={(e) => void setLang((e.currentTarget as HTMLSelectElement).value as Lang)}>
        {languages.map((l) => (
          <option key={l} value={l} lang={l}>
            {languageNames[l]}
          </option>
        ))}
      </select>
    </div>
  );
}

function Neutral({ title, text, retry }: { title: string; text: string; retry?: () => void }) {
  return (
    <main class="public-neutral">
      <div class="auth-card">
        <h1>{title}</h1>
        <p>{text}</p>
        {retry && (
          <Button kind="primary" onClick={retry}>
            {t('app.retry')}
          </Button>
        )}
        <LanguageSwitch />
      </div>
    </main>
  );
}

function CommentForm({ token }: { token: string }) {
  const [name, setName] = useState('');
  const [body, setBody] = useState('');
  const [sent, setSent] = useState(false);
  const { busy, error, setError, run } = useSubmit(
    ['name', 'body'],
    [
      [/^link\.name/, 'name'],
      [/^package\.comment/, 'body'],
    ],
  );
  const nameLength = [...name.trim()].length;
  const bodyLength = [...body.trim()].length;
  const submit = async (e: Event) => {
    e.preventDefault();
    const form = e.currentTarget as HTMLFormElement;
    setSent(false);
    if (!nameLength) return setError({ field: 'name', text: t('errors.link.nameRequired') });
    if (nameLength > linkLimits.name) return setError({ field: 'name', text: t('errors.link.nameTooLong', { max: linkLimits.name }) });
    if (!bodyLength) return setError({ field: 'body', text: t('errors.package.commentRequired') });
    if (bodyLength > linkLimits.comment) return setError({ field: 'body', text: t('errors.package.commentTooLong', { max: linkLimits.comment }) });
    const done = await run(() => publicApi.comment(token, name.trim(), body.trim()));
    if (done) {
      setBody('');
      setSent(true);
    }
    // The send button was disabled while it ran: the comment field takes the focus, emptied for
    // the next one, or the field the refusal names.
    requestAnimationFrame(() => {
      const target = (!done && form.querySelector<HTMLElement>('[aria-invalid="true"]')) || form.querySelector<HTMLElement>('textarea[name="body"]');
      target?.focus();
    });
  };
  return (
    <section class="card" aria-labelledby="public-comment-title">
      <h2 id="public-comment-title">{t('publicPage.commentTitle')}</h2>
      <form class="form" noValidate onSubmit={submit}>
        {error && !error.field && <Alert kind="error">{error.text}</Alert>}
        {sent && <Alert kind="success">{t('publicPage.commentSent')}</Alert>}
        <TextField
          label={t('publicPage.name')}
          name="name"
          value={name}
          onValue={setName}
          error={error}
          autoComplete="name"
          hint={t('publicPage.count', { count: nameLength, max: linkLimits.name })}
        />
        <Field label={t('publicPage.comment')} name="body" error={error} hint={t('publicPage.count', { count: bodyLength, max: linkLimits.comment })}>
          {(id, describedBy, invalid) => (
            <textarea
              id={id}
              name="body"
              rows={4}
              value={body}
              aria-describedby={describedBy}
              aria-invalid={invalid ? 'true' : undefined}
              onInput={(e) => setBody((e.currentTarget as HTMLTextAreaElement).value)}
            />
          )}
        </Field>
        <div class="row row-end">
          <Button kind="primary" type="submit" busy={busy}>
            {t('publicPage.send')}
          </Button>
        </div>
      </form>
    </section>
  );
}

export function PublicPage({ token }: { token: string }) {
  const [data, setData] = useState<PublicLink | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [at, setAt] = useState(0);
  const load = () => {
    setError(null);
    publicApi.link(token).then(setData, setError);
  };
  useEffect(load, [token]);
  useEffect(() => {
    document.title = data ? `${data.package.title} · ${t('publicPage.title')}` : t('publicPage.title');
  }, [data, lang.value]);

  if (error) {
    const code = error instanceof ApiError ? error.code : undefined;
    if (error instanceof ApiError && error.status === 404) return <Neutral title={t('publicPage.invalidTitle')} text={t('errors.link.invalid')} />;
    if (code === 'link.rateLimited' || (error instanceof ApiError && error.status === 429))
      return <Neutral title={t('publicPage.busyTitle')} text={t('errors.link.rateLimited')} retry={load} />;
    return <Neutral title={t('publicPage.failedTitle')} text={errorText(error)} retry={load} />;
  }
  if (!data)
    return (
      <main class="public-neutral">
        <Loading />
      </main>
    );
  const items = data.items;
  const it = items[Math.min(at, items.length - 1)];
  return (
    <main class="public-page" id="main">
      <header class="public-head">
        <div>
          <h1>{data.package.title}</h1>
          <p class="muted">
            {t('publicPage.changed', { when: dateTime(data.package.updated_at) })} · {t('publicPage.expires', { when: dateTime(data.expires_at) })}
            {data.label ? ` · ${t('publicPage.link', { label: data.label })}` : ''}
          </p>
        </div>
        <LanguageSwitch />
      </header>
      <Alert kind="info">{t('publicPage.hint')}</Alert>
      <section class="card" aria-labelledby="public-items-title">
        <h2 id="public-items-title">{t('publicPage.items', { count: items.length })}</h2>
        {items.length ? (
          <ul class="public-items">
            {items.map((x, i) => (
              <li key={x.id}>
                <Button small kind={x === it ? 'primary' : 'secondary'} aria-pressed={x === it} onClick={() => setAt(i)}>
                  {(x.label || t('package.items.untitled')) + ` · ${t('publicPage.kinds.' + x.kind)} · ${t('publicPage.ops.' + x.op)}`}
                </Button>
              </li>
            ))}
          </ul>
        ) : (
          <p class="empty">{t('publicPage.noItems')}</p>
        )}
      </section>
      {it && (
        <section class="card" aria-label={t('preview.title')}>
          <PreviewFrame
            key={it.id}
            title={t('preview.frameTitle', { label: it.label || t('package.items.untitled') })}
            render={() => publicApi.preview(token, it.id)}
            targets={false}
          />
        </section>
      )}
      {data.allow_comments ? <CommentForm token={token} /> : <p class="muted">{t('publicPage.noComments')}</p>}
    </main>
  );
}
