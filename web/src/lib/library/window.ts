// Which rows of a window-scrolled table to draw: the visible ones plus a margin either side.
export const ROW_MARGIN = 10;
export const WIDE_ROW_PX = 52;
export const NARROW_ROW_PX = 64;
export const WIDE_MIN_PX = 900;

export function visibleRange(scroll: number, top: number, height: number, rowPx: number, count: number): [number, number] {
  const from = Math.max(0, Math.floor((scroll - top) / rowPx) - ROW_MARGIN);
  const to = Math.min(count, Math.ceil((scroll - top + height) / rowPx) + ROW_MARGIN);
  return [Math.min(from, to), to];
}
