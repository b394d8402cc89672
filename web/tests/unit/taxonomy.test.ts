import { describe, expect, it } from 'vitest';
import {
  DARK_INK,
  MUTED,
  albumPreview,
  filterGenres,
  genresByFamily,
  inkFor,
  labelGroups,
  mostCommonGenre,
  parseRecent,
  pushRecent,
  resolveCode,
  statusChip,
  suggestions,
  visibleStyles,
  waveformBars
} from '../../src/lib/taxonomy';
import { track } from './player-fakes';
import { fixtureTaxonomy } from './taxonomy-fixture';

const tax = fixtureTaxonomy();

describe('codes', () => {
  it.each([
    ['DNB', 'DNB', null, 'Bass'],
    ['DNB.LIQ', 'DNB', 'LIQ', 'Bass'],
    ['ODD', 'ODD', null, null],
    ['DNB.XXX', null, null, null],
    ['NOPE', null, null, null],
    ['', null, null, null],
    ['dnb', null, null, null]
  ])('resolveCode(%s)', (code, genre, style, family) => {
    const r = resolveCode(tax, code);
    expect(r?.genre.code ?? null).toBe(genre);
    expect(r?.style?.code ?? null).toBe(style);
    expect(r?.family?.name ?? null).toBe(family);
  });

  it.each([
    ['DNB.LIQ', 4, '09 DNB.LIQ E4 Drum & Bass (Liquid)'],
    ['DNB', 0, '09 DNB Drum & Bass'],
    ['DH', 2, '03 DH E2 Deep House'],
    ['ODD', 3, null],
    ['NOPE', 3, null],
    [null, 3, null]
  ])('albumPreview(%s, %s)', (code, energy, text) => {
    expect(albumPreview(tax, code, energy)).toBe(text);
  });
});

describe('inkFor', () => {
  it.each([
    ['#ffffff', DARK_INK],
    ['FFFFFF', DARK_INK],
    ['#000000', '#fff'],
    ['#3344aa', '#fff'],
    ['#ffcc00', DARK_INK],
    ['#fff', DARK_INK],
    ['not a colour', DARK_INK],
    [null, DARK_INK]
  ])('%s', (hex, ink) => {
    expect(inkFor(hex)).toBe(ink);
  });
});

describe('statusChip', () => {
  it.each([
    [{ genre_code: 'DNB', energy: 3, foreign_code: null }, 'DNB E3', 'set'],
    [{ genre_code: 'DNB', energy: 0, foreign_code: 'XYZ' }, 'DNB · energy?', 'energy'],
    [{ genre_code: null, energy: 0, foreign_code: 'XYZ' }, 'XYZ · not in your list', 'none'],
    [{ genre_code: null, energy: 2, foreign_code: null }, 'Untagged', 'none']
  ])('%o', (t, text, kind) => {
    const chip = statusChip(tax, t);
    expect([chip.text, chip.kind]).toEqual([text, kind]);
  });

  it('colours a set chip by its energy with the matching ink', () => {
    expect(statusChip(tax, { genre_code: 'DNB', energy: 1, foreign_code: null })).toMatchObject({
      colour: '#2e86de',
      ink: inkFor('#2e86de')
    });
  });
});

describe('groups', () => {
  it('keeps family order, drops empty families and puts unknown families last', () => {
    const groups = genresByFamily(tax, tax.genres.filter((g) => g.code !== 'DH'));
    expect(groups.map((g) => [g.family?.name ?? null, g.genres.map((x) => x.code)])).toEqual([
      ['Bass', ['DNB', 'JUN', 'DUB']],
      [null, ['ODD']]
    ]);
    expect(groups[1]!.colour).toBe(MUTED);
  });

  it('names label groups in order of first appearance', () => {
    expect(labelGroups(tax.labels).map((g) => [g.name, g.labels.map((l) => l.tag)])).toEqual([
      ['Vocals', ['vox', 'inst']],
      ['Other', ['dub']],
      ['Decade', ['1990s']],
      ['Mood', ['x']]
    ]);
  });

  it('offers a hidden style only when it is the current code', () => {
    const dnb = tax.genres[1]!;
    expect(visibleStyles(dnb, 'DNB').map((s) => s.code)).toEqual(['LIQ', 'NEU']);
    expect(visibleStyles(dnb, 'DNB.OLD').map((s) => s.code)).toEqual(['LIQ', 'NEU', 'OLD']);
  });

  it.each([
    [[], null],
    [[null, null], null],
    [['DH', 'DNB', 'DNB', 'DH'], { code: 'DH', count: 2 }],
    [['DH', 'DNB', 'DNB'], { code: 'DNB', count: 2 }]
  ])('mostCommonGenre(%o)', (codes, best) => {
    expect(mostCommonGenre(codes.map((genre_code) => ({ genre_code })))).toEqual(best);
  });
});

