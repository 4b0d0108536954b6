// Where a moved block lands in the draft. The editor's store removes the block first and then
// inserts it into the target list as that list stands after the removal; a frame's target is
// named before the removal. So the index within one list, and the path of a target list that lies
// inside a later sibling of the moved block, shift by one.
export type Path = (string | number)[];

export function afterRemoval(from: { list: Path; index: number }, to: { list: Path; index: number }): { list: Path; index: number } {
  const prefix = from.list.length <= to.list.length && from.list.every((p, i) => p === to.list[i]);
  if (prefix && from.list.length === to.list.length) return { list: to.list, index: from.index < to.index ? to.index - 1 : to.index };
  if (prefix) {
    const at = to.list[from.list.length];
    if (typeof at === 'number' && at > from.index) return { list: [...to.list.slice(0, from.list.length), at - 1, ...to.list.slice(from.list.length + 1)], index: to.index };
  }
  return to;
}
