// Which element draws which row of a windowed list. Rows that stay in view keep their element; a
// row scrolled in takes the element of one scrolled out, in that element's place among its
// siblings (so a scroll step changes texts and positions, never the elements or their order: an
// element moved in the document is styled and laid out whole again); the row with the keyboard
// focus keeps its element wherever the view is. An element that held the focus is never handed
// to another row: if its row is gone, it goes too. A new list (rows added, gone or moved, not a
// scroll) puts the elements in the rows' order, so that what reads the page in order (a screen
// reader, the page's search) meets the rows in the table's order.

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
 * elements' order: kept elements where they were, a freed element's new row in its place, new
 * elements last; or, for a `newList`, in the rows' order. `previous` is what was drawn before;
 * slots whose row didn't move are kept as they were (the same objects).
 */
export function assignSlots<T>(
  previous: readonly Slot[],
  rows: readonly T[],
  key: (item: T) => string,
  [from, to]: readonly [number, number],
  focused: string | null,
  newList = false
): Slot[] {
  const wanted = new Map<string, number>();
  for (let i = from; i < to; i++) wanted.set(key(rows[i]!), i);
  if (focused !== null && !wanted.has(focused)) {
    const was = previous.find((s) => s.key === focused);
    const at = was && was.at < rows.length && key(rows[was.at]!) === focused ? was.at : rows.findIndex((r) => key(r) === focused);
    if (at >= 0) wanted.set(focused, at);
  }

  // Kept slots, and the ids of freed elements in their places (to draw incoming rows there).
  const placed: (Slot | number)[] = [];
  for (const slot of previous) {
    const at = wanted.get(slot.key);
    if (at === undefined) {
      // Its row left the view (or the list): the element may draw another row, unless it held the focus.
      if (slot.key !== focused) placed.push(slot.id);
      continue;
    }
    wanted.delete(slot.key);
    placed.push(at === slot.at ? slot : { id: slot.id, key: slot.key, at });
  }
  const incoming = wanted.entries();
  const next: Slot[] = [];
  for (const slot of placed) {
    if (typeof slot !== 'number') next.push(slot);
    else {
      const row = incoming.next();
      if (!row.done) next.push({ id: slot, key: row.value[0], at: row.value[1] });
    }
  }
  for (const [k, at] of incoming) next.push({ id: nextId++, key: k, at });
  return newList ? next.sort((a, b) => a.at - b.at) : next;
}

/** What an element draws: its slot's row, as `item`. */
export interface Cell<T> extends Slot {
  readonly item: T;
}

/**
 * What each slot's element draws: its row of `rows`. While `inView` is given (a new list's first
 * frame: the rows in view), an element whose row is out of view, and was out of view before, keeps
 * drawing what it drew (`last`): only the rows that show are drawn in the task that brought the
 * list, the rest a frame later. The focused row is always drawn. A cell that draws the same row
 * at the same place is kept as it was (the same object).
 */
export function drawnCells<T>(
  last: readonly Cell<T>[],
  slots: readonly Slot[],
  rows: readonly T[],
  inView: readonly [number, number] | null,
  focused: string | null
): Cell<T>[] {
  const was = new Map(last.map((c) => [c.id, c]));
  const hidden = (at: number) => inView !== null && (at < inView[0] || at >= inView[1]);
  return slots.map((slot) => {
    const old = was.get(slot.id);
    if (old && hidden(slot.at) && hidden(old.at) && slot.key !== focused && old.key !== focused) return old;
    const item = rows[slot.at]!;
    return old && old.at === slot.at && old.key === slot.key && old.item === item ? old : { ...slot, item };
  });
}
