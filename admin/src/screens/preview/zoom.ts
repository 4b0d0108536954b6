// The size a preview document is drawn at. "fit" scales the document to the panel's width, but
// never below half its size: a narrower panel scrolls sideways instead. A number draws it at that
// size. Each person's choice is kept in browser storage under "tp-preview-zoom-{user id}"
// (absent for "fit"), one choice for every preview; the public page keeps its visitors' under
// "tp-preview-zoom".
import { signal } from '@preact/signals';
import { status } from '../../state';

export const zooms = ['fit', 0.5, 0.75, 1] as const;
export type Zoom = (typeof zooms)[number];

// Below this a desktop page's text is too small to read.
export const minScale = 0.5;

const keyOf = () => {
  const id = status.value?.user?.id;
  return id ? `tp-preview-zoom-${id}` : 'tp-preview-zoom';
};

// The zoom a stored or chosen text names; "fit" for anything else.
export const zoomOf = (v: string | null): Zoom => zooms.find((z) => String(z) === v) ?? 'fit';

function stored(key: string): Zoom {
  try {
    return zoomOf(localStorage.getItem(key));
  } catch {
    return 'fit';
  }
}

// The choice made in this page, with the key it belongs to (another person may sign in).
const chosen = signal<{ key: string; zoom: Zoom } | null>(null);

export function zoomChoice(): Zoom {
  const key = keyOf();
  const c = chosen.value;
  return c && c.key === key ? c.zoom : stored(key);
}

export function setZoom(zoom: Zoom) {
  const key = keyOf();
  chosen.value = { key, zoom };
  try {
    if (zoom === 'fit') localStorage.removeItem(key);
    else localStorage.setItem(key, String(zoom));
  } catch {
    /* storage blocked: the choice lasts until the page is left */
  }
}

// The scale a document px CSS pixels wide is drawn at in a room w pixels wide (0: not measured).
export function scaleFor(zoom: Zoom, px: number, w: number): number {
  if (zoom !== 'fit') return zoom;
  return w > 0 ? Math.max(minScale, Math.min(1, w / px)) : 1;
}

// Whether two documents px wide go side by side in a room w wide with a gap between them: each
// must keep the least size the zoom allows, else they are stacked.
export function sideBySide(zoom: Zoom, px: number, w: number, gap: number): boolean {
  return (w - gap) / 2 >= px * (zoom === 'fit' ? minScale : zoom);
}
