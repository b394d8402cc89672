import { describe, expect, it } from 'vitest';
import type { FolderInfo, Track, TrackQuery } from '../../src/lib/api/types';
import type { TrackChange } from '../../src/lib/data/news.svelte';
import { countsMove, keyOrder, listStep, placeRows, rowIds, rowsQuery } from '../../src/lib/library/changes';
import { withRows } from '../../src/lib/library/pages';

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
    // The list in the server's order: the added time, newest first, then the key (the path).
    const t = (id: string, at: number, rating = 0) => ({ id, first_seen_at: at, kept_at: null, rating }) as Track;
    const list = [t('x', 30), t('a', 20), t('y', 20), t('b', 10)];
    const keyOf = (id: string) => `/m/${id}.mp3`;
    const named = new Set(['a', 'b', 'c']);
    const withRows = (l: readonly Track[], ids: Set<string>, rows: Track[]) => placeRows(l, ids, rows, keyOf).tracks;
    // Rated in place; gone; nothing comes.
    expect(placeRows(list, named, [t('a', 20, 5)], keyOf)).toEqual({ tracks: [t('x', 30), t('a', 20, 5), t('y', 20)], left: [t('b', 10)] });
    expect(withRows(list, new Set(['z']), [])).toEqual(list);
    // A row that comes at a time held rows have too goes among them by its key, none of them asked.
    expect(withRows(list, named, [t('a', 20, 5), t('c', 20)])).toEqual([t('x', 30), t('a', 20, 5), t('c', 20), t('y', 20)]);
    expect(withRows(list, new Set(['z', 'w']), [t('z', 20), t('w', 30)])).toEqual([t('w', 30), t('x', 30), t('a', 20), t('y', 20), t('z', 20), t('b', 10)]);
    // At a time of its own it goes by time: kept just now, or first seen before every other.
    expect(withRows(list, new Set(['c', 'd']), [t('c', 40), t('d', 5)])).toEqual([t('c', 40), ...list, t('d', 5)]);
    // Without keys (a list asked without them) it goes after the rows of its time.
    expect(placeRows(list, new Set(['c']), [t('c', 20)]).tracks).toEqual([t('x', 30), t('a', 20), t('y', 20), t('c', 20), t('b', 10)]);
  });

  it.each([
    ['a', 'b', -1],
    ['ab', 'a', 1],
    ['same', 'same', 0],
    // UTF-8's order is code point order: U+1F600 (a surrogate pair) after U+FF5E, which UTF-16 units put first.
    ['\u{1F600}', '\uFF5E', 1],
    ['\uFF5E', '\u{1F600}', -1],
    ['\u{1F600}', '\u00E9', 1],
    ['\u{1F601}', '\u{1F600}', 1]
  ])('orders %j against %j as the server does: %d', (a, b, sign) => {
    expect(Math.sign(keyOrder(a, b))).toBe(sign);
  });
});

describe('the rows a change puts into a held list', () => {
  // The server: rows in its order, many of them found by one scan in the same second.
  const t = (id: string, at: number) => ({ id, first_seen_at: at, kept_at: null }) as Track;
  const key = (id: string) => `/m/${id}.mp3`;
  const server = [
    t('k', 30),
    ...Array.from({ length: 1000 }, (_, i) => t(`s${String(i).padStart(4, '0')}`, 20)),
    t('z', 10)
  ].sort((a, b) => b.first_seen_at - a.first_seen_at || key(a.id).localeCompare(key(b.id)));
  const page = (rows: Track[]) => ({ tracks: rows, total: server.length, keys: rows.map((r) => key(r.id)) });

  it.each([
    // [what, ids the change names, rows of them the list didn't hold, rows of them gone from the server]
    ['a row back among the 1,000 of its second (an undone delete)', ['s0500'], ['s0500'], []],
    ['two rows of that second gone (deleted) and one back', ['s0001', 's0999', 's0250'], ['s0250'], ['s0001', 's0999']],
    ['a keep at a time of its own, with an edit of a tied row', ['k', 's0700'], ['k'], []]
  ])('%s: each where a fresh list has it', (_, ids, come, gone) => {
    const held = server.filter((r) => !come.includes(r.id));
    const list = { tracks: held, total: held.length, keys: new Map(held.map((r) => [r.id, key(r.id)])) };
    const now = server.filter((r) => !gone.includes(r.id));
    const placed = withRows(list, new Set(ids), page(now.filter((r) => ids.includes(r.id))));
    expect(placed.tracks.map((r) => r.id)).toEqual(now.map((r) => r.id));
    expect([...placed.keys.keys()].sort()).toEqual(now.map((r) => r.id).sort());
  });
});
