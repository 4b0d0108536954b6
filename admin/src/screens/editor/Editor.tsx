// The item editor (#/packages/{id}/items/{item}): the fields of one package item by their access,
// block lists, saving with the revision it loaded (a conflict is merged in the browser), reset
// and removal, the comparison with the CMS, language versions, and who else has the item open.
// Whoever may approve or reject the stage in review gets the object's changes with the stage's
// approve and reject instead of the form (who may also edit, one step away from it). While a save
// would send the package back to editing the form says so before, and says after that it did.
// The view follows the package live (the stream's package events, focus, every 30 s).
// Side panels (the preview) are listed in panels.tsx; every change goes
// through the store's operations (store.ts).
import { effect } from '@preact/signals';
import { Fragment } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api';
import { dateTime, lang, t } from '../../i18n';
import { guardLeave, href, navigate, route } from '../../router';
import { status } from '../../state';
import { Alert, askToDrop, Badge, Button, Confirm, Loading, PageHeader } from '../../ui/ui';
import { packageApi, type PackageView } from '../package/api';
import { editReason, lastRejection, lastReopening, lockReason } from '../package/common';
import { useCompactBar } from './phonebar';
import { ViewChanges } from '../package/ItemChanges';
import { kindText, opText } from '../package/Items';
import { ReviewFoot } from '../review/actions';
import type { StageEval } from '../review/api';
import { isAdmin } from '../work/common';
import { useLiveReload } from '../work/live';
import { editorApi, type FieldMeta, type ItemView, type MyPermissions } from './api';
import { BlockList } from './blocks';
import { ConflictView, type MergeState } from './Conflict';
import { DiffView } from './Diff';
import { FieldInput, fieldName, lockNoteId, type InputCtx } from './fields';
import { mergeDrafts } from './merge';
import { editorPanels } from './panels';
import { PresenceBar, usePresence } from './presence';
import { createEditor, type EditorStore } from './store';
import { TranslationJobBanner, Translations } from './Translations';

// The reason a field the server marks read-only is read-only, from the caller's own rights: a
// group's rule (with the groups), the workspace's limit, an area not yet released.
export function fieldReasonText(perms: MyPermissions | null, area: string, key: string): string {
  const f = perms?.areas.find((a) => a.key === area)?.fields?.find((x) => x.key === key);
  if (f?.reason === 'rule' && f.access !== 'editable') return t('editor.reasons.rule', { groups: f.sources.join(', ') });
  if (f?.reason === 'unreleased') return t('editor.reasons.unreleased');
  if (f?.reason === 'none') return t('editor.reasons.none');
  return t('editor.reasons.field');
}

const fieldPath = (kind: string, f: FieldMeta) => (kind === 'item' && f.name !== 'published' ? ['data', f.name] : [f.name]);

// A required field that this object may still leave empty: the address part of a site's root page.
export function mayBeEmpty(v: ItemView, f: FieldMeta): boolean {
  return v.kind === 'page' && f.name === 'slug' && v.op !== 'create' && v.parent_id === 0;
}

function Form({ ed, ctx }: { ed: EditorStore; ctx: InputCtx }) {
  const v = ed.item.value;
  if (!v.fields.length) return <p class="muted">{t('editor.noFields')}</p>;
  return (
    <div class="ed-form">
      {v.fields.map((f) => {
        const path = fieldPath(v.kind, f);
        if (f.type === 'blocks')
          return (
            <fieldset class="ed-fieldset" key={f.key}>
              <legend>{f.label || t('editor.blocks.title')}</legend>
              <BlockList ctx={ctx} path={path} rule={{ access: f.access, key: f.key }} label={f.label || t('editor.blocks.title')} />
            </fieldset>
          );
        return (
          <FieldInput key={f.key} ctx={ctx} path={path} meta={{ ...f, label: f.label || fieldName(f.name) }} fieldKey={f.key} optional={mayBeEmpty(v, f)} />
        );
      })}
    </div>
  );
}

