import { describe, expect, it } from 'vitest';
import type { CodeCount, FolderInfo } from '../../src/lib/api/types';
import {
  hasFilters,
  readLibraryAddress,
  rekordboxText,
  spreadOf,
  tracksQuery,
  untaggedCount,
  libraryTotal,
  baseQuery
} from '../../src/lib/library/address';
import { fixtureTaxonomy } from './taxonomy-fixture';

const tax = fixtureTaxonomy();
const folders = [{ name: 'Library', role: 'library' }, { name: 'Inbox', role: 'inbox' }] as FolderInfo[];
const read = (text: string) => readLibraryAddress(new URLSearchParams(text));

describe('library address', () => {
  it.each([
    ['', 'added', 'desc'],
    ['sort=rating', 'rating', 'desc'],
    ['sort=key', 'key', 'asc'],
    ['sort=key&dir=desc', 'key', 'desc'],
    ['sort=bogus&dir=sideways', 'added', 'desc']
  ])('sort of %j', (text, sort, dir) => {
    expect(read(text)).toMatchObject({ sort, dir });
  });

  it.each([
    ['', { role: 'library', sort: 'added', keys: true, limit: 5000 }],
    ['q=abc&sort=title', { role: 'library', q: 'abc', sort: 'added', keys: true, limit: 5000 }],
    ['family=Bass&energies=5,4,x,4', { role: 'library', family: 'Bass', energies: '4,5', sort: 'added', keys: true, limit: 5000 }],
        ['genre=DNB.LIQ&rating=4&liked&labels=-', { role: 'library', genre: 'DNB.LIQ', rating_gte: 4, liked: true, label: '-', sort: 'added', keys: true, limit: 5000 }],
    ['batch=none&untagged', { role: 'library', batch: '', untagged: true, sort: 'added', keys: true, limit: 5000 }],
    ['folder=Inbox&energy=3&rating=9', { role: 'inbox', folder: 'Inbox', energy: 3, sort: 'added', keys: true, limit: 5000 }]
  ])('sends %j as the track filter', (text, query) => {
    expect(tracksQuery(read(text), folders)).toEqual(query);
  });

  it('leaves genre, family, energies and untagged out of the counts filter', () => {
    expect(baseQuery(read('q=x&family=Bass&genre=DNB&energies=4&untagged&batch=20261002'), folders)).toEqual({
      role: 'library',
      q: 'x',
      batch: '20261002'
    });
  });

  it.each([
    ['q=abc&sort=title', false],
    ['liked', true],
    ['energies=2', true],
    ['batch=none', true]
  ])('%j has filters: %s', (text, filters) => {
    expect(hasFilters(read(text))).toBe(filters);
  });

  it.each([
    ['', null],
    ['family=Bass&energies=4,5', 'Album contains \u201c09\u201d · E4 or E5'],
    ['family=Bass&genre=DNB.LIQ', 'Album contains DNB.LIQ'],
    ['energies=1', 'Album contains E1']
  ])('Rekordbox text for %j', (text, rb) => {
    expect(rekordboxText(read(text), tax)).toBe(rb);
  });
});

describe('crate counts', () => {
  const counts: CodeCount[] = [
    { code: 'DNB', energy: 4, count: 3 },
    { code: 'DNB.LIQ', energy: 5, count: 2 },
    { code: 'DNBX', energy: 5, count: 7 },
    { code: 'DH', energy: 0, count: 4 },
    { code: null, energy: 2, count: 5 },
    { code: '', energy: 0, count: 1 }
  ];

  it.each([
    [{ kind: 'all' } as const, 16, [0, 0, 0, 3, 9]],
    [{ kind: 'family', name: 'Bass' } as const, 5, [0, 0, 0, 3, 2]],
    [{ kind: 'genre', code: 'DNB' } as const, 5, [0, 0, 0, 3, 2]],
    [{ kind: 'style', code: 'DNB.LIQ' } as const, 2, [0, 0, 0, 0, 2]]
  ])('%o', (scope, total, levels) => {
    const spread = spreadOf(tax, counts, scope);
    expect(spread.total).toBe(total);
    expect(spread.levels.map((l) => l.count)).toEqual(levels);
  });

  it('counts untagged and the library total', () => {
    expect(untaggedCount(counts)).toBe(10);
    expect(libraryTotal(counts)).toBe(22);
  });
});
