import { describe, expect, it } from 'vitest';
import { hueOf, initials } from '../../src/lib/cover';
import { readAddress, withParams } from '../../src/lib/inbox/address';
import { Swipe } from '../../src/lib/inbox/swipe.svelte';

describe('the Inbox address', () => {
  it.each([
    ['', { q: null, sort: 'newest', folder: null, skipped: false, chosen: null }],
    ['?sort=bpm&q=dub', { q: 'dub', sort: 'newest', folder: null, skipped: false, chosen: null }],
    ['?sort=year&in=Other&skipped=1&f=Inbox&r=', { q: null, sort: 'year', folder: 'Other', skipped: true, chosen: { folder: 'Inbox', key: '' } }],
    ['?f=Inbox', { q: null, sort: 'newest', folder: null, skipped: false, chosen: null }],
    ['?f=In%26box&r=+50%25+%2B+More%2F%3F%23', { q: null, sort: 'newest', folder: null, skipped: false, chosen: { folder: 'In&box', key: ' 50% + More/?#' } }]
  ])('%s reads as %j', (search, state) => {
    expect(readAddress(new URLSearchParams(search))).toEqual(state);
  });

  it('rewrites only the named members', () => {
    const url = new URL('http://x/inbox?q=a&f=Inbox&r=R%26B');
    expect(withParams(url, { q: null, sort: 'name' })).toBe('/inbox?f=Inbox&r=R%26B&sort=name');
    expect(withParams(url, { f: null, r: null, q: null })).toBe('/inbox');
  });
});

describe('cover initials', () => {
  it.each([
    ['Ann Arbor', 'Night Bus', 'AA'],
    [null, 'Night Bus', 'NB'],
    ['Various Artists', 'summer [2026] hits', 'S2'],
    ['Cé & Bö', '50% + More', 'CB'],
    ['', '<b>x</b>', 'BX'],
    ['ümlaut', '', 'Ü'],
    [null, '!!!', '']
  ])('%s / %s gives %s', (artist, title, expected) => {
    expect(initials(artist, title)).toBe(expected);
  });

  it('hues stay under 360 and follow the characters', () => {
    expect(hueOf('')).toBe(0);
    expect(hueOf('ab')).toBe((97 * 31 + 98) % 360);
    expect(hueOf('x'.repeat(300))).toBeLessThan(360);
  });
});

describe('swipe', () => {
  const run = (type: string, points: [number, number][]) => {
    const s = new Swipe();
    s.down(type, 100, 100);
    let captured = false;
    for (const [x, y] of points) captured = s.move(100 + x, 100 + y) || captured;
    return { captured, result: s.up(), swallow: s.takeClick(), again: s.takeClick() };
  };
  it.each([
    ['touch', [[6, 0], [12, 2], [95, 5]], true, 'keep'],
    ['pen', [[-20, 3], [-91, 10]], true, 'discard'],
    ['touch', [[20, 2], [80, 4]], true, null],
    ['touch', [[2, 15], [10, 200]], false, null],
    ['touch', [[14, 10], [120, 10]], false, null],
    ['mouse', [[50, 0], [200, 0]], false, null]
  ] as [string, [number, number][], boolean, string | null][])('%s through %j: captured %s, %s', (type, points, captured, result) => {
    const r = run(type, points);
    expect([r.captured, r.result, r.swallow, r.again]).toEqual([captured, result, captured, false]);
  });
});
