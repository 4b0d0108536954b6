// A list that renders only the rows in view (plus a few around them): for lists that the server
// answers whole and that may hold tens of thousands of rows. Rows have one fixed height.
// Scrolling draws the list at most once per animation frame, and only when another row comes
// into view; rows already drawn are not drawn again unless their data or the row function
// changes (the owner drawing anew passes a new function).
import { Component, type ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

interface RowProps<T> {
  r: T;
  index: number;
  height: number;
  row: (r: T, index: number) => ComponentChildren;
}

class Row<T> extends Component<RowProps<T>> {
  shouldComponentUpdate(next: RowProps<T>) {
    const p = this.props;
    return next.r !== p.r || next.index !== p.index || next.height !== p.height || next.row !== p.row;
  }
  render({ r, index, height, row }: RowProps<T>) {
    return (
      <li class="vlist-row" style={{ top: `${index * height}px`, height: `${height}px` }}>
        {row(r, index)}
      </li>
    );
  }
}

export function VirtualList<T>({
  rows,
  rowHeight,
  label,
  row,
  maxHeight = 560,
  rowKey,
}: {
  rows: T[];
  rowHeight: number;
  label: string;
  row: (r: T, index: number) => ComponentChildren;
  maxHeight?: number;
  rowKey: (r: T) => string | number;
}) {
  const ref = useRef<HTMLDivElement>(null);
  // The first row in view; the list is drawn again only when it changes.
  const [start, setStart] = useState(0);
  const [view, setView] = useState(maxHeight);
  const frame = useRef(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setView(el.clientHeight || maxHeight);
    measure();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [maxHeight]);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  // A shorter list (a new filter) must not leave the view scrolled past its end.
  useEffect(() => {
    const el = ref.current;
    if (el && el.scrollTop > rows.length * rowHeight) {
      el.scrollTop = 0;
      setStart(0);
    }
  }, [rows.length, rowHeight]);
  // Scroll events come several times a frame; the position is read once, in the frame's callback.
  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const el = ref.current;
      if (el) setStart(Math.floor(el.scrollTop / rowHeight));
    });
  };
  const overscan = 6;
  const first = Math.max(0, start - overscan);
  const last = Math.min(rows.length, start + Math.ceil(view / rowHeight) + 1 + overscan);
  const shown = rows.slice(first, last);
  return (
    <div ref={ref} class="vlist" style={{ maxHeight: `${maxHeight}px` }} tabIndex={0} role="region" aria-label={label} onScroll={onScroll}>
      <ul class="vlist-rows" style={{ height: `${rows.length * rowHeight}px` }}>
        {shown.map((r, i) => (
          <Row key={rowKey(r)} r={r} index={first + i} height={rowHeight} row={row} />
        ))}
      </ul>
    </div>
  );
}
