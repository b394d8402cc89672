import { describe, expect, it } from 'vitest';
import { rowStep } from '../../src/lib/library/row-keys';

describe('moving between table rows by key', () => {
  it.each([
    // key, from, count, page → row
    ['ArrowDown', 3, 100, 10, 4],
    ['ArrowDown', 99, 100, 10, 99],
    ['ArrowUp', 3, 100, 10, 2],
    ['ArrowUp', 0, 100, 10, 0],
    ['PageDown', 3, 100, 10, 13],
    ['PageDown', 95, 100, 10, 99],
    ['PageUp', 13, 100, 10, 3],
    ['PageUp', 4, 100, 10, 0],
    ['Home', 57, 100, 10, 0],
    ['End', 3, 100_000, 10, 99_999],
    ['ArrowDown', 0, 1, 10, 0],
    ['Enter', 3, 100, 10, null],
    [' ', 3, 100, 10, null],
    ['ArrowLeft', 3, 100, 10, null]
  ])('%s from row %i of %i (%i a page) goes to %s', (key, at, count, page, to) => {
    expect(rowStep(key, at, count, page)).toBe(to);
  });
});