function LayoutChoice({ ed, lock }: { ed: EditorStore; lock: string | null }) {
  const layouts = ed.item.value.editor.layouts ?? [];
  if (!layouts.length) return null;
  return (
    <div class="field">
      <label for="ed-layout">{t('editor.layout')}</label>
      <select
        id="ed-layout"
        value={String(ed.layout.value)}
        disabled={!!lock}
        onChange={(e) => ed.setLayout(Number((e.currentTarget as HTMLSelectElement).value))}
      >
        <option value="0">{t('editor.layoutParent')}</option>
        {layouts.map((l) => (
          <option key={l.id} value={String(l.id)}>
            {l.label || l.name}
          </option>
        ))}
      </select>
    </div>
  );
}

// Whether the person reads the object to review it: he may approve or reject the stage the
// package waits in (unless he may edit and chose the form), or nothing of the object can be
// changed by him now and he is a reviewer (no team role) or, as a member who may not edit the
// object, takes part in the package's review (a reviewer of a stage, or he decided one). He gets
// its changes with approve and reject, or what became of the review, instead of a form he
// cannot use. A deletion keeps its read-only form, which shows what will be deleted.
function reviewsItem(pv: PackageView | null, v: ItemView, lock: string | null, editing: boolean): boolean {
  if (!pv || v.op === 'delete') return false;
  if (pv.can.approve || pv.can.reject) return !!lock || !editing;
  if (!lock) return false;
  const team = isAdmin() || pv.workspace.my_role === 'owner' || pv.workspace.my_role === 'member';
  return !team || (!v.can_edit && inReview(pv));
}

// The states a saved change sends back to editing.
const reopenedBySave = ['in_review', 'ready', 'publish_failed'];

// What a save does to the package in its present state, or null when it leaves the state alone:
// it goes back to editing (ending a planned publish), and a reviewer who may approve it now
// becomes one of its authors and may no longer.
function saveEffect(pv: PackageView | null): string | null {
  const state = pv?.package.state ?? '';
  if (!pv || !reopenedBySave.includes(state)) return null;
  const me = status.value?.user?.id;
  const author = me !== undefined && pv.authors.some((a) => a.id === me);
  const stages = pv.chain.stages as unknown as StageEval[];
  const reviewer = me !== undefined && !author && stages.some((s) => s.eligible.some((u) => u.id === me));
  // A planned publish ends with the save: the note names it and whose plan it was.
  const plan = state === 'ready' && pv.package.scheduled_at ? 'Scheduled' : '';
  return t(`editor.reopen.${state}${plan}${reviewer ? 'Reviewer' : ''}`, {
    time: plan ? dateTime(pv.package.scheduled_at!) : '',
    name: pv.package.scheduled_by ?? '',
  });
}

// The rejection that sent the package back to editing: who, at which stage and why.
function RejectionNote({ pv }: { pv: PackageView }) {
  const rejected = pv.package.state === 'editing' ? lastRejection(pv) : null;
  if (!rejected) return null;
  return (
    <Alert
      kind="warning"
      title={
        rejected.stage ? t('editor.review.rejected', { stage: rejected.stage, name: rejected.by }) : t('editor.review.rejectedBare', { name: rejected.by })
      }
    >
      {rejected.reason && <p class="ed-review-reason">“{rejected.reason}”</p>}
    </Alert>
  );
}

// Whether the signed-in person takes part in the package's review: eligible in a stage of its
// chain, or the one who approved or rejected a stage.
function inReview(pv: PackageView): boolean {
  const me = status.value?.user?.id;
  if (me === undefined) return false;
  const stages = pv.chain.stages as unknown as StageEval[];
  return stages.some((s) => s.eligible.some((u) => u.id === me)) || pv.events.some((e) => e.user_id === me && (e.type === 'approved' || e.type === 'rejected'));
}

