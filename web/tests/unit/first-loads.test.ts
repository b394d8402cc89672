import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Track, TrackQuery } from '../../src/lib/api/types';
import { Early } from '../../src/lib/early';
import { earlyAnswersIn, endEarlyAnswers, takeEarlyAnswer, takeEarlyStream } from '../../src/lib/early-page';
import { FakeSource } from './fakes';
import { readLibraryAddress, tracksQuery } from '../../src/lib/library/address';
import { FILL_PAGE, FIRST_PAGE, appendPage, fillList, firstRequest, nextRequest, reloadRequest } from '../../src/lib/library/pages';

describe('answers asked before their page', () => {
  it.each([
    ['the same key, nothing changed', 'k', 0, 'early'],
    ['another key', 'other', 0, null],
    ['an event came since', 'k', 1, null]
  ])('hands out %s', async (_, key, events, expected) => {
    let epoch = 0;
    const early = new Early(() => epoch);
    early.start('list', 'k', () => Promise.resolve('early'));
    epoch += events;
    const taken = early.take<string>('list', key);
    expect(taken === null ? null : await taken).toBe(expected);
    // Once only, whatever the first take found.
    expect(early.take('list', 'k')).toBeNull();
  });

  it('keeps a failure for whoever takes it, and leaves other kinds alone', async () => {
    const early = new Early(() => 0);
    early.start('fails', 'k', () => Promise.reject(new Error('gone')));
    early.start('throws', 'k', () => {
      throw new Error('at once');
    });
    early.start('other', 'k', () => Promise.resolve(1));
    await new Promise((r) => setTimeout(r, 0));
    await expect(early.take('fails', 'k')).rejects.toThrow('gone');
    await expect(early.take('throws', 'k')).rejects.toThrow('at once');
    expect(await early.take('other', 'k')).toBe(1);
  });
});

describe('what the page began before the client loaded', () => {
  const URL = '/api/inbox/releases?sort=newest';
  it.each([
    ['heard nothing', [], false, 1, true, true, true],
    ['heard an event', ['{"type":"tracks.changed"}'], false, 1, true, false, false],
    ['failed and retrying', [], true, 0, true, true, false],
    ['closed by the browser', [], true, 2, false, true, false]
  ])('%s', (_, heard, failed, readyState, streamTaken, documentUsed, answerUsed) => {
    const answer = Promise.resolve(new Response('{}'));
    const document = Promise.resolve(new Response('{}'));
    const source = Object.assign(new FakeSource(), { readyState });
    const scope = globalThis as { tavernelEarly?: unknown };
    scope.tavernelEarly = { source, heard, failed, documents: { '/api/me': document }, answers: { [URL]: answer }, done: false };
    const stream = takeEarlyStream('/api/events');
    expect(stream === null ? null : stream.heard).toEqual(streamTaken ? heard : null);
    expect(scope.tavernelEarly).toBeUndefined();
    expect(takeEarlyAnswer('/api/inbox/releases?sort=name')).toBeNull();
    expect(takeEarlyAnswer('/api/me')).toBe(documentUsed ? document : null);
    expect(takeEarlyAnswer(URL)).toBe(answerUsed ? answer : null);
    // Once only, and none after the first lists were asked.
    expect(takeEarlyAnswer(URL)).toBeNull();
    endEarlyAnswers();
  });

  it('hands out nothing once the first lists were asked', () => {
    const answer = Promise.resolve(new Response('{}'));
    const early = { source: new FakeSource(), heard: [], failed: false, documents: {}, answers: { [URL]: answer }, done: false };
    (globalThis as { tavernelEarly?: unknown }).tavernelEarly = early;
    takeEarlyStream('/api/events');
    endEarlyAnswers();
    expect(takeEarlyAnswer(URL)).toBeNull();
    expect(early.done).toBe(true);
  });
});

