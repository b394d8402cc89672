// A row's horizontal swipe, touch and pen only: decided after 10 px of movement, horizontal when the
// sideways distance is over 1.4 times the vertical one; past 90 px it keeps (right) or discards (left).

export const DECIDE_PX = 10;
export const HORIZONTAL_RATIO = 1.4;
export const ACT_PX = 90;

export type SwipeResult = 'keep' | 'discard' | null;

export class Swipe {
  /** How far the row follows the pointer sideways. */
  dx = $state(0);
  #start: { x: number; y: number } | null = null;
  #mode = $state<'undecided' | 'horizontal' | 'vertical'>('undecided');
  /** Set once a horizontal swipe ended, until the click that follows it is swallowed. */
  #swallowClick = false;

  get active(): boolean {
    return this.#mode === 'horizontal';
  }

  /** Which action a release now would run (for lighting the labels behind the row). */
  get armed(): SwipeResult {
    if (!this.active) return null;
    return this.dx > ACT_PX ? 'keep' : this.dx < -ACT_PX ? 'discard' : null;
  }

  down(pointerType: string, x: number, y: number): void {
    this.dx = 0;
    this.#mode = 'undecided';
    this.#swallowClick = false;
    this.#start = pointerType === 'mouse' ? null : { x, y };
  }

  /** True when the move made the gesture horizontal just now (capture the pointer then). */
  move(x: number, y: number): boolean {
    if (!this.#start) return false;
    const dx = x - this.#start.x;
    const dy = y - this.#start.y;
    if (this.#mode === 'undecided') {
      if (Math.abs(dx) + Math.abs(dy) <= DECIDE_PX) return false;
      this.#mode = Math.abs(dx) > HORIZONTAL_RATIO * Math.abs(dy) ? 'horizontal' : 'vertical';
      if (this.#mode === 'horizontal') {
        this.dx = dx;
        return true;
      }
      return false;
    }
    if (this.#mode === 'horizontal') this.dx = dx;
    return false;
  }

  /** The pointer went up: the action to run, and the row springs back. */
  up(): SwipeResult {
    const result = this.armed;
    if (this.active) this.#swallowClick = true;
    this.cancel();
    return result;
  }

  cancel(): void {
    this.#start = null;
    this.#mode = 'undecided';
    this.dx = 0;
  }

  /** True for the click that ends a horizontal swipe: it must open or play nothing. */
  takeClick(): boolean {
    const swallow = this.#swallowClick;
    this.#swallowClick = false;
    return swallow;
  }
}
