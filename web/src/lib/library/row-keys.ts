// The keys that move the keyboard between a table's rows: the table is one stop in the Tab order
// (the row holding it), and these keys go from row to row.

/** The row a key moves to from row `at` of `count` (`page` rows a page), or null when the key isn't one of these. */
export function rowStep(key: string, at: number, count: number, page: number): number | null {
  const last = count - 1;
  switch (key) {
    case 'ArrowDown':
      return Math.min(last, at + 1);
    case 'ArrowUp':
      return Math.max(0, at - 1);
    case 'PageDown':
      return Math.min(last, at + page);
    case 'PageUp':
      return Math.max(0, at - page);
    case 'Home':
      return 0;
    case 'End':
      return last;
    default:
      return null;
  }
}
