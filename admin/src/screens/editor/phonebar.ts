// The document bar on a phone: over several lines it covers about a fifth of the screen, and with
// it a field's toolbar that scrolls in under it. While a field inside a block has the focus the bar
// shrinks to the draft's state and Save ("is-compact"), and a field whose top it still covers is
// scrolled to just below it. Focus moving into the bar itself keeps it compact, so that the button
// under a finger does not move between press and release.
import { useEffect, type MutableRef } from 'preact/hooks';

const narrow = '(max-width: 600px)';

function nestedField(el: EventTarget | null): Element | null {
  return el instanceof Element ? el.closest('.ed-block-body') && (el.closest('.ed-rich') ?? el.closest('.field') ?? el) : null;
}

export function useCompactBar(bar: MutableRef<HTMLDivElement | null>) {
  useEffect(() => {
    const media = window.matchMedia(narrow);
    const set = (on: boolean) => bar.current?.classList.toggle('is-compact', on);
    const onIn = (e: FocusEvent) => {
      const field = nestedField(e.target);
      if (!field || !media.matches) {
        if (!(e.target instanceof Element && e.target.closest('.ed-bar'))) set(false);
        return;
      }
      set(true);
      requestAnimationFrame(() => {
        const below = bar.current?.getBoundingClientRect().bottom ?? 0;
        if (field.getBoundingClientRect().top >= below + 4) return;
        (field as HTMLElement).style.scrollMarginTop = `${Math.ceil(below) + 8}px`;
        field.scrollIntoView({ block: 'start' });
      });
    };
    const onOut = (e: FocusEvent) => {
      if (!e.relatedTarget) set(false);
    };
    document.addEventListener('focusin', onIn);
    document.addEventListener('focusout', onOut);
    const onWidth = () => set(false);
    media.addEventListener('change', onWidth);
    return () => {
      document.removeEventListener('focusin', onIn);
      document.removeEventListener('focusout', onOut);
      media.removeEventListener('change', onWidth);
      set(false);
    };
  }, [bar]);
}
