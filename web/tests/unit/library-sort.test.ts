import { describe, expect, it } from 'vitest';
import type { Track } from '../../src/lib/api/types';
import { SORT_KEYS, crateKey, keyRank, nextSort, sortTracks, sortValue, type SortKey } from '../../src/lib/library/sort';
import { numberOrder, textOrder } from '../../src/lib/library/order';
import { Selection } from '../../src/lib/library/selection';
import { TABLE_MARGIN, holds, offsetsOf, visibleRange, visibleSpan } from '../../src/lib/window';
import { track } from './player-fakes';
import { fixtureTaxonomy } from './taxonomy-fixture';

const tax = fixtureTaxonomy();
const ids = (list: Track[]) => list.map((t) => t.id);

describe('library sort', () => {
  it.each([
    ['1A', 2],
    ['1b', 3],
    [' 12B ', 25],
    ['10A', 20],
    ['Am', 999],
    ['13', 999],
    ['', 999],
    [null, 999]
  ])('keyRank(%j) = %s', (key, rank) => {
    expect(keyRank(key)).toBe(rank);
  });

  it('orders keys 1A … 12B with bad keys last going up and first going down', () => {
    const keys = ['12B', 'C#', '1B', '2A', null, '1A', '11A'];
    const list = keys.map((musical_key, i) => track({ id: String(i), musical_key }));
    const asc = sortTracks(tax, list, 'key', 'asc').map((t) => t.musical_key);
    expect(asc).toEqual(['1A', '1B', '2A', '11A', '12B', 'C#', null]);
    expect(sortTracks(tax, list, 'key', 'desc').map((t) => t.musical_key)).toEqual(['C#', null, '12B', '11A', '2A', '1B', '1A']);
  });

  it('puts a liked track above an unliked one of the same rating when descending', () => {
    const list = [track({ id: 'a', rating: 4 }), track({ id: 'b', rating: 4, liked: true }), track({ id: 'c', rating: 5 })];
    expect(ids(sortTracks(tax, list, 'rating', 'desc'))).toEqual(['c', 'b', 'a']);
  });

  it.each([
    [{ genre_code: null, energy: 0 }, '~'],
    [{ genre_code: 'DNB.LIQ', energy: 4 }, '09 DNB.LIQ 4'],
    [{ genre_code: 'DH', energy: 0 }, '03 DH 0'],
    [{ genre_code: 'ODD', energy: 2 }, '99 ODD 2'],
    [{ genre_code: 'GONE', energy: 2 }, '99 GONE 2']
  ])('crateKey(%o)', (t, key) => {
    expect(crateKey(tax, t)).toBe(key);
  });

  const list = [
    track({ id: 'a', title: 'beta', artist: 'Zed', bpm: 174, kept_at: 30, duration_ms: 5, batch: '20261002' }),
    track({ id: 'b', title: null, file_name: 'Alpha.mp3', artist: null, bpm: null, kept_at: null, first_seen_at: 40, duration_ms: null }),
    track({ id: 'c', title: 'Gamma', artist: 'abe', bpm: 120, kept_at: 10, duration_ms: 9, batch: null })
  ];
  it.each<[SortKey, string[]]>([
    ['title', ['b', 'a', 'c']],
    ['artist', ['b', 'c', 'a']],
    ['bpm', ['b', 'c', 'a']],
    ['added', ['c', 'a', 'b']],
    ['time', ['b', 'a', 'c']],
    ['batch', ['b', 'c', 'a']]
  ])('sorts by %s, stable for equal keys', (key, order) => {
    expect(ids(sortTracks(tax, list, key, 'asc'))).toEqual(order);
    const same = [track({ id: 'x' }), track({ id: 'y' }), track({ id: 'z' })].map((t) => ({ ...t, title: 'same', artist: 'same' }));
    expect(ids(sortTracks(tax, same, key === 'title' ? 'title' : 'artist', 'desc'))).toEqual(['x', 'y', 'z']);
  });

  it.each<[SortKey, 'asc' | 'desc', SortKey, { sort: SortKey; dir: 'asc' | 'desc' }]>([
    ['title', 'asc', 'title', { sort: 'title', dir: 'desc' }],
    ['title', 'asc', 'added', { sort: 'added', dir: 'desc' }],
    ['added', 'desc', 'rating', { sort: 'rating', dir: 'desc' }],
    ['added', 'desc', 'bpm', { sort: 'bpm', dir: 'asc' }]
  ])('nextSort from %s %s pressing %s', (sort, dir, pressed, next) => {
    expect(nextSort(sort, dir, pressed)).toEqual(next);
  });
});

