// Where a moved block lands in the draft. A frame names its target before the move; the editor's
// store takes a target list as named before the move too (it shifts a list inside a later sibling
// itself), but an index within the block's own list as the place after the block was taken out.
export type Path = (string | number)[];

export function storeTarget(from: { list: Path; index: number }, to: { list: Path; index: number }): { list: Path; index: number } {
  const same = from.list.length === to.list.length && from.list.every((p, i) => p === to.list[i]);
  return same && from.index < to.index ? { list: to.list, index: to.index - 1 } : to;
}