describe('the first screen waits for the answers the page asked', () => {
  afterEach(() => {
    vi.useRealTimers();
    delete (globalThis as { tavernelEarly?: unknown }).tavernelEarly;
  });
  /** A stream in this state, with the page's answers; on open it asks the list, as the page's script does. */
  function page(readyState: number, documents: Record<string, Promise<unknown>>, list?: Promise<unknown>) {
    const source = Object.assign(new EventTarget(), { readyState });
    const answers: Record<string, Promise<unknown>> = {};
    if (list) source.addEventListener('open', () => (answers['/api/inbox/releases?sort=newest'] = list));
    (globalThis as { tavernelEarly?: unknown }).tavernelEarly = { source, heard: [], failed: false, documents, answers, done: false, lists: true };
    return source;
  }
  const after = async (wait: Promise<void>, ms: number) => {
    let done = false;
    void wait.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(ms);
    return done;
  };

  it('goes on at once without a page script or on a page whose lists it doesn\u2019t ask, and once every answer settled (a failure too)', async () => {
    vi.useFakeTimers();
    expect(await after(earlyAnswersIn(500), 0)).toBe(true);
    page(1, { '/api/me': new Promise(() => {}) });
    (globalThis as { tavernelEarly?: { lists: boolean } }).tavernelEarly!.lists = false;
    expect(await after(earlyAnswersIn(500), 0)).toBe(true);
    let answer = (_: unknown) => {};
    page(1, { '/api/me': new Promise((r) => (answer = r)), '/api/config': Promise.reject(new Error('down')) });
    const wait = earlyAnswersIn(500);
    expect(await after(wait, 100)).toBe(false);
    answer({});
    expect(await after(wait, 0)).toBe(true);
  });

  it('waits for the stream to open and the list it asks then, at most the time given', async () => {
    vi.useFakeTimers();
    let list = (_: unknown) => {};
    const source = page(0, { '/api/me': Promise.resolve({}) }, new Promise((r) => (list = r)));
    const wait = earlyAnswersIn(500);
    expect(await after(wait, 100)).toBe(false);
    source.dispatchEvent(new Event('open'));
    expect(await after(wait, 100)).toBe(false);
    list({});
    expect(await after(wait, 0)).toBe(true);

    page(1, { '/api/me': new Promise(() => {}) });
    const capped = earlyAnswersIn(500);
    expect(await after(capped, 499)).toBe(false);
    expect(await after(capped, 1)).toBe(true);
  });
});

