import { describe, expect, it } from 'vitest';
import type { CodeCount, FolderInfo, Track, TrackPage, TrackQuery } from '../../src/lib/api/types';
import { Generation } from '../../src/lib/data/answers';
import type { TrackChange } from '../../src/lib/data/news.svelte';
import { placeRows } from '../../src/lib/library/changes';
import { listChange } from '../../src/lib/library/list-change';
import type { TrackList } from '../../src/lib/library/pages';

const row = (id: string, at: number, more: Partial<Track> = {}) =>
  ({ id, first_seen_at: at, kept_at: null, rating: 0, liked: false, revision: 1, genre_code: null, energy: 0, ...more }) as Track;

/** A promise settled by hand. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('answers to changes that cross on the way', () => {
  // The server's rows at each moment a request was answered, and the filter of the list: each
  // answer is what a request by ids read then.
  const answerOf = (rows: Track[], ids: string[], filter: (t: Track) => boolean) => {
    const asked = new Set(ids);
    const reply = rows.filter((t) => asked.has(t.id) && filter(t));
    return (v: Track[]) => placeRows(v, asked, reply).tracks;
  };
  const liked = (t: Track) => t.liked;
  const all = () => true;

  it.each([
    // [what, the list held, filter, the server's rows read by the older request, by the newer one, the list after]
    ['a rating made twice: the newer stands', [row('a', 20, { rating: 3 }), row('b', 10)], all, [row('a', 20, { rating: 4, revision: 2 })], [row('a', 20, { rating: 5, revision: 3 })], [['a', 5], ['b', 0]]],
    ['a row unliked since: it stays out of the liked', [row('a', 20, { liked: true }), row('b', 10, { liked: true })], liked, [row('a', 20, { liked: true, rating: 2, revision: 2 })], [row('a', 20, { revision: 3 })], [['b', 0]]],
    ['a row liked since: it stays in', [row('b', 10, { liked: true })], liked, [row('a', 20, { revision: 2 })], [row('a', 20, { liked: true, revision: 3 })], [['a', 0], ['b', 0]]]
  ] as const)('%s, whichever answer comes first', (_, list, filter, older, newer, after) => {
    for (const newerFirst of [true, false]) {
      const generation = new Generation<Track[]>();
      const first = generation.ask();
      const second = generation.ask();
      const olderUpdate = answerOf([...older], ['a'], filter);
      const newerUpdate = answerOf([...newer], ['a'], filter);
      let value: Track[] = [...list];
      if (newerFirst) {
        value = generation.put(second, newerUpdate, value);
        value = generation.put(first, olderUpdate, value);
      } else {
        value = generation.put(first, olderUpdate, value);
        value = generation.put(second, newerUpdate, value);
      }
      expect(value.map((t) => [t.id, t.rating])).toEqual(after);
    }
  });

  it('puts an older answer beneath every later one that came, in the order they were asked, and forgets them once none is to come', () => {
    const generation = new Generation<string[]>();
    const put = (order: number, what: string, value: string[]) => generation.put(order, (v) => [...v, what], value);
    const [a, b, c] = [generation.ask(), generation.ask(), generation.ask()];
    let value = put(c, 'c', []);
    value = put(b, 'b', value);
    expect(value).toEqual(['c', 'b', 'c']);
    value = put(a, 'a', []);
    expect(value).toEqual(['a', 'b', 'c']);
    // Nothing is to come: a new answer goes over the value as it stands.
    expect(put(generation.ask(), 'd', value)).toEqual(['a', 'b', 'c', 'd']);
    // A failed request leaves nothing to go beneath.
    const [e, f] = [generation.ask(), generation.ask()];
    value = put(f, 'f', []);
    generation.failed(e);
    expect(put(generation.ask(), 'g', value)).toEqual(['f', 'g']);
  });

  it('drops the answers of a generation a load ended, and cancels its requests', () => {
    const generation = new Generation<string[]>();
    expect(generation.live).toBe(true);
    generation.end();
    expect(generation.live).toBe(false);
    expect(generation.signal.aborted).toBe(true);
  });

  it('keeps a held row newer than the answer where it stands', () => {
    const held = [row('x', 30), row('a', 20, { rating: 5, revision: 7 })];
    expect(placeRows(held, new Set(['a']), [row('a', 20, { rating: 4, revision: 6 })]).tracks).toEqual(held);
    // An equal revision replaces (the same row); rows without revisions too.
    const same = row('a', 20, { rating: 5, revision: 7, title: 'fuller' });
    expect(placeRows(held, new Set(['a']), [same]).tracks[1]).toBe(same);
    const bare = { ...row('a', 20, { rating: 1 }), revision: undefined };
    expect(placeRows(held, new Set(['a']), [bare]).tracks[1]).toBe(bare);
  });
});

describe("the Library list's change, for the list and its counts", () => {
  const folders = [{ name: 'Inbox', role: 'inbox' }, { name: 'Library', role: 'library' }] as FolderInfo[];
  const trackKey = JSON.stringify({ role: 'library', sort: 'added', limit: 5000 } satisfies TrackQuery);
  const countsKey = JSON.stringify({ role: 'library' } satisfies TrackQuery);
  // A first scan's rows all share its second; their ids are long, as a path's hash is.
  const id = (i: number) => `${String(i).padStart(6, '0')}${'f'.repeat(34)}`;

  function library(size: number) {
    const server = Array.from({ length: size }, (_, i) => row(id(i), 100, { genre_code: i % 2 ? 'DNB' : 'HOU', energy: 1 + (i % 5) }));
    const countsOf = (): CodeCount[] => {
      const by = new Map<string, CodeCount>();
      for (const t of server) {
        const k = `${t.genre_code}/${t.energy}`;
        const c = by.get(k) ?? { code: t.genre_code, energy: t.energy, count: 0 };
        c.count += 1;
        by.set(k, c);
      }
      return [...by.values()].sort((a, b) => `${a.code}/${a.energy}`.localeCompare(`${b.code}/${b.energy}`));
    };
    const tracks = async (q: TrackQuery): Promise<TrackPage> => {
      const named = q.ids === undefined ? null : new Set(q.ids.split(','));
      return { tracks: server.filter((t) => named === null || named.has(t.id)), total: server.length, counts: q.counts ? countsOf() : undefined };
    };
    return { server, countsOf, tracks };
  }

  it.each([
    ['a keep tying with the 450 rows of a first scan', 450],
    ['a keep tying with a few rows', 3]
  ])('%s: the counts after it are a fresh load’s', async (_, size) => {
    const { server, countsOf, tracks } = library(size);
    let list: TrackList = { tracks: [...server], total: server.length, keys: new Map() };
    let counts = countsOf();
    const reloads = { counts: 0 };
    const step = listChange({
      folders: () => folders,
      countsKey: () => countsKey,
      tracks,
      reloadCounts: () => {
        reloads.counts += 1;
        counts = countsOf();
      },
      putCounts: (c, key) => {
        expect(key).toBe(countsKey);
        counts = c;
      }
    });
    // Kept now, in the same second as the scan, with a genre and energy of its own.
    server.push(row('kept', 100, { genre_code: 'TEC', energy: 3 }));
    const change: TrackChange = {
      change: 'keep',
      ids: new Set(['kept']),
      folders: new Set(['Inbox', 'Library']),
      counts: new Map(),
      releases: new Set(),
      batches: null,
      fields: null,
      edited: null
    };
    const ask = step(list, change, trackKey);
    expect(typeof ask).toBe('function');
    const update = await (ask as (s: AbortSignal) => Promise<(v: TrackList) => TrackList>)(new AbortController().signal);
    list = update(list);
    expect(counts).toEqual(countsOf());
    expect(new Set(list.tracks.map((t) => t.id))).toEqual(new Set(server.map((t) => t.id)));
    expect(reloads.counts).toBeLessThanOrEqual(1);
  });

  it('asks for the counts alone when the list is asked nothing, and beside a reload', () => {
    const { tracks } = library(2);
    const asked: string[] = [];
    const step = listChange({
      folders: () => folders,
      countsKey: () => countsKey,
      tracks,
      reloadCounts: () => asked.push('counts'),
      putCounts: () => asked.push('put')
    });
    const base: TrackChange = { change: 'edit', ids: new Set(['x']), folders: new Set(['Library']), counts: new Map(), releases: new Set(), batches: null, fields: new Set(['genre_code']), edited: new Set(['genre_code']) };
    const list: TrackList = { tracks: [], total: 0, keys: new Map() };
    expect(step(list, base, trackKey)).toBeNull();
    expect(step(list, { ...base, change: 'scan', ids: null, fields: null, edited: null }, trackKey)).toBe('reload');
    expect(step(list, { ...base, fields: new Set(['rating']), edited: new Set(['rating']) }, trackKey)).toBeNull();
    expect(asked).toEqual(['counts', 'counts']);
  });

  it('puts in only counts asked after those shown when answers cross', async () => {
    const { server, tracks } = library(2);
    const gates = [deferred<void>(), deferred<void>()];
    let n = 0;
    const shown: CodeCount[][] = [];
    const step = listChange({
      folders: () => folders,
      countsKey: () => countsKey,
      tracks: async (q) => {
        const gate = gates[n++]!;
        const answer = await tracks(q);
        await gate.promise;
        return answer;
      },
      reloadCounts: () => {},
      putCounts: (c) => shown.push(c)
    });
    const list: TrackList = { tracks: [...server], total: server.length, keys: new Map() };
    const edit = (rowId: string): TrackChange => ({ change: 'edit', ids: new Set([rowId]), folders: new Set(['Library']), counts: new Map(), releases: new Set(), batches: null, fields: null, edited: new Set(['genre_code']) });
    const signal = new AbortController().signal;
    const first = (step(list, edit(id(0)), trackKey) as (s: AbortSignal) => Promise<unknown>)(signal);
    server[1] = { ...server[1]!, genre_code: 'TEC' };
    const second = (step(list, edit(id(1)), trackKey) as (s: AbortSignal) => Promise<unknown>)(signal);
    gates[1]!.resolve();
    await second;
    gates[0]!.resolve();
    await first;
    expect(shown).toHaveLength(1);
    expect(shown[0]!.some((c) => c.code === 'TEC')).toBe(true);
  });
});
