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

  it.each([
    [200, 100_000, { offset: 200, limit: FILL_PAGE }],
    [4_400, 100_000, { offset: 4_400, limit: 600 }],
    [1_400, 1_500, { offset: 1_400, limit: 100 }],
    [5_000, 100_000, null],
    [150, 150, null],
    [200, 120, null]
  ])('after %s of %s asks for %j', (received, total, rest) => {
    const q = tracksQuery(read(''), []);
    expect(nextRequest(q, received, total)).toEqual(rest === null ? null : { ...q, ...rest });
  });

  it('asks a list shown already again in the fill\u2019s pages, each once the one before came, while it is wanted', async () => {
    const q = tracksQuery(read(''), []);
    const server = Array.from({ length: 7_000 }, (_, i) => ({ id: `t${i}` }) as Track);
    const asked: [number, number][] = [];
    const ask = (r: TrackQuery) => {
      asked.push([r.offset ?? 0, r.limit!]);
      const from = r.offset ?? 0;
      return Promise.resolve({ tracks: server.slice(from, from + r.limit!), total: server.length });
    };
    const seen: number[] = [];
    const whole = await fillList(q, ask(reloadRequest(q)), ask, (sofar) => (seen.push(sofar.tracks.length), true));
    expect(asked).toEqual([[0, FILL_PAGE], [1_200, FILL_PAGE], [2_400, FILL_PAGE], [3_600, FILL_PAGE], [4_800, 200]]);
    expect(seen).toEqual([1_200, 2_400, 3_600, 4_800]);
    expect(whole).toEqual({ tracks: server.slice(0, 5_000), total: 7_000 });

    // A newer load started after the first page: nothing more is asked.
    asked.length = 0;
    await fillList(q, ask(reloadRequest(q)), ask, () => false);
    expect(asked).toEqual([[0, FILL_PAGE]]);
  });

  it('leaves out a track that moved into the next page meanwhile', () => {
    const t = (id: string) => ({ id }) as Track;
    expect(appendPage([t('a'), t('b')], [t('b'), t('c')]).map((x) => x.id)).toEqual(['a', 'b', 'c']);
  });
});