// The changes with the stage's decision below them while the person may take it; otherwise what
// became of the package instead: a rejection with who, where and why, else the package's state.
// They are changes to review until the review is decided (rejected, approved or passed over).
// Who may also edit the object finds the form one step away, with what a save would do.
function ReviewCard({
  ed,
  pv,
  reloadPackage,
  onEdit,
}: {
  ed: EditorStore;
  pv: PackageView;
  reloadPackage: () => Promise<unknown>;
  onEdit: (() => void) | null;
}) {
  const v = ed.item.value;
  const state = pv.package.state;
  const decide = state === 'in_review' && pv.can.approve;
  const rejected = state === 'editing' ? lastRejection(pv) : null;
  const open = !rejected && (state === 'editing' || state === 'in_review');
  const says = onEdit ? saveEffect(pv) : null;
  return (
    <section class="card ed-review" aria-labelledby="ed-review-title">
      <div class="card-head">
        <div>
          <h2 id="ed-review-title">{open ? t('editor.review.title') : t('editor.review.titleDone')}</h2>
          <p class="card-desc">
            {decide ? t('editor.review.hint') : rejected ? t('editor.review.hintDone') : t('editor.review.hintState', { state: t('package.states.' + state) })}
          </p>
        </div>
      </div>
      <RejectionNote pv={pv} />
      <ViewChanges pkg={v.package.id} v={v} label={v.label || t('package.items.untitled')} />
      <ReviewFoot view={pv} reload={reloadPackage} />
      {onEdit && (
        <div class="ed-review-edit">
          <Button small icon="edit" onClick={onEdit} aria-describedby={says ? 'ed-review-effect' : undefined}>
            {t('editor.review.edit')}
          </Button>
          {says && (
            <p id="ed-review-effect" class="muted">
              {says}
            </p>
          )}
        </div>
      )}
    </section>
  );
}

