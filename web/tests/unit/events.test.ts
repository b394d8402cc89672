import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ALL_TOPICS } from '../../src/lib/data/news.svelte';
import { releaseKey } from '../../src/lib/data/news.svelte';
import { changeOf, EventStore, RECONNECT_MAX_MS } from '../../src/lib/stores/events.svelte';
import { FakeSource } from './fakes';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function store(visible = true, loadedBefore?: () => boolean) {
  // Each invalidation is one refresh of what it names.
  const refresh = vi.fn();
  const loadTaxonomy = vi.fn();
  const track = vi.fn();
  const lost = vi.fn();
  const reopened = vi.fn();
  const sources: FakeSource[] = [];
  const s = new EventStore({
    invalidate: refresh,
    track,
    lost,
    reopened,
    loadTaxonomy,
    loadedBefore,
    visible: () => visible,
    open: () => {
      const source = new FakeSource();
      sources.push(source);
      return source;
    }
  });
  return { s, refresh, loadTaxonomy, track, lost, reopened, sources };
}

describe('refresh coalescing', () => {
  it('three events 100 ms apart give one refresh 250 ms after the last', () => {
    const { s, refresh } = store();
    for (let i = 0; i < 3; i++) {
      s.handle(JSON.stringify({ type: 'tracks.changed' }));
      vi.advanceTimersByTime(100);
    }
    expect(refresh).not.toHaveBeenCalled();
    vi.advanceTimersByTime(149);
    expect(refresh).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('a steady trickle goes out 1 s after the first event of each burst, however many follow', () => {
    const { s, refresh } = store();
    const start = Date.now();
    const at: number[] = [];
    refresh.mockImplementation(() => at.push(Date.now() - start));
    // An event every 150 ms for 3 s: never 250 ms quiet.
    for (let t = 0; t <= 3000; t += 150) {
      s.handle(JSON.stringify({ type: 'tracks.changed' }));
      vi.advanceTimersByTime(150);
    }
    vi.advanceTimersByTime(1000);
    // Bursts begin at 0, 1050 and 2100 ms; the last one's final event at 3000 ms waits no longer either.
    expect(at).toEqual([1000, 2050, 3100]);
  });

  it('one invalidation names every topic of the burst', () => {
    const { s, refresh } = store();
    s.handle(JSON.stringify({ type: 'track.updated', data: { id: 'a', role: 'library' } }));
    s.handle(JSON.stringify({ type: 'batch.created', data: '20261019' }));
    vi.advanceTimersByTime(250);
    expect(refresh.mock.calls).toEqual([[['counts', 'folders']]]);
  });
});

describe('events', () => {
  const track = { id: 't1', title: '<img src=x onerror=alert(1)>' };
  it.each([
    [{ type: 'track.updated', data: track }, { refresh: ['counts'] }],
    [{ type: 'track.updated', data: { ...track, role: 'inbox' } }, { refresh: ['counts', 'releases'] }],
    [{ type: 'tracks.changed' }, { refresh: ALL_TOPICS }],
    [{ type: 'batch.created' }, { refresh: ['folders'] }],
    [{ type: 'taxonomy.updated' }, { refresh: ALL_TOPICS, taxonomy: 1 }],
    [{ type: 'job.progress', data: { id: 'j1', kind: 'retag', status: 'running', done: 1, total: 2, failed: 0, message: null } }, {}],
    [{ type: 'tag.error', data: { id: 't1', error: 'disk full' } }, { toast: "Couldn't write tags to a file: disk full" }],
    [{ type: 'delete.error', data: { id: 't1', error: 'busy' } }, { refresh: ALL_TOPICS, toast: "Couldn't delete a file, so it's back: busy" }],
    [
      { type: 'folder_move.error', data: { folder: 'A & B', error: 'exists' } },
      { toast: "Couldn't take the folder \u201cA & B\u201d out of the Inbox, so it's still there: exists" }
    ],
    [{ type: 'config.error', data: 'line 3: bad' }, { toast: 'taxonomy.toml has an error, so the previous version is still in use: line 3: bad' }],
    [{ type: 'rekordbox.exported' }, { refresh: ['rekordbox'], exported: 1 }],
    [{ type: 'something.new', data: 1 }, {}],
    ['not json {', {}],
    ['null', {}]
  ])('%j', (event, effect: { refresh?: readonly string[]; taxonomy?: number; toast?: string; exported?: number }) => {
    const { s, refresh, loadTaxonomy } = store();
    s.handle(typeof event === 'string' ? event : JSON.stringify(event));
    vi.advanceTimersByTime(250);
    expect(refresh.mock.calls).toEqual(effect.refresh ? [[[...effect.refresh]]] : []);
    expect(loadTaxonomy).toHaveBeenCalledTimes(effect.taxonomy ?? 0);
    expect(s.toasts.map((t) => [t.tone, t.message])).toEqual(effect.toast ? [['error', effect.toast]] : []);
    expect(s.exported).toBe(effect.exported ?? 0);
  });

  it('hands on every track heard at once, in order, and keeps the latest job per id', () => {
    const { s, track } = store();
    s.handle(JSON.stringify({ type: 'track.updated', data: { id: 'a' } }));
    s.handle(JSON.stringify({ type: 'track.updated', data: { id: 'b' } }));
    expect(track.mock.calls).toEqual([[{ id: 'a' }], [{ id: 'b' }]]);
    for (const done of [1, 2]) s.handle(JSON.stringify({ type: 'job.progress', data: { id: 'j', done } }));
    expect(s.jobs).toEqual({ j: { id: 'j', done: 2 } });
  });
});

describe('described changes', () => {
  const keep = {
    type: 'tracks.changed',
    change: 'keep',
    ids: ['a'],
    folders: [{ name: 'Inbox', counts: { tracks: 3, unreadable: 0, missing: 0, untriaged: 3 } }, { name: 'Library', counts: { tracks: 1, unreadable: 0, missing: 0, untriaged: 0 } }],
    releases: [{ folder: 'Inbox', key: 'Rel' }],
    batches: [{ name: '20261019', folder: 'Library', total: 1, untagged: 1 }]
  };
  function described() {
    const changed = vi.fn();
    const refresh = vi.fn();
    const s = new EventStore({ invalidate: refresh, changed, loadTaxonomy: vi.fn() });
    return { s, changed, refresh };
  }

  it('go to the views as one, 250 ms after the burst, and invalidate no topic', () => {
    const { s, changed, refresh } = described();
    const before = s.epoch;
    s.handle(JSON.stringify(keep));
    vi.advanceTimersByTime(200);
    s.handle(JSON.stringify({ type: 'track.updated', data: { id: 't', folder: 'Library', role: 'library' }, change: 'edit', fields: ['rating'] }));
    expect(s.epoch).toBe(before + 2);
    vi.advanceTimersByTime(249);
    expect(changed).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(refresh).not.toHaveBeenCalled();
    expect(changed.mock.calls).toEqual([
      [
        {
          change: 'mixed',
          ids: new Set(['a', 't']),
          folders: new Set(['Inbox', 'Library']),
          counts: new Map(keep.folders.map((f) => [f.name, f.counts])),
          releases: new Set([releaseKey('Inbox', 'Rel')]),
          // The edit's news told of no batch: the batches are asked again.
          batches: null,
          fields: null,
          edited: null
        }
      ]
    ]);
  });

  it('a burst that reloads every topic (a lag, an older server) tells no change', () => {
    const { s, changed, refresh } = described();
    s.handle(JSON.stringify(keep));
    for (const plain of [{ type: 'tracks.changed' }, { type: 'track.updated', data: { id: 't', role: 'library' } }]) {
      s.handle(JSON.stringify(plain));
    }
    vi.advanceTimersByTime(250);
    expect(changed).not.toHaveBeenCalled();
    expect(refresh.mock.calls).toEqual([[[...ALL_TOPICS]]]);
  });

  it('one track\'s edit brings its document; a bulk edit names its tracks and fields, or past the limit its folders only', () => {
    const { s, changed } = described();
    const bulk = { type: 'tracks.changed', change: 'edit', folders: [{ name: 'Library' }], releases: [], batches: [], fields: ['liked'] };
    const cases: [object, object][] = [
      [
        { type: 'track.updated', data: { id: 't', folder: 'Library', role: 'library' }, change: 'edit', fields: ['rating'], batches: [] },
        { ids: new Set(['t']), fields: new Set(['rating']), edited: new Set(['rating']), batches: [] }
      ],
      [{ ...bulk, ids: ['a', 'b'] }, { ids: new Set(['a', 'b']), fields: null, edited: new Set(['liked']) }],
      [bulk, { ids: null, fields: null, edited: new Set(['liked']) }]
    ];
    for (const [event, told] of cases) {
      s.handle(JSON.stringify(event));
      vi.advanceTimersByTime(250);
      expect(changed.mock.lastCall![0]).toMatchObject({ change: 'edit', folders: new Set(['Library']), ...told });
    }
    // A burst naming more ids than are followed one by one names none.
    for (let i = 0; i < 3; i++) s.handle(JSON.stringify({ ...bulk, ids: Array.from({ length: 400 }, (_, j) => `${i}-${j}`) }));
    vi.advanceTimersByTime(250);
    expect(changed).toHaveBeenCalledTimes(cases.length + 1);
    expect(changed.mock.lastCall![0]).toMatchObject({ ids: null, edited: new Set(['liked']) });
  });

  it("the tag writer's run is one change naming its tracks, asked for by id like a bulk edit's", () => {
    const { s, changed, refresh } = described();
    s.handle(JSON.stringify({ type: 'tracks.changed', change: 'tags', ids: ['a', 'b'], folders: [{ name: 'Library' }], releases: [], batches: [] }));
    vi.advanceTimersByTime(250);
    expect(refresh).not.toHaveBeenCalled();
    expect(changed.mock.lastCall![0]).toMatchObject({ change: 'tags', ids: new Set(['a', 'b']), folders: new Set(['Library']), fields: null });
  });

  it('a scan names folders, not tracks', () => {
    const change = changeOf({ type: 'tracks.changed', change: 'scan', folders: [{ name: 'Inbox', counts: { tracks: 1, unreadable: 0, missing: 0, untriaged: 1 } }], releases: [] }, null);
    expect(change).toMatchObject({ ids: null, folders: new Set(['Inbox']), batches: null, fields: null });
  });
});

describe('the stream', () => {
  it('refreshes after every (re)opening and reopens with a back-off after the browser gave up', () => {
    const { s, refresh, lost, sources } = store();
    s.connect();
    s.connect();
    expect(sources).toHaveLength(1);
    sources[0]!.open();
    vi.advanceTimersByTime(250);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(s.connected).toBe(true);

    // A dropped connection that the browser retries by itself: nothing to do but wait, after one
    // check that the computer still answers.
    sources[0]!.fail(0);
    expect(s.connected).toBe(false);
    sources[0]!.fail(0);
    expect(lost).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(60_000);
    expect(sources).toHaveLength(1);
    sources[0]!.open();
    vi.advanceTimersByTime(250);
    expect(refresh).toHaveBeenCalledTimes(2);

    // A 502 from the relay: the browser stops for good; reopen after 1 s, then 2 s, 4 s, ...
    const delays: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = sources.length;
      sources.at(-1)!.fail(2);
      let waited = 0;
      while (sources.length === before) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      delays.push(waited);
      expect(sources.at(-2)!.closed).toBe(true);
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, RECONNECT_MAX_MS, RECONNECT_MAX_MS]);
    sources.at(-1)!.open();
    vi.advanceTimersByTime(250);
    expect(refresh).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['before start-up loaded anything: no refresh', false, 0],
    ['after start-up loaded the pages: a refresh', true, 1]
  ])('the first opening %s; a reopening after a loss always refreshes and asks for the version', (_, loaded, first) => {
    const { s, refresh, reopened, sources } = store(true, () => loaded);
    s.connect();
    sources[0]!.open();
    vi.advanceTimersByTime(250);
    expect(refresh).toHaveBeenCalledTimes(first);
    expect(reopened).not.toHaveBeenCalled();
    sources[0]!.fail(0);
    sources[0]!.open();
    vi.advanceTimersByTime(250);
    expect(refresh).toHaveBeenCalledTimes(first + 1);
    expect(reopened).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['opens', (src: FakeSource) => src.open(), true],
    ['fails', (src: FakeSource) => src.fail(2), true],
    ['says nothing', () => {}, false]
  ])('start-up waits for the stream until it %s, for 1 s at most', async (_, act, atOnce) => {
    const { s, sources } = store(true, () => false);
    s.connect();
    let settled = false;
    void s.whenOpen(1000).then(() => (settled = true));
    vi.advanceTimersByTime(10);
    act(sources[0]!);
    await Promise.resolve();
    expect(settled).toBe(atOnce);
    vi.advanceTimersByTime(989);
    await Promise.resolve();
    expect(settled).toBe(atOnce);
    vi.advanceTimersByTime(1);
    await Promise.resolve();
    expect(settled).toBe(true);
  });

  it('an open stream lets start-up go at once, and its first opening refreshes nothing', async () => {
    let loaded = false;
    const { s, refresh, sources } = store(true, () => loaded);
    s.connect();
    const waiting = s.whenOpen(1000).then(() => (loaded = true));
    sources[0]!.open();
    await waiting;
    vi.advanceTimersByTime(1000);
    expect(refresh).not.toHaveBeenCalled();
    let again = false;
    void s.whenOpen(1000).then(() => (again = true));
    await Promise.resolve();
    expect(again).toBe(true);
  });

  it('moves its epoch on every event that refreshes and on a failed stream, not on the others', () => {
    const { s, sources } = store(true, () => false);
    s.connect();
    sources[0]!.open();
    const at = s.epoch;
    s.handle(JSON.stringify({ type: 'job.progress', data: { id: 'j', kind: 'scan' } }));
    s.handle(JSON.stringify({ type: 'rekordbox.exported' }));
    expect(s.epoch).toBe(at);
    s.handle(JSON.stringify({ type: 'tracks.changed' }));
    expect(s.epoch).toBe(at + 1);
    sources[0]!.fail(0);
    expect(s.epoch).toBe(at + 2);
  });

  it.each([
    ['open, heard nothing', 1, [], { connected: true, refresh: 0, epoch: 0 }],
    ['open, heard a change', 1, [{ type: 'tracks.changed' }], { connected: true, refresh: 1, epoch: 1 }],
    ['still connecting', 0, [], { connected: false, refresh: 0, epoch: 0 }]
  ])('takes over a stream the page opened first: %s', (_, readyState, heard, expected) => {
    const early = Object.assign(new FakeSource(), { readyState, heard: heard.map((e) => JSON.stringify(e)) });
    const refresh = vi.fn();
    const s = new EventStore({ invalidate: refresh, loadTaxonomy: vi.fn(), loadedBefore: () => false, open: () => early });
    s.connect();
    vi.advanceTimersByTime(1000);
    expect({ connected: s.connected, refresh: refresh.mock.calls.length, epoch: s.epoch }).toEqual(expected);
    if (readyState === 0) {
      early.open();
      expect(s.connected).toBe(true);
    }
  });

  it('a hidden page waits to be shown, then reopens at once', () => {
    let visible = true;
    const sources: FakeSource[] = [];
    const s = new EventStore({
      invalidate: vi.fn(),
      loadTaxonomy: vi.fn(),
      visible: () => visible,
      open: () => {
        const source = new FakeSource();
        sources.push(source);
        return source;
      }
    });
    s.connect();
    visible = false;
    sources[0]!.fail(2);
    vi.advanceTimersByTime(120_000);
    expect(sources).toHaveLength(1);
    visible = true;
    s.wake();
    expect(sources).toHaveLength(2);
  });
});

