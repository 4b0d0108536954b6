// The conflicts of one object: for each field base, live and draft side by side (rich text
// formatted, texts with the words each side changed marked, block lists block by block), what
// each choice drops of the other side, and the choice between keeping the draft's value and taking
// the CMS's, named by the columns' words. Where both sides changed different paragraphs of a rich
// text, the dialog says so: keeping both is done in the editor afterwards. Fields that the CMS no longer has can only be dropped; a
// deletion of an object that the CMS changed needs "delete anyway". Resolving is a change of the
// content: the dialog says beforehand whether it makes the person an author, which stages that
// takes her out of (authors may not approve) and which stage nobody could approve then.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { status } from '../../state';
import { Alert, Button, Dialog } from '../../ui/ui';
import type { PackageView } from '../package/api';
import { reviewApi, type CheckItem, type Conflict, type StageEval } from './api';
import { Marked } from '../../ui/changes';
import { apart, changedApart, DropNote, isRichType, RichMarked, RichValue } from '../../ui/richchanges';
import { wordDiff } from '../../ui/worddiff';
import { joinList, problemText } from './texts';

type Choice = 'draft' | 'live';

const show = (v: unknown) => (v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v));

// One side of a conflict: rich text formatted, with the words it has and the base lacks marked
// (the base itself unmarked); a plain text with those words marked; anything else as text.
function Value({ v, base, label, rich }: { v: unknown; base: unknown; label: string; rich: boolean }) {
  let shown;
  if (typeof v === 'string' && rich) shown = typeof base === 'string' ? <RichMarked from={base} to={v} /> : <RichValue html={v} />;
  else if (typeof v === 'string' && typeof base === 'string') shown = <Marked parts={wordDiff(base, v).new} />;
  else shown = show(v);
  return (
    <div class="conflict-side">
      <div class="muted">{label}</div>
      {v === undefined ? <em class="muted">{t('conflicts.absent')}</em> : <div class={rich ? 'conflict-value chg-rich' : 'conflict-value'}>{shown}</div>}
    </div>
  );
}

// What each choice drops of the other side (for fields shown side by side) and whether the sides
// changed different paragraphs.
function useDrops(c: Conflict, rich: boolean) {
  return useMemo(() => {
    if (c.hidden || c.blocks?.length || (c.live === undefined && c.draft === undefined)) return null;
    const gap = apart(show(c.draft), show(c.live), rich);
    const split = rich && typeof c.base === 'string' && typeof c.live === 'string' && typeof c.draft === 'string' && changedApart(c.base, c.live, c.draft);
    return { ...gap, split };
  }, [c, rich]);
}

const blockChange = (c: string) => (c ? t('conflicts.block.' + c) : t('conflicts.block.same'));