describe('the Library in pages', () => {
  const read = (text: string) => readLibraryAddress(new URLSearchParams(text));

  it.each([
    ['', FIRST_PAGE],
    ['q=abc&family=Bass', FIRST_PAGE],
    ['dir=asc', 5000],
    ['sort=bpm', 5000]
  ])('asks %j first for %s tracks', (text, limit) => {
    expect(firstRequest(read(text), [])).toEqual({ ...tracksQuery(read(text), []), limit });
  });

  const t = (id: string, at = 100) => ({ id, first_seen_at: at, kept_at: null }) as Track;
  const listOf = (n: number, keyed = true) => {
    const tracks = Array.from({ length: n }, (_, i) => t(`t${i}`));
    return { tracks, total: n, keys: new Map(keyed ? tracks.map((r) => [r.id, `/m/${r.id}`]) : []) };
  };

  it.each([
    ['a full first page', 200, 200, 200, { after: '100:/m/t199', limit: FILL_PAGE }],
    ['a full page near the limit', 4_400, FILL_PAGE, FILL_PAGE, { after: '100:/m/t4399', limit: 600 }],
    ['a short page: the end', 1_400, FILL_PAGE, 100, null],
    ['the limit reached', 5_000, FILL_PAGE, FILL_PAGE, null],
    ['an empty first page', 0, 200, 0, null]
  ])('after %s asks for %j', (_, held, asked, got, rest) => {
    const q = tracksQuery(read(''), []);
    expect(nextRequest(q, listOf(held), asked, got)).toEqual(rest === null ? null : { ...q, ...rest });
  });

  it('counts rows when the server sent no keys', () => {
    const q = tracksQuery(read(''), []);
    expect(nextRequest(q, listOf(200, false), 200, 200)).toEqual({ ...q, offset: 200, limit: FILL_PAGE });
  });

  // A server of 7,000 rows in its order that answers pages as `GET /api/tracks` does: by `after`,
  // by `offset`; `change` runs once the first page has been answered.
  function serverOf(change: (rows: Track[]) => void) {
    const rows = Array.from({ length: 7_000 }, (_, i) => t(`t${String(i).padStart(4, '0')}`, 100 - Math.floor(i / 3_000)));
    const key = (r: Track) => `/m/${r.id}`;
    const asked: string[] = [];
    const ask = (r: TrackQuery) => {
      asked.push(r.after ?? `offset ${r.offset ?? 0}`);
      let from = r.offset ?? 0;
      if (r.after) {
        const [at, k] = [Number(r.after.split(':')[0]), r.after.slice(r.after.indexOf(':') + 1)];
        from = rows.findIndex((x) => x.first_seen_at < at || (x.first_seen_at === at && key(x) > k));
        if (from < 0) from = rows.length;
      }
      const tracks = rows.slice(from, from + r.limit!);
      const page = { tracks, total: rows.length, keys: tracks.map(key) };
      if (asked.length === 1) change(rows);
      return Promise.resolve(page);
    };
    return { rows, asked, ask };
  }

  it('asks a list shown already again in the fill\u2019s pages, each once the one before came, while it is wanted', async () => {
    const q = tracksQuery(read(''), []);
    const { rows, asked, ask } = serverOf(() => {});
    const seen: number[] = [];
    const whole = await fillList(q, reloadRequest(q), ask(reloadRequest(q)), ask, (sofar) => (seen.push(sofar.tracks.length), true));
    expect(asked).toEqual(['offset 0', '100:/m/t1199', '100:/m/t2399', '99:/m/t3599', '99:/m/t4799']);
    expect(seen).toEqual([1_200, 2_400, 3_600, 4_800]);
    expect(whole.tracks).toEqual(rows.slice(0, 5_000));
    expect(whole.total).toBe(7_000);
    expect(whole.keys.get('t4999')).toBe('/m/t4999');

    // A newer load started after the first page: nothing more is asked.
    asked.length = 0;
    await fillList(q, reloadRequest(q), ask(reloadRequest(q)), ask, () => false);
    expect(asked).toEqual(['offset 0']);
  });

  it.each([
    ['a row of the first page removed', (rows: Track[]) => void rows.splice(10, 1)],
    ['a row added before it', (rows: Track[]) => void rows.unshift(t('new', 200))],
    ['a row added among its tied rows', (rows: Track[]) => void rows.splice(500, 0, t('t0499a'))]
  ])('neither loses nor repeats a row when, after the first page, %s', async (_, change) => {
    const q = tracksQuery(read(''), []);
    let before: Track[] = [];
    const { rows, ask } = serverOf((r) => {
      before = [...r];
      change(r);
    });
    const whole = await fillList(q, reloadRequest(q), ask(reloadRequest(q)), ask, () => true);
    // The first page as it was, then the server's rows after it as they are now, to the limit:
    // the change itself comes as its own rows once the list is shown.
    const firstPage = before.slice(0, FILL_PAGE);
    const rest = rows.slice(rows.indexOf(firstPage.at(-1)!) + 1);
    expect(whole.tracks.map((r) => r.id)).toEqual([...firstPage, ...rest].slice(0, 5_000).map((r) => r.id));
  });

  it('leaves out a track that moved into the next page meanwhile', () => {
    const t = (id: string) => ({ id }) as Track;
    expect(appendPage([t('a'), t('b')], [t('b'), t('c')]).map((x) => x.id)).toEqual(['a', 'b', 'c']);
  });
});