describe('virtual rows', () => {
  it.each([
    [0, 0, 800, 52, 50, [0, 37]],
    [0, 0, 800, 52, 100_000, [0, 37]],
    [52_000, 200, 800, 52, 100_000, [986, 1023]],
    [0, 400, 800, 64, 100_000, [0, 34]],
    [5_000_000, 0, 800, 52, 3, [0, 3]],
    [0, 0, 800, 52, 20, [0, 20]],
    [5_199_200, 0, 800, 52, 100_000, [99_963, 100_000]]
  ])('scroll %s, top %s, window %s, rows of %s px, %s rows', (scroll, top, height, row, count, range) => {
    expect(visibleRange(scroll, top, height, row, count)).toEqual(range);
  });

  it('keeps the rows in view among those drawn after a fast 600 px step from anywhere, so the table may follow a frame late', () => {
    for (const [row, height] of [
      [52, 900],
      [64, 844]
    ] as const) {
      for (const scroll of [0, 300, 26_000, 5_199_000]) {
        for (const step of [600, -600]) {
          const drawn = visibleRange(scroll, 250, height, row, 100_000, TABLE_MARGIN);
          const next = Math.max(0, scroll + step);
          expect(holds(drawn, visibleRange(next, 250, height, row, 100_000, 0))).toBe(true);
        }
      }
      // a longer jump is drawn at once
      expect(holds(visibleRange(0, 250, height, row, 100_000, TABLE_MARGIN), visibleRange(5_000, 250, height, row, 100_000, 0))).toBe(false);
    }
  });

  it('draws as many rows at the top and the end of a long list as in its middle', () => {
    const spans = [0, 300, 600, 26_000, 5_199_000, 5_200_000].map((scroll) => {
      const [from, to] = visibleRange(scroll, 250, 900, 52, 100_000);
      // the rows in view are among them
      expect(from).toBeLessThanOrEqual(Math.max(0, Math.floor((scroll - 250) / 52)));
      expect(to).toBeGreaterThanOrEqual(Math.min(100_000, Math.ceil((scroll - 250 + 900) / 52)));
      return to - from;
    });
    expect(new Set(spans)).toEqual(new Set([spans[0]]));
  });

  // Rows of 68 px with a 34 px heading before rows 0 and 50: the heading at 0, rows from 34.
  const heights = Array.from({ length: 1000 }, (_, i) => (i === 0 || i === 51 ? 34 : 68));
  const offsets = offsetsOf(heights);
  it('adds up varied heights', () => {
    expect(offsets.slice(0, 4)).toEqual([0, 34, 102, 170]);
    expect(offsets[1000]).toBe(34 * 2 + 68 * 998);
    expect(offsetsOf([])).toEqual([0]);
  });
  it.each([
    [0, 0, 800, [0, 23]],
    [0, 300, 800, [0, 18]],
    [10_000, 300, 844, [133, 167]],
    [offsets[1000]! + 5_000, 0, 800, [990, 1000]],
    [-500, 0, 800, [0, 15]]
  ])('rows of varied heights: scroll %s, top %s, window %s', (scroll, top, height, range) => {
    expect(visibleSpan(offsets, scroll, top, height)).toEqual(range);
  });
  it('finds nothing in an empty list', () => {
    expect(visibleSpan([0], 0, 0, 800)).toEqual([0, 0]);
  });
});

