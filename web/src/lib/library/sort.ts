// The Library table's sort keys and a stable sort over them.
import type { TaxonomyView, Track } from '../api/types';
import { resolveCode, twoDigits } from '../taxonomy';

export const SORT_KEYS = ['title', 'artist', 'code', 'bpm', 'key', 'rating', 'batch', 'added', 'time'] as const;
export type SortKey = (typeof SORT_KEYS)[number];
export type SortDir = 'asc' | 'desc';

export function isSortKey(value: string | null | undefined): value is SortKey {
  return (SORT_KEYS as readonly string[]).includes(value ?? '');
}

export function defaultDir(key: SortKey): SortDir {
  return key === 'added' || key === 'rating' ? 'desc' : 'asc';
}

/** 1A, 1B, 2A … 12B as 2, 3, 4 … 25; anything else 999 so it sorts last going up. */
export function keyRank(key: string | null | undefined): number {
  const m = /^\s*(\d{1,2})\s*([ab])\s*$/i.exec(key ?? '');
  if (!m) return 999;
  return Number(m[1]) * 2 + (m[2]!.toLowerCase() === 'b' ? 1 : 0);
}

export function crateKey(tax: TaxonomyView, track: Pick<Track, 'genre_code' | 'energy'>): string {
  if (!track.genre_code) return '~';
  const family = resolveCode(tax, track.genre_code)?.family ?? null;
  return `${family ? twoDigits(family.number) : '99'} ${track.genre_code} ${track.energy}`;
}

export function sortValue(tax: TaxonomyView, key: SortKey, t: Track): string | number {
  switch (key) {
    case 'title':
      return (t.title || t.file_name).toLowerCase();
    case 'artist':
      return (t.artist ?? '').toLowerCase();
    case 'code':
      return crateKey(tax, t);
    case 'bpm':
      return t.bpm ?? 0;
    case 'key':
      return keyRank(t.musical_key);
    case 'rating':
      return t.rating * 2 + (t.liked ? 1 : 0);
    case 'batch':
      return t.batch ?? '';
    case 'added':
      return t.kept_at ?? t.first_seen_at;
    case 'time':
      return t.duration_ms ?? 0;
  }
}

// Numeric keys of up to 2^35 (whole milliseconds, seconds or BPM in thousandths) and positions
// below 2^17 pack into one exact double, which a typed array sorts without a comparator.
const POSITIONS = 1 << 17;
const NUMERIC_LIMIT = 2 ** 35;
const NUMERIC: ReadonlySet<SortKey> = new Set(['bpm', 'key', 'rating', 'added', 'time']);
// The numeric keys never look at the taxonomy.
const NO_TAXONOMY = { standard: { name: '', version: '' }, energies: [], families: [], genres: [], labels: [] } as TaxonomyView;

function numericKey(key: SortKey, t: Track, ranks: Map<string, number>): number {
  let v: number;
  if (key === 'bpm') v = Math.round((t.bpm ?? 0) * 1000);
  else if (key === 'key') {
    // A library holds a few dozen distinct key texts: each is read once.
    const text = t.musical_key ?? '';
    v = ranks.get(text) ?? keyRank(text);
    ranks.set(text, v);
  } else v = sortValue(NO_TAXONOMY, key, t) as number;
  return Number.isFinite(v) ? v : 0;
}

function sortNumeric(tracks: readonly Track[], key: SortKey, dir: SortDir): Track[] | null {
  if (tracks.length >= POSITIONS) return null;
  const packed = new Float64Array(tracks.length);
  const sign = dir === 'asc' ? 1 : -1;
  const ranks = new Map<string, number>();
  for (let i = 0; i < tracks.length; i++) {
    const v = numericKey(key, tracks[i]!, ranks);
    if (Math.abs(v) >= NUMERIC_LIMIT) return null;
    packed[i] = sign * v * POSITIONS + i;
  }
  packed.sort();
  const out = new Array<Track>(tracks.length);
  for (let i = 0; i < packed.length; i++) out[i] = tracks[((packed[i]! % POSITIONS) + POSITIONS) % POSITIONS]!;
  return out;
}

/** A new array, stably sorted; each key is computed once per track. */
export function sortTracks(tax: TaxonomyView, tracks: readonly Track[], key: SortKey, dir: SortDir): Track[] {
  if (NUMERIC.has(key)) {
    const fast = sortNumeric(tracks, key, dir);
    if (fast) return fast;
  }
  const keyed = tracks.map((t, i) => ({ t, i, v: sortValue(tax, key, t) }));
  const sign = dir === 'asc' ? 1 : -1;
  keyed.sort((a, b) => {
    const c = a.v < b.v ? -1 : a.v > b.v ? 1 : 0;
    return c !== 0 ? c * sign : a.i - b.i;
  });
  return keyed.map((k) => k.t);
}

/** Pressing a column header: the sorted one flips, another starts in its own direction. */
export function nextSort(current: SortKey, dir: SortDir, pressed: SortKey): { sort: SortKey; dir: SortDir } {
  if (pressed === current) return { sort: pressed, dir: dir === 'asc' ? 'desc' : 'asc' };
  return { sort: pressed, dir: defaultDir(pressed) };
}
