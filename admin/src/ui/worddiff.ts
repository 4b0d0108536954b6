// The alignment of two sequences (what stays, what went, what came) and, on it, the word diff of
// two texts.

export type Step = { op: 'same'; a: number; b: number } | { op: 'del'; a: number } | { op: 'add'; b: number };

// The steps that turn x into y, in order, keeping a longest common subsequence. What both share at
// their start and end is kept without search; a middle of more than `most` pairs is taken as
// replaced whole.
export function align<T>(x: readonly T[], y: readonly T[], most = 1_000_000): Step[] {
  let head = 0;
  while (head < x.length && head < y.length && x[head] === y[head]) head++;
  let tail = 0;
  while (tail < x.length - head && tail < y.length - head && x[x.length - 1 - tail] === y[y.length - 1 - tail]) tail++;
  const steps: Step[] = [];
  for (let i = 0; i < head; i++) steps.push({ op: 'same', a: i, b: i });
  const m = x.length - head - tail;
  const n = y.length - head - tail;
  if (m * n > most) {
    for (let i = 0; i < m; i++) steps.push({ op: 'del', a: head + i });
    for (let j = 0; j < n; j++) steps.push({ op: 'add', b: head + j });
  } else {
    // lcs[i * (n + 1) + j]: the longest common subsequence of the middles from i and j on.
    const w = n + 1;
    const lcs = new Uint32Array((m + 1) * w);
    for (let i = m - 1; i >= 0; i--)
      for (let j = n - 1; j >= 0; j--)
        lcs[i * w + j] = x[head + i] === y[head + j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    let i = 0;
    let j = 0;
    while (i < m || j < n) {
      if (i < m && j < n && x[head + i] === y[head + j]) steps.push({ op: 'same', a: head + i++, b: head + j++ });
      else if (i < m && (j === n || lcs[(i + 1) * w + j] >= lcs[i * w + j + 1])) steps.push({ op: 'del', a: head + i++ });
      else steps.push({ op: 'add', b: head + j++ });
    }
  }
  for (let k = tail; k > 0; k--) steps.push({ op: 'same', a: x.length - k, b: y.length - k });
  return steps;
}

export interface Part {
  text: string;
  // Whether the part is only on its side.
  marked: boolean;
}

// A word diff of two texts from one alignment: the parts of each, those only on their side
// marked.
export function wordDiff(a: string, b: string): { old: Part[]; new: Part[] } {
  const x = a.split(/(\s+)/);
  const y = b.split(/(\s+)/);
  const out = { old: [] as Part[], new: [] as Part[] };
  const put = (side: Part[], text: string, marked: boolean) => {
    const last = side[side.length - 1];
    if (last && last.marked === marked) last.text += text;
    else side.push({ text, marked });
  };
  for (const s of align(x, y)) {
    if (s.op !== 'add') put(out.old, x[s.a]!, s.op === 'del');
    if (s.op !== 'del') put(out.new, y[s.b]!, s.op === 'add');
  }
  return out;
}

// The runs of words only on one side of a word diff, as text.
export const markedRuns = (parts: Part[]) => parts.filter((p) => p.marked && p.text.trim()).map((p) => p.text.trim());
