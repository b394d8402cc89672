// Pictures drawn while the window scrolls fast would be asked for and dropped a frame later (a
// fling through the Library passes thousands of rows): one drawn during a scroll is asked once the
// scroll has rested for a moment, and never if its row is gone by then.
import { browserClock, type Clock, type TimerHandle } from './stores/clock';

export const REST_MS = 150;

export class ScrollRest {
  #last = -Infinity;
  #waiting = new Set<() => void>();
  #timer: TimerHandle | undefined;

  constructor(
    private readonly now: () => number,
    private readonly clock: Clock
  ) {}

  /** The window scrolled. */
  scrolled(): void {
    this.#last = this.now();
    if (this.#waiting.size > 0) this.#schedule();
  }

  // One timer at a time: a scroll event or a picture drawn while one is pending changes nothing (a
  // scroll step fires several scroll events and draws ~10 pictures); when it fires, it looks again.
  #schedule(): void {
    if (this.#timer !== undefined) return;
    this.#timer = this.clock.setTimeout(() => this.#flush(), Math.max(0, this.#last + REST_MS - this.now()));
  }

  /** Runs `load` now if no scroll came in the last moment, else once the scroll rests; the returned function cancels it. */
  whenRested(load: () => void): () => void {
    if (this.now() - this.#last >= REST_MS) {
      load();
      return () => {};
    }
    this.#waiting.add(load);
    this.#schedule();
    return () => this.#waiting.delete(load);
  }

  #flush(): void {
    this.#timer = undefined;
    if (this.now() - this.#last < REST_MS) return this.#schedule();
    const loads = [...this.#waiting];
    this.#waiting.clear();
    for (const load of loads) load();
  }
}

/** The page's one instance, following the window's scroll. */
export const scrollRest = new ScrollRest(() => performance.now(), browserClock);
if (typeof window !== 'undefined') addEventListener('scroll', () => scrollRest.scrolled(), { passive: true });
