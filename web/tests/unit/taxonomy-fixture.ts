import type { Genre, TaxonomyView } from '../../src/lib/api/types';

function genre(code: string, name: string, family: string, over: Partial<Genre> = {}): Genre {
  return {
    code,
    name,
    short: '',
    family,
    bpm: '',
    definition: '',
    not: [],
    styles: [],
    hidden: false,
    deprecated: false,
    replaced_by: null,
    private: false,
    ...over
  };
}

const style = (code: string, name: string, hidden = false) => ({ code, name, hidden, private: false });

/** Two families, a genre with styles (one hidden), a hidden genre, a deprecated one and one whose family is unknown. */
export function fixtureTaxonomy(): TaxonomyView {
  return {
    standard: { name: 'Halvex', version: '1' },
    energies: [1, 2, 3, 4, 5].map((level) => ({
      level,
      name: `Level ${level}`,
      description: '',
      colour: level === 5 ? 'Red' : null,
      hex: ['#2e86de', '#10ac84', '#feca57', '#ff9f43', '#ee5253'][level - 1]!
    })),
    families: [
      { number: 3, name: 'House', bpm: '118-128', hex: '#ffcc00', private: false },
      { number: 9, name: 'Bass', bpm: '170-176', hex: '#3344aa', private: false }
    ],
    genres: [
      genre('DH', 'Deep House', 'House', { short: 'Deep' }),
      genre('DNB', 'Drum & Bass', 'Bass', {
        short: 'D&B',
        styles: [style('LIQ', 'Liquid'), style('NEU', 'Neurofunk'), style('OLD', 'Oldschool', true)]
      }),
      genre('JUN', 'Jungle', 'Bass', { hidden: true }),
      genre('DUB', 'Dubstep', 'Bass', { deprecated: true, replaced_by: 'DNB' }),
      genre('ODD', 'Odd Liquidity', 'Nowhere')
    ],
    labels: [
      { tag: 'vox', name: 'Vocal', description: '', group: 'vocals', key: 'v', private: false },
      { tag: 'inst', name: 'Instrumental', description: '', group: 'vocals', key: 'i', private: false },
      { tag: 'dub', name: 'Dub', description: '', group: null, key: null, private: false },
      { tag: '1990s', name: '1990s', description: '', group: 'era', key: null, private: false },
      { tag: 'x', name: 'X', description: '', group: 'mood', key: null, private: false }
    ]
  };
}
