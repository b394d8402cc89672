// The table's selection: a click toggles one track; with Shift, every track between the last
// clicked one and this one takes this one's new state.
export function clickSelect(
  selected: ReadonlySet<string>,
  order: readonly string[],
  clicked: string,
  anchor: string | null,
  shift: boolean
): Set<string> {
  const next = new Set(selected);
  const on = !selected.has(clicked);
  const to = order.indexOf(clicked);
  const from = shift && anchor !== null ? order.indexOf(anchor) : -1;
  if (from < 0 || to < 0) {
    if (on) next.add(clicked);
    else next.delete(clicked);
    return next;
  }
  for (let i = Math.min(from, to); i <= Math.max(from, to); i++) {
    if (on) next.add(order[i]!);
    else next.delete(order[i]!);
  }
  return next;
}

/** Drops ids that are no longer loaded; the same set when nothing went. */
export function keepLoaded(selected: ReadonlySet<string>, loaded: readonly { id: string }[]): ReadonlySet<string> {
  if (selected.size === 0) return selected;
  const ids = new Set(loaded.map((t) => t.id));
  const kept = [...selected].filter((id) => ids.has(id));
  return kept.length === selected.size ? selected : new Set(kept);
}
