import { describe, expect, it } from 'vitest';
import type { FolderInfo, Track, TrackQuery } from '../../src/lib/api/types';
import type { TrackChange } from '../../src/lib/data/news.svelte';
import { askChangedRows } from '../../src/lib/library/changed-rows';
import { AddedTimes, MAX_NEWEST_TIES, countsMove, likelyTies, listStep, placeRows, rowIds, rowsQuery } from '../../src/lib/library/changes';

const folder = (name: string, role: 'inbox' | 'library') => ({ name, role }) as FolderInfo;
const folders = [folder('Inbox', 'inbox'), folder('Library', 'library'), folder('Vinyl', 'library')];

function change(partial: Partial<TrackChange>): TrackChange {
  return { change: 'keep', ids: new Set(['a']), folders: new Set(), counts: new Map(), releases: new Set(), batches: null, fields: null, edited: null, ...partial };
}
const keepToLibrary = change({ folders: new Set(['Inbox', 'Library']) });
const inboxOnly = change({ change: 'discard', folders: new Set(['Inbox']) });
const scan = change({ change: 'scan', ids: null, folders: new Set(['Library']) });
const edit = (fields: string[], where = 'Library') => change({ change: 'edit', folders: new Set([where]), fields: new Set(fields), edited: new Set(fields) });
// A bulk edit: its tracks named, their documents not come.
const bulk = (fields: string[], ids = ['a', 'b']) => change({ change: 'edit', ids: new Set(ids), folders: new Set(['Library']), edited: new Set(fields) });

describe('what a change asks of a Library list and its counts', () => {
  const all: TrackQuery = { role: 'library', sort: 'added', limit: 5000 };
  it.each([
    ['a keep into the library', keepToLibrary, all, 'rows', true],
    ['a change in the Inbox only', inboxOnly, all, 'none', false],
    ['a keep, for a list of another library folder', keepToLibrary, { ...all, folder: 'Vinyl' }, 'none', false],
    ['a keep, for an Inbox folder shown in the Library', keepToLibrary, { role: 'inbox', folder: 'Inbox' }, 'rows', true],
    ['a scan, which names no tracks', scan, all, 'reload', true],
    ['a rating, for a list that filters by none', edit(['rating']), all, 'none', false],
    ['a rating, for a list of 4 stars and up', edit(['rating']), { ...all, rating_gte: 4 }, 'rows', true],
    ['a genre, for a crate list', edit(['genre_code']), { ...all, genre: 'DNB' }, 'rows', true],
    ['a genre, for the whole library (counts by code)', edit(['genre_code']), all, 'none', true],
    ['an energy, for the untagged', edit(['energy']), { ...all, untagged: true }, 'rows', true],
    ['a rating of an Inbox track', edit(['rating'], 'Inbox'), { ...all, rating_gte: 4 }, 'none', false]
  ] as const)('%s', (_, c, q, step, counts) => {
    expect(listStep(c, q, folders)).toBe(step);
    expect(countsMove(c, q, folders)).toBe(counts);
  });

  it.each([
    ['a bulk like, for a list that filters by none: the rows held only', bulk(['liked']), all, ['a'], false],
    ['a bulk like, for the liked: every row named', bulk(['liked']), { ...all, liked: true }, ['a', 'b'], true],
    ['a bulk genre, for the whole library: the rows held, and the counts', bulk(['genre_code']), all, ['a'], true],
    ['a bulk rating of rows not held: nothing', bulk(['rating'], ['b', 'c']), all, [], false],
    ['a keep: every row named', keepToLibrary, all, ['a'], true]
  ] as const)('%s', (_, c, q, ids, counts) => {
    const held = [{ id: 'a' }, { id: 'x' }] as Track[];
    expect(listStep(c, q, folders)).toBe('rows');
    expect([...rowIds(c, q, held)]).toEqual(ids);
    expect(countsMove(c, q, folders)).toBe(counts);
  });

  it('asks for the changed rows of the same filter, without its page', () => {
    expect(rowsQuery({ ...all, q: 'x', offset: 200 }, new Set(['a', 'b']))).toEqual({ role: 'library', sort: 'added', q: 'x', ids: 'a,b' });
  });

  it('puts the answer in place: a row that keeps its added time keeps its place, one that comes goes where the server orders it', () => {
    // The list in the server's order: the added time, newest first, then the path (not known here).
    const t = (id: string, at: number, rating = 0) => ({ id, first_seen_at: at, kept_at: null, rating }) as Track;
    const list = [t('x', 30), t('a', 20), t('y', 20), t('b', 10)];
    const named = new Set(['a', 'b', 'c']);
    const withRows = (l: readonly Track[], ids: Set<string>, rows: Track[]) => placeRows(l, ids, rows).tracks;
    // Rated in place; gone; nothing comes.
    expect(placeRows(list, named, [t('a', 20, 5)])).toEqual({ tracks: [t('x', 30), t('a', 20, 5), t('y', 20)], left: [t('b', 10)], unasked: new Set() });
    expect(withRows(list, new Set(['z']), [])).toEqual(list);
    // A row that comes at a time held rows have too: they are asked for with it, and the answer's
    // order (the server's) places them all.
    expect([...placeRows(list, named, [t('a', 20, 5), t('c', 20)]).unasked]).toEqual(['y']);
    expect(withRows(list, new Set([...named, 'y']), [t('y', 20), t('c', 20), t('a', 20, 5)])).toEqual([
      t('x', 30),
      t('y', 20),
      t('c', 20),
      t('a', 20, 5)
    ]);
    // At a time of its own it goes by time: kept just now, or first seen before every other.
    expect(withRows(list, new Set(['c', 'd']), [t('c', 40), t('d', 5)])).toEqual([t('c', 40), ...list, t('d', 5)]);
    expect([...placeRows(list, new Set(['c']), [t('c', 40)]).unasked]).toEqual([]);
  });
});

