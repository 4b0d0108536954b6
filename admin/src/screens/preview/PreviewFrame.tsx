// A preview as the website renders it: the document in a sandboxed frame (scripts only, no
// referrer) at desktop, tablet or phone width (phone on a phone's screen, desktop elsewhere), the
// draft beside the live state when asked, the page to render at when the item has no page of its
// own, the notes of the render as sentences and a template failure (status 422) marked as the
// site's error page. A document drawn wider than its panel says how much of it is cut off and,
// beside the editor's form, offers the wide view. The toolbar keeps to one row beside the form:
// the widths, the comparison and the reload are icons named for assistive technology.
//
// A new render follows changes of structure (debounced) and comes before the document's 15
// minutes end, at the last scroll position the frame reported. In the editor the frame runs the
// visual editor: `frame` carries the configuration and the editor's operations (bridge.ts).
import { useEffect, useId, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api';
import { lang, t } from '../../i18n';
import { Alert, Badge, Button, Loading } from '../../ui/ui';
import type { LookupPage, PageRef, PreviewReply } from './api';
import { FrameBridge, type BlockTree, type BlockType, type FrameConfig, type FrameHost } from './bridge';
import { currentTheme, overlayLabels } from './labels';
import { scaleFor, setZoom, sideBySide, zoomChoice, zoomOf, zooms, type Zoom } from './zoom';

// The device widths in CSS pixels the document is rendered at; the frame keeps that width and is
// drawn at the chosen zoom (a CSS transform: the browser maps pointer positions through it).
export const widths = { desktop: 1280, tablet: 768, phone: 390 } as const;
export type Width = keyof typeof widths;
const widthIcons = { desktop: 'monitor', tablet: 'tablet', phone: 'phone' } as const;

// Screens this narrow are phones: their preview opens at the phone's width.
export const phoneScreen = '(max-width: 600px)';
// Windows this wide show the editor's form beside the preview (editor.css), so the wide view helps.
export const besideForm = '(min-width: 1101px)';

const matches = (query: string) => window.matchMedia?.(query).matches ?? false;

// Whether a media query matches, followed while it changes.
function useMedia(query: string): boolean {
  const [on, setOn] = useState(() => matches(query));
  useEffect(() => {
    const m = window.matchMedia?.(query);
    if (!m) return;
    const change = () => setOn(m.matches);
    change();
    m.addEventListener('change', change);
    return () => m.removeEventListener('change', change);
  }, [query]);
  return on;
}

// Documents live 15 minutes on the server; a fresh one is asked for a minute before.
export const refreshAfterMs = 14 * 60 * 1000;
// Changes of structure are taken in after this pause.
export const structureDelayMs = 700;
// The gap between draft and live side by side (preview.css).
const docsGap = 12;

export interface FrameSetup {
  config: FrameConfig;
  host: FrameHost;
  types: BlockType[];
  tree: BlockTree;
}

export interface PreviewFrameProps {
  title: string;
  // Renders the draft (at a chosen page when target is set); `live` renders the object as the CMS
  // has it now and is absent when it does not exist live yet (the reason says why).
  render: (target?: number) => Promise<PreviewReply>;
  live?: ((target?: number) => Promise<PreviewReply>) | null;
  liveReason?: string | null;
  // The pages of the workspace to choose from when the render names no candidates.
  pages?: () => Promise<LookupPage[]>;
  // Changes whenever the structure of the previewed content changes.
  structure?: string;
  // False where the render takes no page of the caller's choosing (the public page).
  targets?: boolean;
  frame?: FrameSetup | null;
  // Where the preview may take the window's width (the item editor).
  wide?: WideView;
}

// Whether the preview takes the window's width, the page's other content folded aside, and how
// to change that.
export interface WideView {
  on: boolean;
  set: (on: boolean) => void;
}

const offConfig = (): FrameConfig => ({ mode: 'off', blocks: {}, roots: {}, labels: overlayLabels(), theme: currentTheme(), selected: '' });

// The size of an element's content box, followed while it changes; null until measured.
function useRoom(ref: { current: HTMLElement | null }): { w: number; h: number } | null {
  const [room, setRoom] = useState<{ w: number; h: number } | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setRoom((r) => (r && r.w === el.clientWidth && r.h === el.clientHeight ? r : { w: el.clientWidth, h: el.clientHeight }));
    measure();
    if (typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return room;
}

const percent = (n: number) => new Intl.NumberFormat(lang.value, { style: 'percent' }).format(n);

function Notes({ reply, targets }: { reply: PreviewReply; targets: boolean }) {
  // Where no page can be chosen, the request to choose one becomes a plain statement.
  const text = !targets && reply.note === 'preview.choosePage' ? t('preview.noPage') : t('preview.notes.' + reply.note.replace(/^preview\./, ''));
  return (
    <>
      {reply.note && (
        <Alert kind={reply.note === 'preview.willDelete' ? 'warning' : 'info'}>
          <span data-note={reply.note}>{text}</span>
        </Alert>
      )}
      {reply.status === 422 && (
        <Alert kind="warning" title={t('preview.templateErrorTitle')}>
          {t('preview.templateError')}
        </Alert>
      )}
    </>
  );
}

// The page rendered at as the document shows it: by its draft's title and path where it shows a
// draft, else as the CMS has it.
export function targetCaption(p: PageRef): string {
  const path = p.draft_path || p.path;
  return (p.draft_title || p.title) + (path ? ` · ${path}` : '');
}

function Doc({
  reply,
  title,
  width,
  zoom,
  bridge,
  caption,
  onCut,
}: {
  reply: PreviewReply;
  title: string;
  width: Width;
  zoom: Zoom;
  bridge: FrameBridge;
  caption: string;
  // Told the share of the drawn document's width that its room cuts off (0: it fits).
  onCut?: (share: number) => void;
}) {
  const ref = useRef<HTMLIFrameElement>(null);
  // The address is fixed when a document arrives; the scroll position goes with it.
  const src = useMemo(() => (reply.url ? reply.url + (bridge.scrollY ? `#tpy=${bridge.scrollY}` : '') : ''), [reply]);
  useEffect(() => {
    bridge.frameEl = () => ref.current;
    bridge.reset();
    const on = (e: MessageEvent) => void bridge.handle(e);
    window.addEventListener('message', on);
    return () => window.removeEventListener('message', on);
  }, [bridge, src]);
  const px = widths[width];
  // The room the panel gives the document; the frame keeps the device's width and is drawn at
  // the zoom's scale, centred, or scrolled sideways where it is wider than the room.
  const box = useRef<HTMLDivElement>(null);
  const room = useRoom(box);
  const scale = scaleFor(zoom, px, room?.w ?? 0);
  const pct = percent(Math.floor(scale * 100) / 100);
  const scrolls = !!room && Math.round(px * scale) > room.w;
  const cut = src && scrolls && room ? Math.max(0, Math.min(1, 1 - room.w / (px * scale))) : 0;
  useEffect(() => onCut?.(cut), [cut]);
  const frameStyle = {
    width: px + 'px',
    height: room ? Math.round(room.h / scale) + 'px' : undefined,
    transform: scale !== 1 ? `scale(${scale})` : undefined,
  };
  return (
    <figure class={`preview-doc${reply.status === 422 ? ' preview-doc-failed' : ''}`}>
      <figcaption>
        <span>{caption}</span>
        {reply.target && <span class="muted preview-target">{targetCaption(reply.target)}</span>}
        {reply.status === 422 && <Badge kind="danger">{t('preview.errorPage')}</Badge>}
        <span class="muted preview-scale" data-scale={scale.toFixed(3)}>
          {t('editor.frame.scale', { width: new Intl.NumberFormat(lang.value).format(px), scale: pct })}
        </span>
      </figcaption>
      {/* Drawn wider than its room, the document scrolls sideways, by keyboard too. */}
      <div class="preview-viewport" ref={box} {...(scrolls ? { tabIndex: 0, role: 'region', 'aria-label': title } : {})}>
        {src ? (
          <div class="preview-sizer" style={{ width: Math.round(px * scale) + 'px' }}>
            <iframe
              key={src}
              ref={ref}
              src={src}
              title={title}
              sandbox="allow-scripts"
              referrerpolicy="no-referrer"
              style={frameStyle}
              data-status={reply.status}
            />
          </div>
        ) : (
          <p class="empty">{t('preview.nothing')}</p>
        )}
      </div>
    </figure>
  );
}

export function PreviewFrame({ title, render, live, liveReason, pages, structure = '', targets = true, frame, wide }: PreviewFrameProps) {
  const [reply, setReply] = useState<PreviewReply | null>(null);
  const [liveReply, setLiveReply] = useState<PreviewReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [target, setTarget] = useState<number | undefined>(undefined);
  const [width, setWidth] = useState<Width>(() => (matches(phoneScreen) ? 'phone' : 'desktop'));
  const [compare, setCompare] = useState(false);
  const [choices, setChoices] = useState<LookupPage[] | null>(null);
  const [tick, setTick] = useState(0);
  const pickId = useId();
  const zoomId = useId();
  const zoom = zoomChoice();
  const [cut, setCut] = useState(0);
  const wideOffered = useMedia(besideForm) && !!wide;
  // Draft and live go side by side while both keep the zoom's least size, else one below the other.
  const panel = useRef<HTMLDivElement>(null);
  const panelRoom = useRoom(panel);
  const seq = useRef(0);
  const lastStructure = useRef<string | null>(null);
  // The latest render functions: a new closure alone asks for no new render.
  const fns = useRef({ render, live });
  fns.current = { render, live };

  const bridge = useMemo(() => new FrameBridge(() => null, frame?.config ?? offConfig(), frame?.host ?? null, frame?.types ?? [], frame?.tree), [frame?.host]);
  const liveBridge = useMemo(() => new FrameBridge(() => null, offConfig(), null), []);
  // The configuration follows the form; a text the form changed is shown in the page at once.
  const shownTexts = useRef<Map<string, string> | null>(null);
  useEffect(() => {
    const config = frame ? frame.config : offConfig();
    bridge.update(config, frame?.types, frame?.tree);
    const texts = new Map<string, string>();
    for (const [id, b] of Object.entries(config.blocks))
      for (const [name, p] of Object.entries(b.params)) if (p.value !== undefined) texts.set(`${id}\u0000${name}`, p.value);
    const before = shownTexts.current;
    if (before)
      for (const [key, value] of texts)
        if (before.has(key) && before.get(key) !== value) {
          const [id, name] = key.split('\u0000') as [string, string];
          bridge.set(id, name, value);
        }
    shownTexts.current = texts;
  }, [frame, lang.value]);

  // Render now, after a change of structure with a pause, and again before the document expires.
  useEffect(() => {
    const run = async () => {
      const mine = ++seq.current;
      setBusy(true);
      try {
        const { render: draft, live: current } = fns.current;
        const [r, l] = await Promise.all([draft(target), compare && current ? current(target) : Promise.resolve(null)]);
        if (mine !== seq.current) return;
        setReply(r);
        setLiveReply(l);
        setError(null);
      } catch (e) {
        if (mine === seq.current) setError(errorText(e));
      } finally {
        if (mine === seq.current) setBusy(false);
      }
    };
    // Only a change of structure waits for a pause; the first render, a chosen page, the live
    // comparison and a reload go at once.
    const delay = lastStructure.current !== null && lastStructure.current !== structure ? structureDelayMs : 0;
    lastStructure.current = structure;
    const timer = setTimeout(() => void run(), delay);
    return () => clearTimeout(timer);
  }, [structure, target, compare, tick]);
  useEffect(() => {
    if (!reply) return;
    const timer = setTimeout(() => setTick((n) => n + 1), refreshAfterMs);
    return () => clearTimeout(timer);
  }, [reply]);

  const needChoice = targets && !!reply && (reply.note === 'preview.choosePage' || reply.candidates.length > 1 || target !== undefined);
  useEffect(() => {
    if (!needChoice || !reply || reply.candidates.length || !pages || choices) return;
    pages().then(
      (list) => setChoices(list.filter((p) => p.in_mounts)),
      (e) => setError(errorText(e)),
    );
  }, [needChoice, reply]);
  const options = reply?.candidates.length ? reply.candidates : (choices ?? []);

  return (
    <div class="preview-panel" ref={panel} aria-busy={busy ? 'true' : undefined}>
      <div class="preview-toolbar">
        {needChoice && (
          <div class="field preview-pick">
            <label for={pickId}>{t('preview.page')}</label>
            <select id={pickId} value={target ?? ''} onChange={(e) => setTarget(Number((e.currentTarget as HTMLSelectElement).value) || undefined)}>
              <option value="">{t('preview.pagePlaceholder')}</option>
              {options.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.title + (p.path ? ` (${p.path})` : '')}
                </option>
              ))}
            </select>
          </div>
        )}
        <div class="preview-widths" role="group" aria-label={t('preview.width')}>
          {(Object.keys(widths) as Width[]).map((w) => (
            <Button
              key={w}
              small
              icon={widthIcons[w]}
              kind={w === width ? 'primary' : 'secondary'}
              aria-pressed={w === width}
              aria-label={t('preview.widths.' + w)}
              title={t('preview.widths.' + w)}
              onClick={() => setWidth(w)}
            />
          ))}
        </div>
        <div class="field preview-zoom">
          <label for={zoomId} class="sr-only">
            {t('preview.zoom')}
          </label>
          <select id={zoomId} title={t('preview.zoom')} value={String(zoom)} onChange={(e) => setZoom(zoomOf((e.currentTarget as HTMLSelectElement).value))}>
            {zooms.map((z) => (
              <option key={z} value={String(z)}>
                {z === 'fit' ? t('preview.zoomFit') : percent(z)}
              </option>
            ))}
          </select>
        </div>
        {wide && (wide.on || wideOffered) && (
          <Button
            small
            icon={wide.on ? 'edit' : 'monitor'}
            aria-label={wide.on ? t('preview.wideOff') : t('preview.wideOn')}
            title={wide.on ? t('preview.wideOff') : t('preview.wideOn')}
            onClick={() => wide.set(!wide.on)}
          />
        )}
        {live !== undefined && (
          <Button
            small
            icon="eye"
            aria-pressed={compare}
            aria-label={t('preview.compare')}
            title={t('preview.compare')}
            disabledReason={live ? null : (liveReason ?? t('preview.noLive'))}
            onClick={() => setCompare(!compare)}
          />
        )}
        <Button small icon="refresh" busy={busy} aria-label={t('preview.reload')} title={t('preview.reload')} onClick={() => setTick((n) => n + 1)} />
      </div>
      {error && <Alert kind="error">{error}</Alert>}
      {!reply && !error && <Loading />}
      {reply && <Notes reply={reply} targets={targets} />}
      {reply && cut > 0 && (
        <div class="preview-cut" data-cut={cut.toFixed(2)}>
          <span>{t(wideOffered && !wide?.on ? 'preview.cutWide' : 'preview.cut', { share: percent(Math.round(cut * 100) / 100) })}</span>
          {wideOffered && !wide?.on && (
            <Button small kind="primary" icon="monitor" onClick={() => wide?.set(true)}>
              {t('preview.openWide')}
            </Button>
          )}
        </div>
      )}
      {reply && (
        <div class={`preview-docs${compare && liveReply && panelRoom && sideBySide(zoom, widths[width], panelRoom.w, docsGap) ? ' preview-docs-two' : ''}`}>
          <Doc
            reply={reply}
            title={title}
            width={width}
            zoom={zoom}
            bridge={bridge}
            caption={compare && liveReply ? t('preview.draft') : t('preview.title')}
            onCut={setCut}
          />
          {compare && liveReply && (
            <Doc reply={liveReply} title={t('preview.liveFrame', { title })} width={width} zoom={zoom} bridge={liveBridge} caption={t('preview.live')} />
          )}
        </div>
      )}
    </div>
  );
}