describe('toasts', () => {
  it('a fourth toast drops the oldest; each leaves after its own time', () => {
    const { s } = store();
    const ids = ['a', 'b', 'c', 'd'].map((m) => s.toast(m));
    expect(s.toasts.map((t) => t.message)).toEqual(['b', 'c', 'd']);
    expect(new Set(ids).size).toBe(4);
    s.error('e');
    expect(s.toasts.map((t) => [t.message, t.tone, t.seconds])).toEqual([
      ['c', 'info', 5],
      ['d', 'info', 5],
      ['e', 'error', 8]
    ]);
    vi.advanceTimersByTime(5000);
    expect(s.toasts.map((t) => t.message)).toEqual(['e']);
    vi.advanceTimersByTime(3000);
    expect(s.toasts).toEqual([]);
  });

  it('a toast with the key of a visible one replaces it in place and restarts its countdown', () => {
    const { s } = store();
    const first = s.toast('Discarded 1', { key: 'discard' });
    s.toast('other');
    const stamp = s.toasts[0]!.stamp;
    vi.advanceTimersByTime(4000);
    const second = s.toast('Discarded 2', { key: 'discard', seconds: 5 });
    expect(second).toBe(first);
    expect(s.toasts.map((t) => t.message)).toEqual(['Discarded 2', 'other']);
    expect(s.toasts[0]!.stamp).toBeGreaterThan(stamp);
    expect(s.showing('discard')).toBe(true);
    vi.advanceTimersByTime(4000);
    expect(s.toasts.map((t) => t.message)).toEqual(['Discarded 2']);
    vi.advanceTimersByTime(1000);
    expect(s.showing('discard')).toBe(false);
  });

  it('dismissing stops the timer and leaves the others', () => {
    const { s } = store();
    const a = s.toast('a');
    s.toast('b', { seconds: 60 });
    s.dismiss(a);
    vi.advanceTimersByTime(5000);
    expect(s.toasts.map((t) => t.message)).toEqual(['b']);
  });
});
