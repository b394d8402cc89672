// Which rows of a window-scrolled list to draw: the visible ones plus a margin either side.
export const ROW_MARGIN = 10;
// The Library table's margin: a fast scroll step (a wheel notch on a fast setting, a fling) stays
// inside the rows already drawn, so the table can follow it a frame later.
export const TABLE_MARGIN = 12;
export const WIDE_ROW_PX = 52;
export const NARROW_ROW_PX = 64;

/**
 * Rows of one height: [from, to) of those that meet the view, with the margin. The span holds the
 * same number of rows wherever the view is (the margin that has no room above the first row or
 * below the last one goes to the other side), so scrolling only hands rows to drawn elements and
 * never makes new ones, from the top of the list too.
 */
export function visibleRange(
  scroll: number,
  top: number,
  height: number,
  rowPx: number,
  count: number,
  margin = ROW_MARGIN
): [number, number] {
  const span = Math.ceil(height / rowPx) + 1 + 2 * margin;
  const from = Math.max(0, Math.min(Math.floor((scroll - top) / rowPx) - margin, count - span));
  return [from, Math.min(count, from + span)];
}

/** Whether the rows [from, to) hold every row of `inner`. */
export const holds = ([from, to]: readonly [number, number], [a, b]: readonly [number, number]) => from <= a && b <= to;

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
