import { describe, expect, it } from 'vitest';
import { idPieces, MAX_ADDRESS } from '../../src/lib/api/id-pieces';
import { queryString } from '../../src/lib/api/query';

const uuid = (i: number) => `${String(i).padStart(8, '0')}-0000-4000-8000-000000000000`;

describe('a query naming ids, in pieces whose addresses fit', () => {
  it.each([
    ['1,000 track ids', 1000, { role: 'library', q: 'night bus' }, 3],
    ['300 track ids', 300, { role: 'library' }, 1],
    ['ids that need encoding', 500, { role: 'library' }, 2]
  ] as const)('%s', (name, count, rest, pieces) => {
    const ids = Array.from({ length: count }, (_, i) => (name.includes('encoding') ? `ä/${uuid(i)}` : uuid(i)));
    const query = { ...rest, counts: true, ids: ids.join(',') };
    const out = idPieces('/api/tracks', query);
    expect(out).toHaveLength(pieces);
    for (const piece of out) {
      expect(`/api/tracks${queryString(piece)}`.length).toBeLessThanOrEqual(MAX_ADDRESS);
      expect(piece).toEqual({ ...query, ids: piece.ids });
    }
    expect(out.flatMap((p) => p.ids.split(','))).toEqual(ids);
  });

  it('leaves a query without ids as it is, and puts an id longer than the room in a piece of its own', () => {
    expect(idPieces('/api/tracks', { role: 'library' })).toEqual([{ role: 'library' }]);
    expect(idPieces('/x', { ids: `a,${'b'.repeat(50)},c` }, 30).map((p) => p.ids)).toEqual(['a', 'b'.repeat(50), 'c']);
  });
});