describe('suggestions', () => {
  const me = track({ id: 'me', genre_code: 'DNB', to_confirm: true });

  it('gathers in order, skips unknown, hidden and repeated codes, and stops at three', () => {
    const got = suggestions(tax, {
      track: me,
      siblings: [me, track({ genre_code: 'DH' }), track({ genre_code: 'DH' }), track({ genre_code: 'DNB' })],
      recent: ['JUN', 'DUB', 'NOPE', 'DNB.OLD', 'DH', 'DNB.LIQ'],
      nearby: [track({ genre_code: 'ODD' })]
    });
    expect(got.map((s) => [s.code, s.name, s.reason])).toEqual([
      ['DH', 'Deep', 'Same release · 2 tracks'],
      ['DNB', 'D&B', 'Picked in the Inbox'],
      ['DNB.LIQ', 'Liquid', 'Recent']
    ]);
    expect(got[0]!.colour).toBe('#ffcc00');
  });

  it('gives one card when every source names the same code', () => {
    const got = suggestions(tax, {
      track: { ...me, to_confirm: false },
      siblings: [track({ genre_code: 'DNB' })],
      recent: ['DNB'],
      nearby: [track({ genre_code: 'DNB' })]
    });
    expect(got.map((s) => [s.code, s.reason])).toEqual([['DNB', 'Same release · 1 track']]);
  });

  it('ranks nearby codes by count, ties in order of first appearance, leaving the track itself out', () => {
    const got = suggestions(tax, {
      track: track({ id: 'x' }),
      siblings: [],
      recent: [],
      nearby: [
        track({ id: 'x', genre_code: 'DH' }),
        track({ genre_code: 'DNB.NEU' }),
        track({ genre_code: 'ODD' }),
        track({ genre_code: 'ODD' }),
        track({ genre_code: 'DNB.LIQ' })
      ]
    });
    expect(got.map((s) => [s.code, s.reason])).toEqual([
      ['ODD', '2 in this batch'],
      ['DNB.NEU', '1 in this batch'],
      ['DNB.LIQ', '1 in this batch']
    ]);
  });
});

describe('recent genres', () => {
  it.each([
    [null, []],
    ['not json', []],
    ['{"a":1}', []],
    ['["DNB", 3, null, "DH"]', ['DNB', 'DH']],
    ['["a","b","c","d","e","f","g"]', ['a', 'b', 'c', 'd', 'e', 'f']]
  ])('parseRecent(%s)', (text, list) => {
    expect(parseRecent(text)).toEqual(list);
  });

  it('puts a pick first, drops its older copy and keeps six', () => {
    expect(pushRecent(['a', 'b', 'c'], 'b')).toEqual(['b', 'a', 'c']);
    expect(pushRecent(['a', 'b', 'c', 'd', 'e', 'f'], 'g')).toEqual(['g', 'a', 'b', 'c', 'd', 'e']);
  });
});

describe('genre list filter', () => {
  const listed = (search: string, picked: string | null = null) => {
    const f = filterGenres(tax, search, picked);
    return {
      codes: f.groups.flatMap((g) => g.genres.map((x) => x.genre.code + (x.styles.length ? `[${x.styles.map((s) => s.code)}]` : ''))),
      target: f.target
    };
  };

  it.each([
    ['', null, ['DH', 'DNB', 'ODD'], null],
    ['', 'JUN', ['DH', 'DNB', 'JUN', 'ODD'], null],
    ['dnb', null, ['DNB'], 'DNB'],
    ['  DnB ', null, ['DNB'], 'DNB'],
    ['dnb.l', null, ['DNB[LIQ]'], 'DNB.LIQ'],
    ['dnb.liq', null, ['DNB[LIQ]'], 'DNB.LIQ'],
    ['dnb.old', null, [], null],
    ['dnb.old', 'DNB.OLD', ['DNB[OLD]'], 'DNB.OLD'],
    ['neuro', null, ['DNB[NEU]'], 'DNB.NEU'],
    ['liq', null, ['DNB[LIQ]', 'ODD'], 'DNB'],
    ['bass', null, ['DNB'], 'DNB'],
    ['house', null, ['DH'], 'DH'],
    ['jun', null, [], null],
    ['zzz', null, [], null]
  ])('%j with %s picked', (search, picked, codes, target) => {
    expect(listed(search, picked)).toEqual({ codes, target });
  });
});

describe('waveform bars', () => {
  it.each([
    [[], 100, null],
    [[255], 9, null]
  ])('draws a flat line for %o at %s px', (peaks, width, bars) => {
    expect(waveformBars(peaks, width)).toBe(bars);
  });

  it('draws at least ten bars and takes each span’s maximum', () => {
    const peaks = Array.from({ length: 20 }, (_, i) => i * 10);
    const bars = waveformBars(peaks, 25)!;
    expect(bars).toHaveLength(10);
    expect(bars[0]).toBeCloseTo(10 / 255);
    expect(bars[9]).toBeCloseTo(190 / 255);
    expect(waveformBars(peaks, 90)).toHaveLength(30);
  });

  it('repeats a peak when there are more bars than peaks', () => {
    expect(waveformBars([0, 255], 30)).toEqual([0, 0, 0, 0, 0, 1, 1, 1, 1, 1]);
  });
});
