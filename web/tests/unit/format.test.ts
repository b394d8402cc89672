import { describe, expect, it } from 'vitest';
import {
  batchGroup,
  batchLabel,
  dayGroup,
  formatDuration,
  formatSeconds,
  genreLabel,
  shortCount,
  trackArtist,
  trackTitle
} from '../../src/lib/format';

describe('durations', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    [0, '0:00'],
    [65_000, '1:05'],
    [59_600, '1:00'],
    [3_599_400, '59:59'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05']
  ])('formatDuration(%s) is %j', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    [null, '0:00'],
    [Number.NaN, '0:00'],
    [75, '1:15']
  ])('formatSeconds(%s) is %j', (s, text) => expect(formatSeconds(s)).toBe(text));
});

describe('batches', () => {
  it.each([
    ['20261019', '19 Oct 2026'],
    ['20260101', '1 Jan 2026'],
    ['20261319', '20261319'],
    ['20260019', '20260019'],
    ['2026101', '2026101'],
    ['Warm-up set', 'Warm-up set'],
    [null, 'Unbatched'],
    ['', 'Unbatched']
  ])('batchLabel(%j) is %j', (name, label) => expect(batchLabel(name)).toBe(label));

  const now = new Date(2026, 9, 19, 0, 30);
  it.each([
    [new Date(2026, 9, 19, 23, 59), 'Today'],
    [new Date(2026, 9, 20), 'Today'],
    [new Date(2026, 9, 18, 23, 59), 'Yesterday'],
    [new Date(2026, 9, 13), 'This week'],
    [new Date(2026, 9, 12), 'This month'],
    [new Date(2026, 8, 19), 'This month'],
    [new Date(2026, 8, 18), 'Earlier']
  ])('dayGroup(%s) is %s', (date, group) => expect(dayGroup(date, now)).toBe(group));

  it.each([
    ['20261018', 'Yesterday'],
    ['20261399', 'Unbatched'],
    [null, 'Unbatched'],
    ['Old', 'Unbatched']
  ])('batchGroup(%j) is %s', (name, group) => expect(batchGroup(name, now)).toBe(group));
});

describe('tracks', () => {
  it.each([
    [{ genre_code: 'DNB.LIQ', energy: 4 }, 'DNB.LIQ E4'],
    [{ genre_code: 'DNB', energy: 0 }, 'DNB'],
    [{ genre_code: null, energy: 3 }, 'E3'],
    [{ genre_code: null, energy: 0 }, '']
  ])('genreLabel(%j) is %j', (track, label) => expect(genreLabel(track)).toBe(label));

  it('falls back to the file name and "Unknown artist"', () => {
    expect(trackTitle({ title: null, file_name: 'a.mp3' })).toBe('a.mp3');
    expect(trackTitle({ title: 'T', file_name: 'a.mp3' })).toBe('T');
    expect(trackArtist({ artist: '' })).toBe('Unknown artist');
    expect(trackArtist({ artist: 'A' })).toBe('A');
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '999+']
  ])('shortCount(%d) is %s', (n, text) => expect(shortCount(n)).toBe(text));
});
