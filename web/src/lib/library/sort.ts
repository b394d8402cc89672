// The Library table's sort keys and a stable sort over them.
import type { TaxonomyView, Track } from '../api/types';
import { resolveCode, twoDigits } from '../taxonomy';
import { compareOrder, numberOrder, textOrder, type Direction } from './order';

export const SORT_KEYS = ['title', 'artist', 'code', 'bpm', 'key', 'rating', 'batch', 'added', 'time'] as const;
export type SortKey = (typeof SORT_KEYS)[number];
export type SortDir = Direction;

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

const NUMERIC: ReadonlySet<SortKey> = new Set(['bpm', 'key', 'rating', 'added', 'time']);

/** A track's key as a whole number: BPM in thousandths, a key's rank, and the others as they are. */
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
// The numeric keys never look at the taxonomy.
const NO_TAXONOMY = { standard: { name: '', version: '' }, energies: [], families: [], genres: [], labels: [] } as TaxonomyView;

type Keys = Float64Array | string[];

function keysOf(tax: TaxonomyView, tracks: readonly Track[], key: SortKey): Keys {
  if (NUMERIC.has(key)) {
    const ranks = new Map<string, number>();
    const keys = new Float64Array(tracks.length);
    for (let i = 0; i < tracks.length; i++) keys[i] = numericKey(key, tracks[i]!, ranks);
    return keys;
  }
  if (key === 'code') {
    // A few hundred codes at most: each is looked up once.
    const prefixes = new Map<string, string>();
    return tracks.map((t) => {
      if (!t.genre_code) return '~';
      let prefix = prefixes.get(t.genre_code);
      if (prefix === undefined) {
        prefix = crateKey(tax, { genre_code: t.genre_code, energy: 0 }).slice(0, -1);
        prefixes.set(t.genre_code, prefix);
      }
      return prefix + t.energy;
    });
  }
  return tracks.map((t) => sortValue(tax, key, t) as string);
}

// The keys of a list, made once per list (and taxonomy, for the code) and column: sorting the same
// rows again (the other way, or back to a column) only orders them.
const made = new WeakMap<readonly Track[], Map<SortKey, { tax: TaxonomyView; keys: Keys }>>();

function cachedKeys(tax: TaxonomyView, tracks: readonly Track[], key: SortKey): Keys {
  let byKey = made.get(tracks);
  if (!byKey) made.set(tracks, (byKey = new Map()));
  const held = byKey.get(key);
  if (held && (key !== 'code' || held.tax === tax)) return held.keys;
  const keys = keysOf(tax, tracks, key);
  byKey.set(key, { tax, keys });
  return keys;
}

// A sort runs once in a while, so its code is seldom warm: below these sizes the browser's own sort
// (no script runs per item) beats a radix sort in script that hasn't been compiled yet.
const POSITIONS = 1 << 17;
const PACKED_LIMIT = 2 ** 35;
const TEXT_RADIX_FROM = 10_000;

/** A new array, stably sorted (equal keys keep their order either way). */
export function sortTracks(tax: TaxonomyView, tracks: readonly Track[], key: SortKey, dir: SortDir): Track[] {
  const keys = cachedKeys(tax, tracks, key);
  const order =
    keys instanceof Float64Array
      ? (packedOrder(keys, dir) ?? numberOrder(keys, dir) ?? compareOrder(keys, dir))
      : keys.length >= TEXT_RADIX_FROM
        ? textOrder(keys, dir)
        : compareOrder(keys, dir);
  const out = new Array<Track>(tracks.length);
  for (let i = 0; i < order.length; i++) out[i] = tracks[order[i]!]!;
  return out;
}

/**
 * Numeric keys of up to 2^35 and positions below 2^17 packed into one exact double each, which a
 * typed array sorts without a comparator; null when they don't fit.
 */
function packedOrder(keys: Float64Array, dir: SortDir): Uint32Array | null {
  const n = keys.length;
  if (n >= POSITIONS) return null;
  const packed = new Float64Array(n);
  const sign = dir === 'asc' ? 1 : -1;
  for (let i = 0; i < n; i++) {
    const v = keys[i]!;
    if (!(Math.abs(v) < PACKED_LIMIT)) return null;
    packed[i] = sign * v * POSITIONS + i;
  }
  packed.sort();
  const order = new Uint32Array(n);
  for (let i = 0; i < n; i++) order[i] = ((packed[i]! % POSITIONS) + POSITIONS) % POSITIONS;
  return order;
}

/** Pressing a column header: the sorted one flips, another starts in its own direction. */
export function nextSort(current: SortKey, dir: SortDir, pressed: SortKey): { sort: SortKey; dir: SortDir } {
  if (pressed === current) return { sort: pressed, dir: dir === 'asc' ? 'desc' : 'asc' };
  return { sort: pressed, dir: defaultDir(pressed) };
}
