// A word diff of two texts: the parts of b, each marked as kept or added, against a. Long texts
// (more than 250,000 word pairs) are given whole, marked as changed.
export function wordDiff(a: string, b: string): { text: string; added: boolean }[] {
  const x = a.split(/(\s+)/);
  const y = b.split(/(\s+)/);
  if (x.length * y.length > 250000) return [{ text: b, added: a !== b }];
  const lcs: number[][] = Array.from({ length: x.length + 1 }, () => new Array<number>(y.length + 1).fill(0));
  for (let i = x.length - 1; i >= 0; i--)
    for (let j = y.length - 1; j >= 0; j--) lcs[i][j] = x[i] === y[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  const out: { text: string; added: boolean }[] = [];
  let i = 0;
  let j = 0;
  const push = (text: string, added: boolean) => {
    const last = out[out.length - 1];
    if (last && last.added === added) last.text += text;
    else out.push({ text, added });
  };
  while (j < y.length) {
    if (i < x.length && x[i] === y[j]) {
      push(y[j], false);
      i++;
      j++;
    } else if (i < x.length && lcs[i + 1][j] >= lcs[i][j + 1]) i++;
    else push(y[j++], true);
  }
  return out;
}
