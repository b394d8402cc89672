// Stable orders of n items by a key each, as the positions 0 … n-1 in their new order. Ties keep
// their positions' order in both directions. Both sorts are radix sorts: no comparison runs for
// most pairs, so 100,000 items take a few passes over typed arrays.

export type Direction = 'asc' | 'desc';

const DIGIT_BITS = 11;
const DIGITS = 1 << DIGIT_BITS;
const TWO_32 = 2 ** 32;

/**
 * The order of whole-number keys (a key compares as a number); null when a key isn't a safe
 * integer (the caller then compares them itself).
 */
export function numberOrder(keys: Float64Array, dir: Direction): Uint32Array | null {
  const n = keys.length;
  let min = Infinity;
  let max = -Infinity;
  for (let i = 0; i < n; i++) {
    const v = keys[i]!;
    if (!Number.isSafeInteger(v)) return null;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  let order: Uint32Array = identity(n);
  if (n < 2 || min === max) return order;
  // Each key as its distance from the first key of the direction: 0 … range, in two 32-bit halves.
  const range = max - min;
  const low = new Uint32Array(n);
  const high = range >= TWO_32 ? new Uint32Array(n) : null;
  for (let i = 0; i < n; i++) {
    const x = dir === 'asc' ? keys[i]! - min : max - keys[i]!;
    low[i] = x % TWO_32;
    if (high) high[i] = Math.floor(x / TWO_32);
  }
  let spare: Uint32Array = new Uint32Array(n);
  const count = new Uint32Array(DIGITS);
  const passes: [Uint32Array, number][] = [[low, high ? TWO_32 - 1 : range]];
  if (high) passes.push([high, Math.floor(range / TWO_32)]);
  for (const [half, top] of passes) {
    for (let shift = 0; shift < 32 && top / 2 ** shift >= 1; shift += DIGIT_BITS) {
      if (countingPass(order, spare, count, half, shift)) [order, spare] = [spare, order];
    }
  }
  return order;
}

/**
 * One stable pass of a radix sort: `from` into `to` by the digit of each position's key at
 * `shift`. False when every key has the same digit there (nothing moved, `to` untouched).
 */
function countingPass(from: Uint32Array, to: Uint32Array, count: Uint32Array, keys: Uint32Array, shift: number): boolean {
  const n = from.length;
  const mask = DIGITS - 1;
  count.fill(0);
  for (let i = 0; i < n; i++) count[(keys[i]! >>> shift) & mask]! += 1;
  let at = 0;
  for (let d = 0; d < DIGITS; d++) {
    const c = count[d]!;
    if (c === n) return false;
    count[d] = at;
    at += c;
  }
  for (let i = 0; i < n; i++) {
    const p = from[i]!;
    to[count[(keys[p]! >>> shift) & mask]!++] = p;
  }
  return true;
}

// Below this many items a run is put in order by comparing its texts.
const SMALL_RUN = 48;
// Buckets of a text pass: 0 for "the text ended here", 1 … 255 for the code units 0 … 254, and
// 256 for every higher one (that bucket is then put in order by comparing its texts).
const BUCKETS = 257;
const HIGH = 256;

/**
 * The order of texts compared code unit by code unit (as `<` compares strings): a most
 * significant digit radix sort over their code units, small runs and rare units compared.
 */
export function textOrder(keys: readonly string[], dir: Direction): Uint32Array {
  const n = keys.length;
  const order = identity(n);
  const spare = new Uint32Array(n);
  // Each position's bucket in the pass under way, by its place in the run.
  const units = new Uint16Array(n);
  const count = new Uint32Array(BUCKETS);
  const starts = new Uint32Array(BUCKETS);
  const sign = dir === 'asc' ? 1 : -1;
  const compare = byKey(keys, dir);
  // Runs of positions whose texts share their first `depth` code units: [from, to, depth].
  const runs: number[] = [0, n, 0];
  while (runs.length > 0) {
    let depth = runs.pop()!;
    const to = runs.pop()!;
    const from = runs.pop()!;
    if (to - from < SMALL_RUN) {
      compareRun(order, from, to, compare);
      continue;
    }
    // Past the code units every text of the run shares (a pass over them would move nothing).
    const first = keys[order[from]!]!;
    let shared = first.length;
    for (let i = from + 1; i < to && shared > depth; i++) {
      const text = keys[order[i]!]!;
      let k = depth;
      const end = Math.min(shared, text.length);
      while (k < end && text.charCodeAt(k) === first.charCodeAt(k)) k++;
      shared = k;
    }
    depth = shared;
    count.fill(0);
    for (let i = from; i < to; i++) {
      const b = bucketOf(keys[order[i]!]!, depth);
      units[i - from] = b;
      count[b]! += 1;
    }
    // Bucket starts in the run's order: "ended" first going up, last going down.
    let at = from;
    for (let k = 0; k < BUCKETS; k++) {
      const b = sign > 0 ? k : BUCKETS - 1 - k;
      starts[b] = at;
      at += count[b]!;
    }
    count.set(starts);
    for (let i = from; i < to; i++) spare[count[units[i - from]!]!++] = order[i]!;
    order.set(spare.subarray(from, to), from);
    for (let b = 0; b < BUCKETS; b++) {
      const start = starts[b]!;
      const end = count[b]!;
      if (end - start < 2 || b === 0) continue; // texts that ended here are equal: their order stays
      if (b === HIGH) compareRun(order, start, end, compare);
      else runs.push(start, end, depth + 1);
    }
  }
  return order;
}

function bucketOf(text: string, depth: number): number {
  if (depth >= text.length) return 0;
  const unit = text.charCodeAt(depth);
  return unit < HIGH - 1 ? unit + 1 : HIGH;
}

/** The order of keys compared one pair at a time (as `<` compares them): for keys no radix pass suits. */
export function compareOrder(keys: Float64Array | readonly string[], dir: Direction): Uint32Array {
  return identity(keys.length).sort(byKey(keys, dir));
}

/** Two positions compared by their keys in the direction; ties by position. */
function byKey(keys: Float64Array | readonly string[], dir: Direction): (a: number, b: number) => number {
  const sign = dir === 'asc' ? 1 : -1;
  return (a, b) => {
    const x = keys[a]!;
    const y = keys[b]!;
    return x < y ? -sign : x > y ? sign : a - b;
  };
}

function compareRun(order: Uint32Array, from: number, to: number, compare: (a: number, b: number) => number): void {
  if (to - from > 1) order.subarray(from, to).sort(compare);
}

function identity(n: number): Uint32Array {
  const order = new Uint32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  return order;
}
