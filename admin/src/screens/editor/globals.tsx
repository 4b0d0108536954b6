// A reference to a global block inside a block list: the global block's blocks as this package
// would publish them, with this reference's overrides of their parameters; where the global block
// is used, and where it can be edited (here: open its item or add it; else the workspaces).
import { useState } from 'preact/hooks';
import { errorText } from '../../api';
import { t } from '../../i18n';
import { href, navigate } from '../../router';
import { firstLine } from '../../ui/changes';
import { Alert, Button, Loading, useLoad } from '../../ui/ui';
import { packageApi } from '../package/api';
import { editorApi, type Json, type JsonObject } from './api';
import { FieldInput, type InputCtx } from './fields';
import { blockTypeName } from './names';
import type { Path } from './store';

const isObj = (v: Json | undefined): v is JsonObject => !!v && typeof v === 'object' && !Array.isArray(v);

// The blocks of a global block as a flat list with their depth (slots included).
function flat(list: Json[], depth = 0, out: { b: JsonObject; depth: number }[] = []) {
  for (const b of list) {
    if (!isObj(b)) continue;
    out.push({ b, depth });
    if (isObj(b.slots)) for (const sub of Object.values(b.slots)) if (Array.isArray(sub)) flat(sub, depth + 1, out);
  }
  return out;
}

export function GlobalRefBlock({ ctx, path, gid }: { ctx: InputCtx; path: Path; gid: number }) {
  const pkg = ctx.packageId;
  const blocks = useLoad(() => editorApi.globalBlocks(pkg, gid), [pkg, gid]);
  const info = useLoad(() => editorApi.globalInfo(pkg, gid), [pkg, gid]);
  const [addError, setAddError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const { ed } = ctx;
  const i = info.data;
  return (
    <div class="ed-global">
      {blocks.error && <Alert kind="error">{blocks.error}</Alert>}
      {blocks.loading && !blocks.data ? <Loading /> : null}
      {blocks.data && (
        <>
          <p class="hint">{t('editor.globals.overridesHint')}</p>
          {flat(blocks.data.blocks).map(({ b, depth }) => {
            const type = blockTypeName(b);
            const bt = ed.blockType(type);
            const bid = typeof b.id === 'string' ? b.id : '';
            if (!bt || !bid) return null;
            return (
              <fieldset class="ed-global-block" style={{ marginInlineStart: `${depth}rem` }} key={bid}>
                <legend>{bt.label || type}</legend>
                {bt.params.map((p) => {
                  const own = isObj(b.params) ? b.params[p.name] : undefined;
                  return (
                    <FieldInput
                      key={p.name}
                      ctx={ctx}
                      path={[...path, 'overrides', bid, p.name]}
                      meta={{
                        ...p,
                        label: t('editor.globals.override', {
                          label: p.label || p.name,
                          value: own == null ? '—' : typeof own === 'string' ? firstLine(own, 60) || '—' : JSON.stringify(own),
                        }),
                      }}
                      fieldKey={`block:${type}#${p.name}`}
                    />
                  );
                })}
              </fieldset>
            );
          })}
        </>
      )}
      {info.error && <Alert kind="error">{info.error}</Alert>}
      {i && (
        <div class="ed-global-info">
          <p>{i.usage_count === null ? t('editor.globals.usageUnknown') : t('editor.globals.usage', { count: i.usage_count, pages: i.page_count })}</p>
          {i.pages.length > 0 && (
            <ul class="compact">
              {i.pages.map((p) => (
                <li key={p.id}>
                  {p.title} <code>{p.path}</code>
                </li>
              ))}
            </ul>
          )}
          {i.item_id ? (
            <a href={href(`/packages/${pkg}/items/${i.item_id}`)}>{t('editor.globals.openHere')}</a>
          ) : i.here ? (
            <Button
              small
              busy={adding}
              disabledReason={ctx.lock}
              onClick={async () => {
                setAdding(true);
                setAddError(null);
                try {
                  const it = await packageApi.addItem(pkg, { kind: 'global', op: 'update', id: gid });
                  navigate(`/packages/${pkg}/items/${it.id}`);
                } catch (e) {
                  setAddError(errorText(e));
                } finally {
                  setAdding(false);
                }
              }}
            >
              {t('editor.globals.addHere')}
            </Button>
          ) : i.workspaces.length ? (
            <p>{t('editor.globals.elsewhere', { names: i.workspaces.map((w) => w.name).join(', ') })}</p>
          ) : (
            <p class="muted">{t('editor.globals.nowhere')}</p>
          )}
          {addError && <Alert kind="error">{addError}</Alert>}
        </div>
      )}
    </div>
  );
}