function ConflictRow({ c, item, choice, setChoice }: { c: Conflict; item: CheckItem; choice?: Choice; setChoice: (c: Choice) => void }) {
  const name = c.hidden ? t('publishing.problems.publish.conflictHidden') : c.label || c.field || c.path;
  const rich = isRichType(c.type);
  const drops = useDrops(c, rich);
  const liveReason = !c.editable
    ? problemText({ severity: 'blocker', code: c.reason || (c.hidden ? 'publish.conflictHidden' : 'publish.conflictReadOnly') })
    : null;
  if (c.path === '*')
    return (
      <fieldset class="conflict">
        <legend>{t('conflicts.deleteChanged', { label: item.label })}</legend>
        <label class="check">
          <input
            type="checkbox"
            name="delete-anyway"
            checked={choice === 'draft'}
            onChange={(e) => setChoice((e.currentTarget as HTMLInputElement).checked ? 'draft' : 'live')}
          />
          {t('conflicts.deleteAnyway')}
        </label>
      </fieldset>
    );
  return (
    <fieldset class="conflict" data-path={c.path}>
      <legend>{name}</legend>
      {c.removed && <p class="muted">{t('conflicts.removed')}</p>}
      {c.hidden ? (
        <p class="muted">{t('conflicts.hiddenText')}</p>
      ) : c.blocks?.length ? (
        <table class="table conflict-blocks">
          <caption class="sr-only">{t('conflicts.blocksCaption', { name })}</caption>
          <thead>
            <tr>
              <th scope="col">{t('conflicts.blockCol')}</th>
              <th scope="col">{t('conflicts.liveCol')}</th>
              <th scope="col">{t('conflicts.draftCol')}</th>
            </tr>
          </thead>
          <tbody>
            {c.blocks.map((b) => (
              <tr key={b.id}>
                <td>{b.type ? `${b.type} (${b.id})` : b.id}</td>
                <td>{blockChange(b.live)}</td>
                <td>{blockChange(b.draft)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <>
          <div class="conflict-sides">
            <Value v={c.base} base={undefined} label={t('conflicts.base')} rich={rich} />
            <Value v={c.live} base={c.base} label={t('conflicts.live')} rich={rich} />
            <Value v={c.draft} base={c.base} label={t('conflicts.draft')} rich={rich} />
          </div>
          {drops?.split && <p class="conflict-apart">{t('conflicts.apart')}</p>}
        </>
      )}
      {!c.hidden && (
        <div class="conflict-choice" role="radiogroup" aria-label={t('conflicts.choiceFor', { name })}>
          {!c.removed && (
            <div class="conflict-option">
              <label class="check">
                <input
                  type="radio"
                  name={'c-' + c.path}
                  checked={choice === 'draft'}
                  aria-describedby={drops ? 'drop-draft-' + c.path : undefined}
                  onChange={() => setChoice('draft')}
                />
                {t('conflicts.keepMine')}
              </label>
              {drops && <DropNote runs={drops.onlyB} hidden={drops.hidden} side={t('conflicts.live')} id={'drop-draft-' + c.path} />}
            </div>
          )}
          <div class="conflict-option">
            <label class="check">
              <input
                type="radio"
                name={'c-' + c.path}
                checked={choice === 'live'}
                disabled={!c.editable}
                aria-describedby={liveReason ? 'why-' + c.path : drops ? 'drop-live-' + c.path : undefined}
                onChange={() => setChoice('live')}
              />
              {c.removed ? t('conflicts.dropField') : t('conflicts.takeLive')}
            </label>
            {liveReason ? (
              <span class="reason" id={'why-' + c.path}>
                {liveReason}
              </span>
            ) : (
              drops && <DropNote runs={drops.onlyA} hidden={drops.hidden} side={t('conflicts.draft')} id={'drop-live-' + c.path} />
            )}
          </div>
        </div>
      )}
    </fieldset>
  );
}

// What resolving does to the person's share in the review: nothing when she is an author already;
// otherwise she becomes one and leaves every stage she may approve as a reviewer (a deputy's
// place ends with the review anyway), and a stage whose other eligible reviewers are too few for
// its rule could then not be completed.
export function resolverLeaves(view: PackageView, me: number | undefined): { author: boolean; stages: StageEval[]; stuck: StageEval[] } {
  if (me === undefined || view.authors.some((a) => a.id === me)) return { author: false, stages: [], stuck: [] };
  const stages = view.chain.stages as unknown as StageEval[];
  const reviewer = (s: StageEval, id: number) => s.eligible.some((u) => u.id === id) && !s.deputies.some((u) => u.id === id);
  const left = stages.filter((s) => reviewer(s, me));
  const stuck = left.filter((s) => s.eligible.filter((u) => u.id !== me && reviewer(s, u.id)).length < (s.rule === 'n' ? (s.n ?? 1) : 1));
  return { author: true, stages: left, stuck };
}

function AuthorNote({ view }: { view: PackageView }) {
  const { author, stages, stuck } = resolverLeaves(view, status.value?.user?.id);
  if (!author) return null;
  const names = (list: StageEval[]) =>
    joinList(
      list.map((s) => t('conflicts.stageName', { name: s.name })),
      'conjunction',
    );
  if (!stages.length) return <p class="muted conflict-author">{t('conflicts.author')}</p>;
  return (
    <Alert kind="warning">
      <span class="conflict-author">{t('conflicts.authorStages', { stages: names(stages), count: stages.length })}</span>
      {stuck.length > 0 && <span class="conflict-stuck"> {t('conflicts.nobodyLeft', { stages: names(stuck), count: stuck.length })}</span>}
    </Alert>
  );
}

export function ConflictDialog({ view, item, onDone, onClose }: { view: PackageView; item: CheckItem; onDone: () => Promise<unknown>; onClose: () => void }) {
  const pkg = view.package.id;
  const [choices, setChoices] = useState<Record<string, Choice>>({});
  const [rev, setRev] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The revision of the item as the user sees it now: a save in between is refused, not overwritten.
  useEffect(() => {
    reviewApi.itemRev(pkg, item.id).then(
      (v) => setRev(v.rev),
      (e) => setError(errorText(e)),
    );
  }, [pkg, item.id]);
  const open = item.conflicts.filter((c) => !c.hidden);
  const missing = open.filter((c) => !choices[c.path] || (c.path === '*' && choices[c.path] !== 'draft'));
  const hidden = item.conflicts.some((c) => c.hidden);
  const reason = hidden
    ? t('conflicts.hiddenBlocks')
    : missing.length
      ? t('conflicts.chooseAll', { count: missing.length })
      : rev === null
        ? t('conflicts.loading')
        : null;
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await reviewApi.resolve(pkg, item.id, choices, rev ?? 0);
      await onDone();
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Dialog title={t('conflicts.title', { label: item.label || t('package.items.untitled') })} onClose={onClose} wide>
      <div class="form">
        <p>{t('conflicts.intro')}</p>
        {error && <Alert kind="error">{error}</Alert>}
        {item.conflicts.map((c) => (
          <ConflictRow key={c.path} c={c} item={item} choice={choices[c.path]} setChoice={(v) => setChoices({ ...choices, [c.path]: v })} />
        ))}
        <p class="muted">{t('conflicts.after')}</p>
        <AuthorNote view={view} />
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" busy={busy} disabledReason={reason} onClick={send}>
            {t('conflicts.resolve')}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
