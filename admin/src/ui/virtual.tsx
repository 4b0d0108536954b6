// A list that renders only the rows in view (plus a few around them): for lists that the server
// answers whole and that may hold tens of thousands of rows. Rows have one fixed height.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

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
  const [top, setTop] = useState(0);
  const [view, setView] = useState(maxHeight);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setView(el.clientHeight || maxHeight);
    measure();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [maxHeight]);
  // A shorter list (a new filter) must not leave the view scrolled past its end.
  useEffect(() => {
    const el = ref.current;
    if (el && el.scrollTop > rows.length * rowHeight) {
      el.scrollTop = 0;
      setTop(0);
    }
  }, [rows.length, rowHeight]);
  const overscan = 6;
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(rows.length, Math.ceil((top + view) / rowHeight) + overscan);
  const shown = rows.slice(first, last);
  return (
    <div
      ref={ref}
      class="vlist"
      style={{ maxHeight: `${maxHeight}px` }}
      tabIndex={0}
      role="region"
      aria-label={label}
      onScroll={(e) => setTop((e.currentTarget as HTMLDivElement).scrollTop)}
    >
      <ul class="vlist-rows" style={{ height: `${rows.length * rowHeight}px` }}>
        {shown.map((r, i) => (
          <li key={rowKey(r)} class="vlist-row" style={{ top: `${(first + i) * rowHeight}px`, height: `${rowHeight}px` }}>
            {row(r, first + i)}
          </li>
        ))}
      </ul>
    </div>
  );
}
