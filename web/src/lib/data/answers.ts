// The answers one value's requests may still bring, and which of them counts. Which wins is the one
// asked last: the server answered it from its latest word.
//
// Everything asked for a value belongs to one generation, which a load starts (it reads everything
// again): starting it aborts the generation before through its one AbortController, so its requests
// are cancelled and an answer of it that comes anyway is dropped (an answer counts only while its
// signal isn't aborted). Within a generation the answers to changes may cross on the way (a slow
// link, a busy server): each is put in as it comes, and one that comes after an answer asked later
// goes in beneath it, the later ones put in again over it; so a row that came into the value or
// left it by the newer answer stays as that answer says, and the older one adds only what the
// newer didn't name.
export class Generation<T> {
  readonly #abort = new AbortController();
  #asked = 0;
  /** The changes asked whose answers haven't come. */
  readonly #waiting = new Set<number>();
  /** Updates put in that an older answer still to come would go beneath, by the order asked. */
  readonly #applied = new Map<number, (value: T) => T>();

  /** Aborts once a newer generation started: its requests are given it. */
  get signal(): AbortSignal {
    return this.#abort.signal;
  }

  /** Whether its answers still count. */
  get live(): boolean {
    return !this.#abort.signal.aborted;
  }

  /** A newer generation started: whatever this one asked is cancelled, and its answers dropped. */
  end(): void {
    this.#abort.abort();
  }

  /** A change's request is sent: its place in the order asked. */
  ask(): number {
    const order = ++this.#asked;
    this.#waiting.add(order);
    return order;
  }

  /** The request asked at `order` failed (or was cancelled): no answer of it will come. */
  failed(order: number): void {
    this.#waiting.delete(order);
    this.#forget();
  }

  /**
   * The value with the answer asked at `order` put in: beneath every answer asked after it that
   * came already (they are put in again over it), over every one asked before it.
   */
  put(order: number, update: (value: T) => T, value: T): T {
    this.#waiting.delete(order);
    let out = update(value);
    const later = [...this.#applied].filter(([asked]) => asked > order).sort(([a], [b]) => a - b);
    for (const [, again] of later) out = again(out);
    this.#applied.set(order, update);
    this.#forget();
    return out;
  }

  /** Drops the updates no answer still to come would go beneath. */
  #forget(): void {
    let oldest = Infinity;
    for (const order of this.#waiting) oldest = Math.min(oldest, order);
    for (const order of this.#applied.keys()) if (order < oldest) this.#applied.delete(order);
  }
}
