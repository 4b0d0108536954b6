// The preview panel of the package page: steps through the package's items and shows each as the
// website renders its saved draft, with the package's other drafts taken in. Deletions show the
// live state, as the render note says; the live state can be put beside the draft.
import { useId, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { Button, Empty, Section } from '../../ui/ui';
import type { PackageItem, PackageView } from '../package/api';
import { previewApi } from './api';
import { PreviewFrame } from './PreviewFrame';

const itemLabel = (it: PackageItem) => `${it.label || t('package.items.untitled')} · ${t('package.kinds.' + it.kind)} · ${t('package.ops.' + it.op)}`;

// Why an item cannot be shown live, or null when it can.
export function liveReason(it: { cms_id: number; op: string }): string | null {
  return !it.cms_id || it.op === 'create' ? t('errors.preview.noLive') : null;
}

export function PackagePreview({ view }: { view: PackageView }) {
  const items = view.items.filter((it) => it.readable);
  const [at, setAt] = useState(0);
  const pickId = useId();
  const id = view.package.id;
  const index = Math.min(at, Math.max(items.length - 1, 0));
  const it = items[index];
  return (
    <Section id="package-preview" title={t('preview.title')} description={t('preview.packageHint')}>
      {!it ? (
        <Empty>{t('preview.noItems')}</Empty>
      ) : (
        <>
          <div class="preview-stepper">
            <Button small disabledReason={index === 0 ? t('preview.firstItem') : null} onClick={() => setAt(index - 1)}>
              {t('preview.previous')}
            </Button>
            <div class="field">
              <label for={pickId}>{t('preview.item', { n: index + 1, count: items.length })}</label>
              <select id={pickId} value={String(index)} onChange={(e) => setAt(Number((e.currentTarget as HTMLSelectElement).value))}>
                {items.map((x, i) => (
                  <option key={x.id} value={String(i)}>
                    {itemLabel(x)}
                  </option>
                ))}
              </select>
            </div>
            <Button small disabledReason={index === items.length - 1 ? t('preview.lastItem') : null} onClick={() => setAt(index + 1)}>
              {t('preview.next')}
            </Button>
          </div>
          <PreviewFrame
            key={it.id}
            title={t('preview.frameTitle', { label: it.label || t('package.items.untitled') })}
            render={(target) => previewApi.item(id, it.id, target ? { target } : {})}
            live={liveReason(it) ? null : (target) => previewApi.item(id, it.id, { compare: 'live', ...(target ? { target } : {}) })}
            liveReason={liveReason(it)}
            pages={async () => (await previewApi.pages(id)).pages}
            structure={String(view.package.updated_at)}
          />
        </>
      )}
    </Section>
  );
}