describe('the rows a change asks of a held list', () => {
  const t = (id: string, at: number) => ({ id, first_seen_at: at, kept_at: null }) as Track;
  // The server's list in its order (newest added first, then the path); an answer by ids is in it.
  const server = [t('k', 30), t('x', 30), t('m', 25), t('y', 20), t('b', 20), t('a', 20), t('z', 10)];
  const fresh = (ids: Iterable<string>) => server.filter((s) => [...ids].includes(s.id));

  it.each([
    // [what, held when the change came, held when its answer came, change, ids, added times known (rows that left, documents heard), requests]
    ['a keep tying with the newest held rows: one request', ['x', 'y', 'a', 'z'], null, 'keep', ['k'], [], [['k', 'x']]],
    ['an undone delete back among the rows of its time: one request', ['x', 'y', 'a', 'z'], null, 'undo_delete', ['b'], ['b'], [['b', 'y', 'a']]],
    ['a keep at a time of its own', ['m', 'y', 'z'], null, 'keep', ['k', 'x'], [], [['k', 'x', 'm']]],
    ['a row an edit takes into a filter, its document heard with the edit: one request', ['x', 'a', 'z'], null, 'edit', ['b'], ['b'], [['b', 'a']]],
    [
      'a row coming into a filter at a time it shares: its ties asked once the answer shows them, among the rows held then',
      ['x', 'a', 'z'],
      ['x', 'y', 'a', 'z'],
      'edit',
      ['b'],
      [],
      [['b'], ['b', 'y', 'a']]
    ]
  ] as const)('%s', async (_, before, after, kind, ids, gone, requests) => {
    let held = fresh(before);
    const left = new AddedTimes();
    left.note(fresh(gone));
    const asked: string[][] = [];
    const got = await askChangedRows({
      ids: new Set(ids),
      likely: likelyTies(held, new Set(ids), change({ change: kind, ids: new Set(ids) }), left),
      ask: async (named) => {
        asked.push([...named]);
        // What the list held by the time the answer came.
        if (after) held = fresh(after);
        return { tracks: fresh(named), total: server.length };
      },
      fits: () => true,
      held: () => held
    });
    expect(asked).toEqual(requests);
    const placed = placeRows(held, got!.asked, got!.reply.tracks);
    expect(placed.unasked).toEqual(new Set());
    // As a fresh list of those rows has them.
    expect(placed.tracks.map((r) => r.id)).toEqual(fresh([...held.map((r) => r.id), ...ids]).map((r) => r.id));
  });

  it('asks for the list again when the ties take more than one request, and guesses only what one request holds', async () => {
    const held = fresh(['x', 'a', 'z']);
    const asked: string[][] = [];
    const request = (fits: (n: ReadonlySet<string>) => boolean) =>
      askChangedRows({
        ids: new Set(['b']),
        likely: new Set(['a']),
        ask: async (named) => (asked.push([...named]), { tracks: fresh(named), total: server.length }),
        fits,
        held: () => held
      });
    expect(await request((named) => named.size < 2)).toBeNull();
    expect(asked).toEqual([['b']]);
  });

  it('guesses the newest held rows only while they are few', () => {
    const many = Array.from({ length: MAX_NEWEST_TIES + 1 }, (_, i) => t(`n${i}`, 50));
    const keep = change({ change: 'keep', ids: new Set(['k']) });
    expect(likelyTies([...many, t('z', 10)], new Set(['k']), keep, new AddedTimes()).size).toBe(0);
    expect(likelyTies([...many.slice(1), t('z', 10)], new Set(['k']), keep, new AddedTimes()).size).toBe(MAX_NEWEST_TIES);
    expect(likelyTies(many, new Set(['k']), change({ change: 'edit', ids: new Set(['k']) }), new AddedTimes()).size).toBe(0);
  });
});
