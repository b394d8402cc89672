import { describe, expect, it, vi } from 'vitest';
import { eraPatch, labelTitle } from '../../src/lib/track/labels';
import { PeaksCache } from '../../src/lib/track/peaks';
import { fixtureTaxonomy } from './taxonomy-fixture';

const labels = fixtureTaxonomy().labels;
const era = [...labels.filter((l) => l.group === 'era'), { ...labels[3]!, tag: '2000s', name: '2000s' }];

describe('label picker', () => {
  it.each([
    [[], '1990s', { add_labels: ['1990s'] }],
    [['1990s'], '2000s', { add_labels: ['2000s'] }],
    [['1990s', 'vox'], '', { remove_labels: ['1990s'] }],
    [['vox'], '', null],
    [['1990s'], '1990s', null],
    [[], 'vox', null]
  ])('era select on %o choosing %j', (carried, value, patch) => {
    expect(eraPatch(era, carried, value)).toEqual(patch);
  });

  it.each([
    [labels[0]!, labels.slice(0, 2), true, 'Vocal. Written into the Comment as #vox; one of Vocal or Instrumental (V)'],
    [labels[0]!, labels.slice(0, 2), false, 'Vocal. Written into the Comment as #vox; one of Vocal or Instrumental'],
    [{ ...labels[2]!, description: 'A dub mix' }, null, true, 'A dub mix. Written into the Comment as #dub']
  ])('title of %o', (label, group, keys, title) => {
    expect(labelTitle(label, group, keys)).toBe(title);
  });
});

describe('peaks cache', () => {
  it('asks once per track and reads a failure as no peaks', async () => {
    const load = vi.fn(async (id: string) => {
      if (id === 'bad') throw new Error('500');
      return { peaks: [1, 2], duration_ms: 10 };
    });
    const cache = new PeaksCache(load);
    const [a, b, bad] = await Promise.all([cache.get('t1'), cache.get('t1'), cache.get('bad')]);
    expect(a).toBe(b);
    expect(bad).toBeNull();
    expect(await cache.get('bad')).toBeNull();
    expect(load).toHaveBeenCalledTimes(2);
  });
});