describe('selection', () => {
  const order = ['r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8'];
  const rows = (...ids: string[]) => ids.map((id) => ({ id }));
  const loaded = rows(...order);
  const chosen = (s: Selection) => s.list().sort();

  it('selects a Shift range and clears part of it again from a selected row', () => {
    let s = Selection.none.click(order, 'r3', null, false);
    s = s.click(order, 'r7', 'r3', true);
    expect(chosen(s)).toEqual(['r3', 'r4', 'r5', 'r6', 'r7']);
    s = s.click(order, 'r5', 'r7', true);
    expect(chosen(s)).toEqual(['r3', 'r4']);
  });

  it('toggles one row without Shift or without an anchor still loaded', () => {
    expect(chosen(Selection.of(['r1']).click(order, 'r4', 'r1', false))).toEqual(['r1', 'r4']);
    expect(chosen(Selection.of(['r1']).click(order, 'r4', 'gone', true))).toEqual(['r1', 'r4']);
    expect(chosen(Selection.of(['r1']).click(order, 'r1', null, true))).toEqual([]);
  });

  it('drops ids that are no longer loaded, for good', () => {
    const s = Selection.of(['r1', 'r2']);
    const list = rows('r1', 'r2', 'r3');
    const same = s.over(list);
    expect([chosen(same), same.over(list) === same]).toEqual([['r1', 'r2'], true]);
    const narrowed = s.over(rows('r2'));
    expect(chosen(narrowed)).toEqual(['r2']);
    expect(chosen(narrowed.over(loaded))).toEqual(['r2']);
  });

  it('selects every row without listing them, and sends the ids left after a row is cleared and the list changed', () => {
    let s = Selection.all(loaded);
    expect([s.size, s.coversAll(loaded), s.hasRow('r5')]).toEqual([8, true, true]);
    s = s.click(order, 'r2', null, false);
    expect([s.size, s.coversAll(loaded), s.hasRow('r2'), s.hasRow('r3')]).toEqual([7, false, false, true]);
    // A filter: r9 is new (never chosen), r1 went, r2 stays cleared.
    const filtered = rows('r9', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8');
    s = s.over(filtered);
    expect([s.size, s.hasRow('r9'), s.hasRow('r2'), s.hasRow('r3')]).toEqual([6, false, false, true]);
    expect(s.list()).toEqual(['r3', 'r4', 'r5', 'r6', 'r7', 'r8']);
    // r1 doesn't come back with the filter cleared.
    expect(s.over(loaded).list()).toEqual(['r3', 'r4', 'r5', 'r6', 'r7', 'r8']);
  });

  it('keeps every row chosen when only the documents change, and follows Shift ranges', () => {
    const s = Selection.all(loaded).click(order, 'r4', null, false);
    const same = rows(...order);
    const moved = s.over(same);
    expect(moved.list()).toEqual(['r1', 'r2', 'r3', 'r5', 'r6', 'r7', 'r8']);
    expect(moved.over(same)).toBe(moved);
    // r6 … r8 take r8's new state (cleared); from a cleared row a range comes back on, from a chosen one it clears.
    const cleared = moved.click(order, 'r8', 'r6', true);
    expect(cleared.list()).toEqual(['r1', 'r2', 'r3', 'r5']);
    expect(cleared.click(order, 'r4', 'r8', true).list()).toEqual(order);
    expect(cleared.click(order, 'r3', 'r8', true).list()).toEqual(['r1', 'r2']);
    // Every row cleared one by one is no selection.
    expect(order.reduce((x, id) => x.click(order, id, null, false), Selection.all(loaded)).size).toBe(0);
  });

  it('answers for any id, not only the rows', () => {
    const s = Selection.all(loaded).click(order, 'r2', null, false);
    expect([s.has('r1'), s.has('r2'), s.has('elsewhere')]).toEqual([true, false, false]);
    expect([Selection.of(['r1']).has('r1'), Selection.of(['r1']).has('elsewhere')]).toEqual([true, false]);
    expect(Selection.all([])).toBe(Selection.none);
  });
});

describe('library sort of numeric columns', () => {
  // The packed fast path against a plain stable sort, with ties, gaps and odd values.
  const list = Array.from({ length: 400 }, (_, i) =>
    track({
      id: String(i),
      bpm: i % 9 === 0 ? null : 100 + ((i * 37) % 50) + (i % 3) * 0.25,
      musical_key: i % 11 === 0 ? 'x' : `${1 + ((i * 7) % 12)}${i % 2 ? 'B' : 'A'}`,
      rating: i % 6,
      liked: i % 4 === 0,
      kept_at: i % 5 === 0 ? null : 1_790_000_000 + ((i * 7919) % 1000),
      first_seen_at: 1_780_000_000 + i,
      duration_ms: i % 13 === 0 ? null : 60_000 + ((i * 31) % 500) * 1000
    })
  );
  it.each(['bpm', 'key', 'rating', 'added', 'time'] as SortKey[])('%s sorts as the plain stable sort does, both ways', (key) => {
    for (const dir of ['asc', 'desc'] as const) {
      const sign = dir === 'asc' ? 1 : -1;
      const want = list
        .map((t, i) => ({ t, i, v: sortValue(tax, key, t) as number }))
        .sort((a, b) => (a.v - b.v) * sign || a.i - b.i)
        .map((k) => k.t.id);
      expect(ids(sortTracks(tax, list, key, dir))).toEqual(want);
    }
  });
});

describe('library sort against the plain comparator', () => {
  // The order the table always had: each key compared with `<` (texts code unit by code unit,
  // lower-cased titles and artists; BPM in thousandths), equal keys in the list's order.
  function plain(list: readonly Track[], key: SortKey, dir: 'asc' | 'desc'): string[] {
    const sign = dir === 'asc' ? 1 : -1;
    return list
      .map((t, i) => ({ t, i, v: key === 'bpm' ? Math.round((t.bpm ?? 0) * 1000) : sortValue(tax, key, t) }))
      .sort((a, b) => (a.v < b.v ? -sign : a.v > b.v ? sign : a.i - b.i))
      .map((k) => k.t.id);
  }
  const TEXTS = [
    '', ' ', '  lead', 'lead', 'a', 'A', 'ab', 'a b', 'Ab', 'a\u0000b', 'á', 'Á', 'à', 'ä', 'b', 'B', 'e', 'é', 'É', 'f', 'z', 'Z',
    '9', '10', '2 Many', 'Track 9', 'Track 10', 'track 9', 'Track 09', 'ß', 'SS', 'ss', 'İstanbul', 'istanbul', 'ÿ', 'Ÿ', 'Ā',
    'Ωmega', 'ω', '東京', '日本', '😀 smile', '\uFF21 wide', '\uFFFF', 'Zoë', 'zoe', 'zoë', 'Café del Mar', 'cafe del mar'
  ];
  // Every text three times (ties), in an order of their own, as titles (or file names when the
  // title is empty), artists, batches and codes, with BPMs, keys and times beside them.
  const rows = Array.from({ length: TEXTS.length * 3 }, (_, i) => TEXTS[(i * 7) % TEXTS.length]!);
  const CODES = [null, 'DNB', 'DNB.LIQ', 'DH', 'ODD', 'GONE', 'dnb', ''];
  const tricky = rows.map((text, i) =>
    track({
      id: `r${i}`,
      title: i % 5 === 0 ? null : text,
      file_name: `${text}.mp3`,
      artist: i % 4 === 0 ? null : text,
      batch: i % 6 === 0 ? null : text,
      genre_code: CODES[i % CODES.length]!,
      energy: i % 3,
      bpm: i % 8 === 0 ? null : [120, 120.0004, 119.9996, 0.5, 174, 1e-9, 999.9999][i % 7]!,
      musical_key: ['1A', '12B', ' 1a ', 'x', null, '10A'][i % 6]!,
      rating: i % 6,
      liked: i % 2 === 0,
      kept_at: i % 3 === 0 ? null : [2 ** 40, -5, 0, 1_790_000_000][i % 4]!,
      first_seen_at: i,
      duration_ms: i % 9 === 0 ? null : [2 ** 33 + 1, 1, 2 ** 33][i % 3]!
    })
  );
  // Random texts from a few tricky units: long shared prefixes, runs past the radix passes' sizes.
  let seed = 7;
  const next = () => (seed = (seed * 48271) % 2147483647);
  const UNITS = ['a', 'A', 'b', ' ', 'é', 'É', '0', '9', '\u0000', 'ÿ', 'Ā', '東', '\uD83D', '\uDE00'];
  const random = Array.from({ length: 3000 }, (_, i) => {
    const text = Array.from({ length: next() % 7 }, () => UNITS[next() % UNITS.length]).join('');
    return track({ id: `q${i}`, title: `track ${text}`, artist: text, batch: text, bpm: (next() % 200) / 8 });
  });

  it.each(SORT_KEYS.map((k) => [k]))('%s: the same order both ways', (key) => {
    for (const list of [tricky, tricky.slice(0, 20), random]) {
      for (const dir of ['asc', 'desc'] as const) {
        expect(ids(sortTracks(tax, list, key, dir)), `${key} ${dir} of ${list.length}`).toEqual(plain(list, key, dir));
      }
    }
  });

  it('orders texts and whole numbers by radix as by comparing them (long lists take those sorts)', () => {
    const texts = [...rows, ...random.map((t) => t.artist!)];
    const numbers = Float64Array.from(tricky.flatMap((t, i) => [t.kept_at ?? i, (t.duration_ms ?? 0) - 2 ** 34, i % 3]));
    const compared = <K>(keys: ArrayLike<K>, dir: 'asc' | 'desc') => {
      const sign = dir === 'asc' ? 1 : -1;
      return Array.from({ length: keys.length }, (_, i) => i).sort((a, b) => (keys[a]! < keys[b]! ? -sign : keys[a]! > keys[b]! ? sign : a - b));
    };
    for (const dir of ['asc', 'desc'] as const) {
      expect([...textOrder(texts, dir)]).toEqual(compared(texts, dir));
      expect([...numberOrder(numbers, dir)!]).toEqual(compared(numbers, dir));
    }
    expect(numberOrder(Float64Array.of(1, 0.5), 'asc')).toBeNull();
  });

  it('sorts a list again the same once its keys are made, and after the taxonomy changed', () => {
    const first = ids(sortTracks(tax, tricky, 'code', 'asc'));
    expect(ids(sortTracks(tax, tricky, 'code', 'asc'))).toEqual(first);
    const renumbered = { ...tax, families: tax.families.map((f, i) => ({ ...f, number: 50 - i })) };
    const want = tricky
      .map((t, i) => ({ t, i, v: crateKey(renumbered, t) }))
      .sort((a, b) => (a.v < b.v ? -1 : a.v > b.v ? 1 : a.i - b.i))
      .map((k) => k.t.id);
    expect(ids(sortTracks(renumbered, tricky, 'code', 'asc'))).toEqual(want);
    expect(want).not.toEqual(first);
  });
});
