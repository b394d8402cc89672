// Which element draws which row of a windowed list. Rows that stay in view keep their element; a
// row scrolled in takes the element of one scrolled out (so a scroll step changes texts, not
// elements); the row with the keyboard focus keeps its element wherever the view is. An element
// that held the focus is never handed to another row: if its row is gone, it goes too.

export interface Slot {
  /** The element's identity. */
  readonly id: number;
  /** The row's key. */
  readonly key: string;
  /** The row's index in the list. */
  readonly at: number;
}

let nextId = 1;

/**
 * The slots for the rows [from, to) and the focused row (by key, when it is in the list), in the
 * rows' order. `previous` is what was drawn before; slots whose row didn't move are kept as they
 * were (the same objects).
 */
export function assignSlots<T>(
  previous: readonly Slot[],
  rows: readonly T[],
  key: (item: T) => string,
  [from, to]: readonly [number, number],
  focused: string | null
): Slot[] {
  const wanted = new Map<string, number>();
  for (let i = from; i < to; i++) wanted.set(key(rows[i]!), i);
  if (focused !== null && !wanted.has(focused)) {
    const was = previous.find((s) => s.key === focused);
    const at = was && was.at < rows.length && key(rows[was.at]!) === focused ? was.at : rows.findIndex((r) => key(r) === focused);
    if (at >= 0) wanted.set(focused, at);
  }

  const next: Slot[] = [];
  const free: number[] = [];
  for (const slot of previous) {
    const at = wanted.get(slot.key);
    if (at === undefined) {
      // Its row left the view (or the list): the element may draw another row, unless it held the focus.
      if (slot.key !== focused) free.push(slot.id);
      continue;
    }
    wanted.delete(slot.key);
    next.push(at === slot.at ? slot : { id: slot.id, key: slot.key, at });
  }
  for (const [k, at] of wanted) next.push({ id: free.pop() ?? nextId++, key: k, at });
  return next.sort((a, b) => a.at - b.at);
}
