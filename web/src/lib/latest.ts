// "Use only the latest reply": a page that asks again before an answer arrived (a new filter, a
// refresh) must never show the older answer, whichever arrives last.

export interface Outcome<T> {
  /** The answer of the latest request. */
  ok: (value: T) => void;
  /** Its failure. */
  fail?: (error: unknown) => void;
  /** After either, for the latest request only. */
  settled?: () => void;
}

export class Latest {
  #seq = 0;

  /** Waits for `request` and hands its outcome on only while no later run (or `drop`) came after it. */
  run<T>(request: Promise<T>, outcome: Outcome<T>): Promise<void> {
    const seq = ++this.#seq;
    const current = () => seq === this.#seq;
    return request.then(
      (value) => {
        if (!current()) return;
        outcome.ok(value);
        outcome.settled?.();
      },
      (error: unknown) => {
        if (!current()) return;
        outcome.fail?.(error);
        outcome.settled?.();
      }
    );
  }

  /** How many runs and drops came so far: a run started now is the next. */
  get current(): number {
    return this.#seq;
  }

  /** Drops the answer of every request still under way. */
  drop(): void {
    this.#seq += 1;
  }
}
