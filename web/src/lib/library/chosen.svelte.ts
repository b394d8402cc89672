// The table's selection as the page shows it: the last choice (a click, select all, clear), carried
// over each list shown since. Only a choice writes it; a list shown is followed where it is read,
// so a list loaded and never shown (overtaken by a newer query) changes nothing.
import { Selection } from './selection';

interface Row {
  readonly id: string;
}

export class ChosenRows {
  #choice = $state.raw(Selection.none);
  // The choice the carried selection comes from, and what it became over the lists shown since
  // (a row one of them no longer held stays out: see `Selection.over`).
  #from = Selection.none;
  #carried = Selection.none;
  readonly #rows: () => readonly Row[];

  /** The selection over the rows shown now. */
  readonly current: Selection = $derived.by(() => this.#over(this.#choice, this.#rows()));

  /** `rows`: the rows shown, read where the selection is. */
  constructor(rows: () => readonly Row[]) {
    this.#rows = rows;
  }

  /** A choice of the user's, over the rows shown now. */
  choose(selection: Selection): void {
    this.#choice = selection;
  }

  #over(choice: Selection, rows: readonly Row[]): Selection {
    if (choice !== this.#from) {
      this.#from = choice;
      this.#carried = choice;
    }
    return (this.#carried = this.#carried.over(rows));
  }
}
