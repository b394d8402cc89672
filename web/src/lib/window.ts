// Which rows of a window-scrolled list to draw: the visible ones plus a margin either side.
export const ROW_MARGIN = 10;
export const WIDE_ROW_PX = 52;
export const NARROW_ROW_PX = 64;

/** Rows of one height: [from, to) of those that meet the view, with the margin. */
export function visibleRange(scroll: number, top: number, height: number, rowPx: number, count: number): [number, number] {
  const from = Math.max(0, Math.floor((scroll - top) / rowPx) - ROW_MARGIN);
  const to = Math.min(count, Math.ceil((scroll - top + height) / rowPx) + ROW_MARGIN);
  return [Math.min(from, to), to];
}

/** Where each row starts when rows have these heights; the last entry is the whole height. */
export function offsetsOf(heights: readonly number[]): number[] {
  const offsets = new Array<number>(heights.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i]! + heights[i]!;
  return offsets;
}

/** Rows of varied heights (their `offsetsOf`): [from, to) of those that meet the view, with `margin` rows either side. */
export function visibleSpan(
  offsets: readonly number[],
  scroll: number,
  top: number,
  height: number,
  margin = ROW_MARGIN
): [number, number] {
  const count = offsets.length - 1;
  // The last row that starts at or above a point of the list (0 above the list).
  const rowAt = (y: number) => {
    let lo = 0;
    let hi = count;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (offsets[mid]! <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  const from = Math.max(0, rowAt(scroll - top) - margin);
  const to = Math.min(count, rowAt(scroll - top + height) + 1 + margin);
  return [Math.min(from, to), to];
}
