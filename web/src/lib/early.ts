// Answers a page asks for first, started beside start-up instead of after it. Each kind holds one
// answer, handed out once (every kind's first take ends it), and only while nothing has changed
// since it was asked: `epoch` moves whenever the pages' data may have gone stale.
interface Entry {
  key: string;
  answer: Promise<unknown>;
  epoch: number;
}

export class Early {
  readonly #entries = new Map<string, Entry>();
  readonly #epoch: () => number;

  constructor(epoch: () => number) {
    this.#epoch = epoch;
  }

  /** Asks now; `key` says what was asked (the request's query as text). */
  start<T>(kind: string, key: string, ask: () => Promise<T>): void {
    let answer: Promise<T>;
    try {
      answer = ask();
    } catch (e) {
      answer = Promise.reject(e);
    }
    // Taken later or never: whoever takes it hears of its failure, nobody else.
    answer.catch(() => {});
    this.#entries.set(kind, { key, answer, epoch: this.#epoch() });
  }

  /** The answer started for this kind and key, if nothing changed since; null otherwise. */
  take<T>(kind: string, key: string): Promise<T> | null {
    const entry = this.#entries.get(kind);
    this.#entries.delete(kind);
    if (!entry || entry.key !== key || entry.epoch !== this.#epoch()) return null;
    return entry.answer as Promise<T>;
  }
}
