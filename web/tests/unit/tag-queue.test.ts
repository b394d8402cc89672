import { describe, expect, it } from 'vitest';
import type { Batch, Track } from '../../src/lib/api/types';
import { batchHref, batchRows, displayOrder, needsTagging, nextToTag, startTrack, upNext } from '../../src/lib/tag/queue';
import { track } from './player-fakes';

const ids = (list: (Track | null)[]) => list.map((t) => t?.id ?? null);
const done = { genre_code: 'DNB', energy: 3, to_confirm: false };
const all = () => true;

describe('to tag queue', () => {
  it.each([
    [{ genre_code: null, energy: 0, to_confirm: false }, true],
    [{ genre_code: 'DNB', energy: 0, to_confirm: false }, true],
    [{ genre_code: null, energy: 4, to_confirm: false }, true],
    [{ genre_code: 'DNB', energy: 4, to_confirm: true }, true],
    [done, false]
  ])('needsTagging(%j) = %s', (t, want) => {
    expect(needsTagging(t)).toBe(want);
  });

  const batches: Batch[] = [
    { name: '20261019', folder: 'Library', total: 3, untagged: 2 },
    { name: '20261019', folder: 'Second', total: 2, untagged: 1 },
    { name: '20260901', folder: 'Library', total: 1, untagged: 0 },
    { name: null, folder: 'Library', total: 4, untagged: 4 }
  ];

  it.each([
    ['newest_first', ['20261019', '20260901', '']],
    ['oldest_first', ['20260901', '20261019', '']]
  ])('%s lists named batches in that order, unbatched last; one row per name', (order, names) => {
    const rows = batchRows(batches, order);
    expect(rows.map((r) => r.name)).toEqual(names);
    const both = rows.find((r) => r.name === '20261019')!;
    expect([both.total, both.untagged, [...both.folders].sort()]).toEqual([5, 3, ['Library', 'Second']]);
  });

  it('addresses batches with encoded names and tracks', () => {
    expect(batchHref('')).toBe('/tag?b=');
    expect(batchHref('Odd & #1', 'a/b')).toBe('/tag?b=Odd%20%26%20%231&t=a%2Fb');
    expect(batchHref('20261019', null, true)).toBe('/tag?b=20261019&go');
  });

  // a b c d e: b and d are tagged; c can't play.
  const list = ['a', 'b', 'c', 'd', 'e'].map((id) => track({ id, ...(id === 'b' || id === 'd' ? done : {}) }));
  const playable = (t: Track) => t.id !== 'c';

  it.each([
    ['a', 'e'],
    ['c', 'e'],
    ['e', 'a'],
    ['b', 'e']
  ])('next to tag after %s is %s (wrapping, skipping tagged and unplayable)', (from, want) => {
    expect(nextToTag(list, from, playable)?.id).toBe(want);
  });

  it('next to tag takes an unplayable track when nothing else is left, and none when all are tagged', () => {
    const two = [track({ id: 'x' }), track({ id: 'y' })];
    expect(nextToTag(two, 'x', () => false)?.id).toBe('y');
    expect(nextToTag([track({ id: 'x', ...done })], 'x', all)).toBeNull();
    expect(nextToTag([track({ id: 'x' })], 'x', all)).toBeNull();
  });

  it('orders untagged first, then tagged; up next wraps without the open one', () => {
    expect(ids(displayOrder(list))).toEqual(['a', 'c', 'e', 'b', 'd']);
    const untagged = list.filter(needsTagging);
    expect(ids(upNext(untagged, 'c'))).toEqual(['e', 'a']);
    expect(ids(upNext(untagged, 'b'))).toEqual(['a', 'c', 'e']);
  });

  it.each([
    ['e', 'e'],
    [null, 'a'],
    ['b', 'a']
  ])('start tagging with the player on %s begins at %s', (playing, want) => {
    expect(startTrack(list.filter(needsTagging), playing, playable)?.id).toBe(want);
  });

  it('start tagging skips an unplayable first track', () => {
    const untagged = [track({ id: 'c' }), track({ id: 'e' })];
    expect(startTrack(untagged, null, playable)?.id).toBe('e');
    expect(startTrack([], null, playable)).toBeNull();
  });
});
