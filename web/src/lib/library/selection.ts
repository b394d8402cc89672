// The table's selection: some ids, or every row of the loaded list but some. "Select all" names no
// ids (a set of 100,000 of them takes longer than a frame): it holds the list and what was left
// out of it, and lists the ids only when an action sends them.

interface Row {
  readonly id: string;
}

export class Selection {
  /** Nothing chosen. */
  static readonly none = new Selection(false, new Set(), []);

  /** Every row of `rows`. */
  static all(rows: readonly Row[]): Selection {
    return rows.length === 0 ? Selection.none : new Selection(true, new Set(), rows);
  }

  /** Just these ids (of the rows of `rows`, when known). */
  static of(ids: Iterable<string>, rows: readonly Row[] = []): Selection {
    return new Selection(false, new Set(ids), rows);
  }

  private constructor(
    /** Every row of `rows` but those of `ids`, else just the ids of `ids`. */
    private readonly every: boolean,
    private readonly ids: ReadonlySet<string>,
    /** The list it is over: for just some ids, the last list they were all found in. */
    private readonly rows: readonly Row[]
  ) {}

  get size(): number {
    return this.every ? this.rows.length - this.ids.size : this.ids.size;
  }

  /** Whether every row of `list` (the list it is over) is chosen, and there is one. */
  coversAll(list: readonly Row[]): boolean {
    return list.length > 0 && this.size === list.length;
  }

  /**
   * Whether a row of the list it is over (see `over`) is chosen: no look through the list, so only
   * for its rows. Any other id: `has`.
   */
  hasRow(id: string): boolean {
    return this.every ? !this.ids.has(id) : this.ids.has(id);
  }

  /** Whether any id is chosen (for every row, a look through the list). */
  has(id: string): boolean {
    if (!this.every) return this.ids.has(id);
    return !this.ids.has(id) && this.rows.some((r) => r.id === id);
  }

  /** The chosen ids, for a request that sends them. */
  list(): string[] {
    if (!this.every) return [...this.ids];
    const out: string[] = [];
    for (const r of this.rows) if (!this.ids.has(r.id)) out.push(r.id);
    return out;
  }

  /**
   * A click on a row's box: it toggles; with Shift, every row between the last clicked one
   * (`anchor`) and this one in `order` takes this one's new state. `order` holds the ids of the
   * table's order (only read with Shift).
   */
  click(order: readonly string[], clicked: string, anchor: string | null, shift: boolean): Selection {
    const on = !this.hasRow(clicked);
    const to = order.indexOf(clicked);
    const from = shift && anchor !== null ? order.indexOf(anchor) : -1;
    const span = from < 0 || to < 0 ? [clicked] : order.slice(Math.min(from, to), Math.max(from, to) + 1);
    // For every row, a row chosen is one not left out.
    const add = on !== this.every;
    const ids = new Set(this.ids);
    for (const id of span) {
      if (add) ids.add(id);
      else ids.delete(id);
    }
    if (this.every && ids.size >= this.rows.length) return Selection.none;
    return new Selection(this.every, ids, this.rows);
  }

  /**
   * The selection over a newly loaded list: a chosen id no longer loaded goes (it doesn't come back
   * with a later list), and a row that wasn't in the list "every row" was over isn't chosen. The
   * same selection over the same list: a list is looked through once, not at every change.
   */
  over(list: readonly Row[]): Selection {
    if (list === this.rows) return this;
    if (this.every) return this.everyOver(list);
    if (this.ids.size === 0) return new Selection(false, this.ids, list);
    const kept: string[] = [];
    for (const r of list) if (this.ids.has(r.id)) kept.push(r.id);
    return Selection.of(kept.length === this.ids.size ? this.ids : kept, list);
  }

  private everyOver(list: readonly Row[]): Selection {
    // The same rows (a track's document put in place): only the list it is over changes.
    if (list.length === this.rows.length && list.every((r, i) => r.id === this.rows[i]!.id)) {
      return new Selection(true, this.ids, list);
    }
    const before = new Set<string>();
    for (const r of this.rows) if (!this.ids.has(r.id)) before.add(r.id);
    const chosen: string[] = [];
    const left: string[] = [];
    for (const r of list) (before.has(r.id) ? chosen : left).push(r.id);
    if (chosen.length === 0) return Selection.none;
    return left.length < chosen.length ? new Selection(true, new Set(left), list) : Selection.of(chosen, list);
  }
}