function EditorScreen({
  ed,
  pv,
  perms,
  reloadPackage,
}: {
  ed: EditorStore;
  pv: PackageView | null;
  perms: MyPermissions | null;
  reloadPackage: () => Promise<unknown>;
}) {
  const v = ed.item.value;
  const pkg = v.package.id;
  const lock = lockReason(pv, v);
  // A reviewer who may also edit chose the form over the review.
  const [editing, setEditing] = useState(false);
  const reviewing = reviewsItem(pv, v, lock, editing);
  const decides = !!pv && (pv.can.approve || pv.can.reject);
  // A save of the person's that sent the package back to editing, said until it is submitted
  // again: while the package's last way back to editing is a change of hers, not another
  // person's save or a rejection after a new submission.
  const [reopenedAt, setReopenedAt] = useState<number | null>(null);
  const saveSays = lock || reviewing ? null : saveEffect(pv);
  const reopening = reopenedAt !== null && pv?.package.state === 'editing' ? lastReopening(pv) : null;
  const reopened = reopening !== null && reopening.userId === status.value?.user?.id;
  // The changes under review are those of the package as it stands: when its content changed
  // since the object was read (a resubmission after edits), the object is read again.
  const pvHash = pv?.package.content_hash;
  useEffect(() => {
    if (!reviewing || !pvHash || pvHash === ed.item.value.package.content_hash || ed.dirty.value) return;
    let live = true;
    editorApi.item(pkg, v.id).then(
      (next) => live && ed.saved(next),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [ed, reviewing, pvHash]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [savedAt, setSavedAt] = useState<number | null>(null);
  const [merge, setMerge] = useState<MergeState | null>(null);
  const [ask, setAsk] = useState<'reset' | 'remove' | null>(null);
  const [showDiff, setShowDiff] = useState(false);
  // The preview takes the window's width; the form is folded aside until asked for again.
  const [wide, setWide] = useState(false);
  const wideView = useMemo(() => ({ on: wide, set: setWide }), [wide]);
  const dirty = ed.dirty.value;
  const others = usePresence(pkg, v.id, ed.dirty.value);

  // The languages the CMS reports for the object: those of its language versions.
  const [languages, setLanguages] = useState<string[]>([]);
  useEffect(() => {
    if (!v.fields.some((f) => f.name === 'lang') || v.cms_id <= 0) return;
    editorApi.translations(pkg, v.id).then(
      (r) => setLanguages([...new Set([r.source_lang, ...r.translations.map((x) => x.lang)].map((l) => l.trim().toLowerCase()).filter(Boolean))].sort()),
      () => undefined,
    );
  }, [pkg, v.id]);
  // A deletion's draft is empty: the form shows the live values it will delete, read-only.
  const shown = useMemo(() => (v.op === 'delete' ? createEditor({ ...v, draft: v.base ?? {} }) : ed), [ed, v.op, v.base]);
  // One context object while nothing in it changes, so unchanged blocks are not drawn again.
  const ctx: InputCtx = useMemo(
    () => ({ ed: shown, packageId: pkg, lock, fieldReason: (key) => fieldReasonText(perms, v.area, key), languages }),
    [shown, pkg, lock, perms, v.area, languages],
  );

  // Whether there is something to save is read from the store at the moment of the keypress or
  // the click, not from the last drawing: a change made in one go (a paste, an autofill) with
  // Ctrl+S right after it, before the screen has drawn the change, is saved. A save under way is
  // known at once too: a save asked for meanwhile runs when it ends, with what the form then
  // holds (nothing is sent again when that is what the first one stored). A save refused for a
  // conflict leaves it to the merge.
  const saving = useRef(false);
  const again = useRef(false);
  const save = async () => {
    if (saving.current) {
      again.current = true;
      return;
    }
    again.current = false;
    if (lock || !ed.dirty.peek()) return;
    const sent = ed.draft.value;
    const sentLayout = ed.layout.value;
    const before = pv?.package.state ?? '';
    saving.current = true;
    setBusy(true);
    setError(null);
    try {
      const next = await editorApi.save(pkg, v.id, sent, ed.item.value.rev, ed.layoutBody('save'));
      ed.saved(next, sent, sentLayout);
      const at = Date.now();
      setSavedAt(at);
      // The package's new state comes before the word that it went back to editing.
      if (reopenedBySave.includes(before) && next.package.state === 'editing') {
        await reloadPackage();
        setReopenedAt(at);
      } else void reloadPackage();
    } catch (e) {
      if (e instanceof ApiError && e.code === 'package.itemConflict') {
        try {
          const theirs = await editorApi.item(pkg, v.id);
          const m = mergeDrafts(v.kind, v.fields, ed.savedDraft.value, sent, theirs.draft);
          setMerge({ theirs, mine: sent, ...m, by: String(e.params?.by ?? theirs.updated_by) });
        } catch (e2) {
          setError(errorText(e2));
        }
        again.current = false;
      } else setError(errorText(e));
    } finally {
      saving.current = false;
      setBusy(false);
      // The screen's latest save (this one's view of the package may be old by now).
      if (again.current) void ed.save();
    }
  };

  // The keyboard and the preview frame save through the store, with the Save button's checks.
  useEffect(() => {
    ed.setSaver(save);
  });
  useEffect(() => () => ed.setSaver(null), [ed]);

  // Ctrl+S (Cmd+S) saves, Ctrl+Z undoes, Ctrl+Y and Ctrl+Shift+Z redo.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      const k = e.key.toLowerCase();
      if (k === 's') {
        e.preventDefault();
        void save();
      } else if (k === 'z' && !e.shiftKey) {
        e.preventDefault();
        ed.undo();
      } else if (k === 'y' || (k === 'z' && e.shiftKey)) {
        e.preventDefault();
        ed.redo();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  // Leaving with unsaved changes asks first, whatever the way out: a link, Back or Forward, a
  // screen that navigates, signing out (the router's guard), closing the tab (the browser's
  // own question). Once the person chose to leave, the rest of the way out asks no more. The
  // guards read the store itself, not the last drawing: a way out taken right after a keystroke,
  // before the screen has drawn it, still asks.
  const left = useRef(false);
  useEffect(() => {
    const unsaved = () => !left.current && ed.dirty.peek();
    const onUnload = (e: BeforeUnloadEvent) => {
      if (!unsaved()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    const stop = guardLeave((to, why) => {
      if (!unsaved() || (why === 'route' && to.path === route.peek().path)) return true;
      left.current = askToDrop(why, t('editor.unsavedWhat'));
      return left.current;
    });
    window.addEventListener('beforeunload', onUnload);
    return () => {
      stop();
      window.removeEventListener('beforeunload', onUnload);
    };
  }, [ed]);

  // A block named by the frame, a link ("?block=id") or a reviewer's pointer opens with the
  // blocks around it and comes into view, its title focused; a form folded aside comes back.
  useEffect(
    () =>
      effect(() => {
        const r = ed.reveal.value;
        if (!r) return;
        setWide(false);
        requestAnimationFrame(() => {
          const el = document.querySelector<HTMLElement>(`li.ed-block[data-block="${CSS.escape(r.id)}"]`);
          el?.scrollIntoView({ block: 'center' });
          el?.querySelector<HTMLElement>('.ed-block-title')?.focus({ preventScroll: true });
        });
      }),
    [ed],
  );
  const linked = route.value.query.get('block');
  useEffect(() => {
    if (linked && ed.locate(linked)) ed.openSettings(linked);
  }, [ed, linked]);

  // The document bar's height, for the sticky preview below it. It is set on the panels alone: a
  // custom property set on the page would restyle every element of the form (tens of thousands on
  // a long page) each time the bar's height changes, as on the first keystroke.
  const bar = useRef<HTMLDivElement>(null);
  const panelsRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(() => {
      const h = el.offsetHeight + 'px';
      const p = panelsRef.current;
      if (p && p.style.getPropertyValue('--ed-bar') !== h) p.style.setProperty('--ed-bar', h);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useCompactBar(bar);

  const panels = editorPanels;
  // Back from the wide preview, the form's heading takes the focus the button had.
  const showForm = () => {
    setWide(false);
    requestAnimationFrame(() => document.getElementById('ed-form-title')?.focus());
  };
  const title = v.label || t('package.items.untitled');
  const saveReason = lock || dirty ? null : t('editor.nothingToSave');
  // A locked form says why once, above it; its buttons point there instead of repeating it.
  const locked = lock ? { disabled: true, 'aria-describedby': lockNoteId } : null;
  const time = (ms: number) => new Intl.DateTimeFormat(lang.value, { hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(ms);
  // The draft's state: refused (with the reason), saving, unsaved changes, saved at a time.
  const state = error ? (
    <span class="ed-state is-error" role="alert">
      {t('editor.bar.refused', { reason: error })}
    </span>
  ) : busy ? (
    <span class="ed-state" role="status">
      {t('editor.bar.saving')}
    </span>
  ) : dirty ? (
    <span class="ed-state is-dirty">{t('editor.unsaved')}</span>
  ) : savedAt !== null ? (
    <span class="ed-state is-saved" role="status">
      {t(reopened && savedAt === reopenedAt ? 'editor.bar.savedReopened' : 'editor.bar.savedAt', { time: time(savedAt) })}
    </span>
  ) : (
    <span class="ed-state muted">{t('editor.bar.clean')}</span>
  );
  return (
    <div class={`page ed-page${panels.length ? ' has-panels' : ''}${wide && panels.length ? ' is-wide' : ''}`}>
      <nav class="crumbs" aria-label={t('editor.crumbs')}>
        <a href={href(`/packages/${pkg}`)}>{v.package.title}</a>
      </nav>
      <PageHeader
        title={title}
        subtitle={
          <span class="pkg-sub">
            <span>{kindText(v.kind)}</span>
            {v.collection && <span>{v.collection}</span>}
            {v.path && <code>{v.path}</code>}
            <Badge kind={v.op === 'delete' ? 'danger' : v.op === 'create' ? 'success' : 'accent'}>{opText(v.op)}</Badge>
          </span>
        }
      />
      {!reviewing && (
        <div class="ed-bar" ref={bar} role="region" aria-label={t('editor.bar.label')}>
          <div class="ed-bar-doc">
            <strong class="ed-bar-title">{title}</strong>
            {state}
          </div>
          <div class="ed-bar-actions">
            {wide ? (
              <Button small icon="edit" onClick={showForm}>
                {t('editor.bar.showForm')}
              </Button>
            ) : (
              panels.length > 0 && (
                <Button small class="ed-bar-preview" icon="eye" onClick={() => document.querySelector('.ed-panels')?.scrollIntoView({ block: 'start' })}>
                  {t('editor.bar.preview')}
                </Button>
              )
            )}
            <Button class="ed-bar-history" icon="refresh" disabled={!ed.canUndo.value || !!lock} onClick={() => ed.undo()} aria-keyshortcuts="Control+Z">
              {t('editor.undo')}
            </Button>
            <Button class="ed-bar-history" disabled={!ed.canRedo.value || !!lock} onClick={() => ed.redo()} aria-keyshortcuts="Control+Y">
              {t('editor.redo')}
            </Button>
            <Button
              kind="primary"
              icon="check"
              busy={busy}
              disabledReason={saveReason}
              aria-describedby={saveSays && !saveReason ? 'ed-save-effect' : undefined}
              {...locked}
              onClick={() => void save()}
              aria-keyshortcuts="Control+S"
            >
              {t('common.save')}
            </Button>
          </div>
        </div>
      )}
      <PresenceBar others={others} />
      <TranslationJobBanner job={v.editor.translation} />
      {v.op === 'delete' ? (
        <Alert kind="error" id={lockNoteId} title={t('editor.deletion.title')}>
          {t('editor.deletion.text')}
        </Alert>
      ) : (
        lock &&
        !reviewing && (
          <Alert kind="info" id={lockNoteId}>
            {t('editor.readonlyAll', { reason: lock })}
          </Alert>
        )
      )}
      {saveSays && (
        <Alert kind="warning" id="ed-save-effect">
          <p>{saveSays}</p>
          {decides && (
            <Button small onClick={() => setEditing(false)}>
              {t('editor.review.back')}
            </Button>
          )}
        </Alert>
      )}
      {reopened && (
        <Alert kind="info" title={t('editor.reopened.title')}>
          <p>{t('editor.reopened.text')}</p>
          <a href={href(`/packages/${pkg}`)}>{t('editor.reopened.link')}</a>
        </Alert>
      )}
      {!reviewing && pv && <RejectionNote pv={pv} />}
      {v.editor.error && (
        <Alert kind="warning" title={t('editor.cmsUnavailable')}>
          {errorText(new ApiError(502, v.editor.error.code, v.editor.error.params, v.editor.error.error))}
        </Alert>
      )}
      {v.live_notice && (
        <Alert kind="warning">
          {t('package.items.liveNotice', { by: v.live_notice.by, title: v.live_notice.title, when: new Date(v.live_notice.at * 1000).toLocaleString() })}
        </Alert>
      )}
      {v.other_packages.length > 0 && (
        <Alert kind="info">
          {t('editor.otherPackages')}{' '}
          {v.other_packages.map((o, i) => (
            <Fragment key={o.id}>
              {i > 0 && ', '}
              <a href={href(`/packages/${o.id}`)}>{o.title}</a>
            </Fragment>
          ))}
        </Alert>
      )}
      <div class="ed-layout">
        <div class="ed-main">
          {reviewing ? (
            <ReviewCard ed={ed} pv={pv!} reloadPackage={reloadPackage} onEdit={lock ? null : () => setEditing(true)} />
          ) : (
            <section class="card" aria-labelledby="ed-form-title">
              <div class="card-head">
                <h2 id="ed-form-title" tabIndex={-1}>
                  {t('editor.content')}
                </h2>
                <div class="card-actions">
                  <Button id="ed-compare" small onClick={() => setShowDiff(!showDiff)} aria-expanded={showDiff}>
                    {t('editor.compare')}
                  </Button>
                  {v.op === 'update' && (
                    <Button small {...locked} onClick={() => setAsk('reset')}>
                      {t('package.items.reset')}
                    </Button>
                  )}
                  <Button
                    small
                    kind="danger"
                    icon="x"
                    disabledReason={lock && v.op !== 'delete' ? null : pv ? editReason(pv) : null}
                    {...(v.op !== 'delete' ? locked : null)}
                    onClick={() => setAsk('remove')}
                  >
                    {t('package.items.remove')}
                  </Button>
                </div>
              </div>
              {v.kind === 'page' && v.op === 'create' && <LayoutChoice ed={ed} lock={lock} />}
              <Form ed={shown} ctx={ctx} />
              {/* A deletion under review: what goes, and the stage's decision below it. */}
              {v.op === 'delete' && pv && decides && <ReviewFoot view={pv} reload={reloadPackage} />}
            </section>
          )}
          {showDiff && (
            <DiffView
              view={v}
              saved={ed.savedDraft.value}
              onClose={() => {
                setShowDiff(false);
                requestAnimationFrame(() => document.getElementById('ed-compare')?.focus());
              }}
            />
          )}
          {!reviewing && (v.kind === 'page' || v.kind === 'item') && v.cms_id > 0 && <Translations ed={ed} />}
        </div>
        {panels.length > 0 && (
          <div class="ed-panels" ref={panelsRef}>
            {panels.map((p) => (
              <section class="card ed-panel" key={p.id} data-panel={p.id} aria-label={p.title()}>
                {p.render(ed, wideView)}
              </section>
            ))}
          </div>
        )}
      </div>
      {merge && (
        <ConflictView
          state={merge}
          busy={busy}
          onCancel={() => setMerge(null)}
          onSave={async (merged) => {
            ed.rebase(merge.theirs);
            ed.replace(merged);
            setMerge(null);
            await save();
          }}
        />
      )}
      {ask && (
        <Confirm
          title={ask === 'reset' ? t('package.items.resetTitle') : t('package.items.removeTitle')}
          text={ask === 'reset' ? t('package.items.resetText', { label: title }) : t('package.items.removeText', { label: title, op: opText(v.op) })}
          confirm={ask === 'reset' ? t('package.items.reset') : t('package.items.remove')}
          danger={ask === 'remove'}
          onConfirm={async () => {
            if (ask === 'reset') {
              ed.saved(await editorApi.reset(pkg, v.id));
              void reloadPackage();
            } else {
              await packageApi.removeItem(pkg, v.id);
              ed.saved({ ...v, draft: ed.draft.value });
              navigate(`/packages/${pkg}`);
            }
          }}
          onClose={() => setAsk(null)}
        />
      )}
    </div>
  );
}

export function Editor({ id, item }: { id: number; item: number }) {
  const [ed, setEd] = useState<EditorStore | null>(null);
  const [pv, setPv] = useState<PackageView | null>(null);
  const [perms, setPerms] = useState<MyPermissions | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The package view decides between the form and the review of the object: the screen waits
  // for it (or its failure) before it shows either.
  const [pvRead, setPvRead] = useState(false);
  const reloadPackage = useMemo(
    () => () =>
      packageApi
        .get(id)
        .then(setPv, () => undefined)
        .finally(() => setPvRead(true)),
    [id],
  );
  useLiveReload(reloadPackage, { packageId: id, every30s: true });
  useEffect(() => {
    let live = true;
    setEd(null);
    setError(null);
    setPvRead(false);
    editorApi.item(id, item).then(
      (v) => live && setEd(createEditor(v)),
      (e) => live && setError(errorText(e)),
    );
    void reloadPackage();
    editorApi.myPermissions().then(
      (p) => live && setPerms(p),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [id, item]);
  if (!ed || !pvRead) return <div class="page">{error ? <Alert kind="error">{error}</Alert> : <Loading />}</div>;
  return <EditorScreen ed={ed} pv={pv} perms={perms} reloadPackage={reloadPackage} />;
}
