// The items of a package: what each object is, what happens to it, who changed it and its changes
// in the editor's words (open for those who may approve, with approve and reject at the foot);
// removal and reset with confirmation for those who may change the object now. Every readable
// object's title opens it: the editor for those who may change it, its review for the others.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { dateTime, t } from '../../i18n';
import { href } from '../../router';
import { Icon } from '../../ui/icons';
import { Alert, Badge, Button, Confirm, Empty } from '../../ui/ui';
import { fieldName } from '../editor/names';
import { isAdmin } from '../work/common';
import { packageApi, type PackageItem, type PackageView } from './api';
import { ItemChanges } from './ItemChanges';
import { editReason, itemReason, personName } from './common';

export const kindText = (kind: string) => t('package.kinds.' + kind);
export const opText = (op: string) => t('package.ops.' + op);

function changesText(it: PackageItem): string {
  if (it.op === 'delete') return t('package.items.deleted');
  const list = it.changes ?? [];
  if (!list.length) return it.op === 'create' ? t('package.items.newEmpty') : t('package.items.unchanged');
  const names = list.slice(0, 4).map((c) => c.label || fieldName(c.field));
  const more = list.length - names.length;
  return more > 0 ? t('package.items.changesMore', { fields: names.join(', '), count: more }) : t('package.items.changes', { fields: names.join(', ') });
}

function ItemRow({
  view,
  it,
  focused,
  open,
  onAsk,
}: {
  view: PackageView;
  it: PackageItem;
  focused: boolean;
  open: boolean;
  onAsk: (it: PackageItem, reset: boolean) => void;
}) {
  const reason = itemReason(view, it);
  const label = it.readable ? it.label || t('package.items.untitled') : t('package.items.unreadable');
  const [shown, setShown] = useState(open || focused);
  const hasChanges = it.readable && it.op !== 'delete' && (it.changes?.length ?? 0) > 0;
  return (
    <li id={`item-${it.id}`} class={`pkg-item${focused ? ' is-focused' : ''}`} tabIndex={focused ? -1 : undefined} data-item={it.id}>
      <div class="item-main">
        <strong>{it.readable ? <a href={href(`/packages/${view.package.id}/items/${it.id}`)}>{label}</a> : label}</strong>
        <div class="line-meta">
          <span>{kindText(it.kind)}</span>
          {it.collection && <span>{it.collection}</span>}
          {it.path && <code>{it.path}</code>}
          {it.layout && <span>{t('package.items.layout', { name: it.layout.label || it.layout.name })}</span>}
          {it.authors.length > 0 && <span>{t('package.items.authors', { names: it.authors.map((a) => personName(view, a)).join(', ') })}</span>}
          <span title={dateTime(it.updated_at)}>{t('package.items.updated', { by: it.updated_by, when: dateTime(it.updated_at) })}</span>
        </div>
        {!it.readable && <div class="item-changes">{t('package.items.unreadableHint')}</div>}
        {it.readable && !hasChanges && <div class="item-changes">{changesText(it)}</div>}
        {hasChanges && (
          <details class="item-diff" open={shown} onToggle={(e) => setShown((e.currentTarget as HTMLDetailsElement).open)}>
            <summary>{changesText(it)}</summary>
            {shown && <ItemChanges view={view} it={it} />}
          </details>
        )}
        {it.live_notice && (
          <div class="task-note task-note-error">
            <Icon name="alert" size={14} />
            {t('package.items.liveNotice', { by: it.live_notice.by, title: it.live_notice.title, when: dateTime(it.live_notice.at) })}
          </div>
        )}
        {it.live_url && (
          <a href={it.live_url} target="_blank" rel="noopener noreferrer">
            {t('package.items.live')}
          </a>
        )}
      </div>
      <div class="item-side">
        <Badge kind={it.op === 'delete' ? 'danger' : it.op === 'create' ? 'success' : 'accent'}>{opText(it.op)}</Badge>
        {!it.readable && <Badge kind="warning">{t('package.items.hidden')}</Badge>}
        {!reason && (
          <div class="item-actions">
            {it.op === 'update' && (
              <Button small onClick={() => onAsk(it, true)} aria-label={t('package.items.resetLabel', { label })}>
                {t('package.items.reset')}
              </Button>
            )}
            <Button small kind="danger" icon="x" onClick={() => onAsk(it, false)} aria-label={t('package.items.removeLabel', { label })}>
              {t('package.items.remove')}
            </Button>
          </div>
        )}
      </div>
    </li>
  );
}

export function Items({
  view,
  reload,
  focusItem,
  onPick,
  foot,
}: {
  view: PackageView;
  reload: () => Promise<unknown>;
  focusItem?: number;
  onPick: () => void;
  // What stands at the foot of the objects and their changes (the review's approve and reject).
  foot?: ComponentChildren;
}) {
  const [ask, setAsk] = useState<{ it: PackageItem; reset: boolean } | null>(null);
  const id = view.package.id;
  useEffect(() => {
    if (!focusItem) return;
    const el = document.getElementById(`item-${focusItem}`);
    el?.scrollIntoView({ block: 'center' });
    el?.focus();
  }, [focusItem, view.items.length]);
  const reason = editReason(view);
  const team = isAdmin() || view.workspace.my_role === 'owner' || view.workspace.my_role === 'member';
  // Adding stands in the next step while editing; later (an edit reopens the review) it is here.
  // Those who may approve read the changes first; the others open them when they want.
  const approver = view.can.approve || view.can.reject;
  return (
    <section class="card" id="package-items" aria-labelledby="package-items-title">
      <div class="card-head">
        <div>
          <h2 id="package-items-title">{t('package.items.title', { count: view.items.length })}</h2>
          <p class="card-desc">{team && reason ? reason : approver ? t('package.items.reviewHint') : t('package.items.hint')}</p>
        </div>
        {team && !reason && view.package.state !== 'editing' && (
          <div class="card-actions">
            <Button icon="plus" onClick={onPick}>
              {t('package.items.add')}
            </Button>
          </div>
        )}
      </div>
      {view.items.length ? (
        <ul class="pkg-items">
          {view.items.map((it) => (
            <ItemRow key={it.id} view={view} it={it} open={approver} focused={it.id === focusItem} onAsk={(i, reset) => setAsk({ it: i, reset })} />
          ))}
        </ul>
      ) : (
        <Empty>{t('package.items.none')}</Empty>
      )}
      {view.items.some((it) => !it.readable) && <Alert kind="info">{t('package.items.someHidden')}</Alert>}
      {foot && <div class="items-foot">{foot}</div>}
      {ask && (
        <Confirm
          title={ask.reset ? t('package.items.resetTitle') : t('package.items.removeTitle')}
          text={
            ask.reset
              ? t('package.items.resetText', { label: ask.it.label || t('package.items.untitled') })
              : t('package.items.removeText', { label: ask.it.label || t('package.items.untitled'), op: opText(ask.it.op) })
          }
          confirm={ask.reset ? t('package.items.reset') : t('package.items.remove')}
          danger={!ask.reset}
          onConfirm={async () => {
            await (ask.reset ? packageApi.resetItem(id, ask.it.id) : packageApi.removeItem(id, ask.it.id));
            await reload();
          }}
          onClose={() => setAsk(null)}
        />
      )}
    </section>
  );
}
