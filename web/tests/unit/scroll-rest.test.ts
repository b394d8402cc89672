import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REST_MS, ScrollRest } from '../../src/lib/scroll-rest';
import { browserClock } from '../../src/lib/stores/clock';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('pictures asked once the scroll rests', () => {
  const rest = () => new ScrollRest(() => Date.now(), browserClock);

  it('loads at once without a scroll, and only after the last scroll of a burst has rested', () => {
    const r = rest();
    const loads: string[] = [];
    r.whenRested(() => loads.push('still'));
    expect(loads).toEqual(['still']);

    r.scrolled();
    r.whenRested(() => loads.push('during'));
    // The scroll goes on: each step pushes the load further.
    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(REST_MS - 10);
      r.scrolled();
    }
    expect(loads).toEqual(['still']);
    vi.advanceTimersByTime(REST_MS);
    expect(loads).toEqual(['still', 'during']);
    // Rested: the next one loads at once again.
    r.whenRested(() => loads.push('after'));
    expect(loads).toEqual(['still', 'during', 'after']);
  });

  it('never loads a picture whose row went away during the scroll', () => {
    const r = rest();
    const loads: string[] = [];
    r.scrolled();
    const cancel = r.whenRested(() => loads.push('gone'));
    r.whenRested(() => loads.push('kept'));
    cancel();
    vi.advanceTimersByTime(REST_MS);
    expect(loads).toEqual(['kept']);
  });
});
