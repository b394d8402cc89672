import { describe, expect, it } from 'vitest';
import type { Track } from '../../src/lib/api/types';
import { Early } from '../../src/lib/early';
import { readLibraryAddress, tracksQuery } from '../../src/lib/library/address';
import { FILL_PAGE, FIRST_PAGE, appendPage, firstRequest, nextRequest } from '../../src/lib/library/pages';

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

  it('leaves out a track that moved into the next page meanwhile', () => {
    const t = (id: string) => ({ id }) as Track;
    expect(appendPage([t('a'), t('b')], [t('b'), t('c')]).map((x) => x.id)).toEqual(['a', 'b', 'c']);
  });
});
