// The Library page keeps every filter and the sort in the address; this reads it and turns it into
// the server's track filter, the crate counts and the Rekordbox search text.
import type { CodeCount, FolderInfo, Role, TaxonomyView, TrackQuery } from '../api/types';
import { resolveCode, twoDigits } from '../taxonomy';
import { defaultDir, isSortKey, type SortDir, type SortKey } from './sort';

export const TRACK_LIMIT = 5000;

export interface LibraryAddress {
  q: string | null;
  sort: SortKey;
  dir: SortDir;
  family: string | null;
  genre: string | null;
  energies: number[];
  energy: number | null;
  rating: number | null;
  labels: string | null;
  liked: boolean;
  untagged: boolean;
  batch: string | null;
  folder: string | null;
}

/** The members "Clear filters" removes; q and the sort stay. */
export const FILTER_MEMBERS = ['family', 'genre', 'energies', 'energy', 'rating', 'labels', 'liked', 'untagged', 'batch', 'folder'] as const;

function level(text: string | null, max: number): number | null {
  if (text === null || !/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= max ? n : null;
}

export function readLibraryAddress(params: URLSearchParams): LibraryAddress {
  const sortText = params.get('sort');
  const sort: SortKey = isSortKey(sortText) ? sortText : 'added';
  const dirText = params.get('dir');
  const energies = [...new Set((params.get('energies') ?? '').split(',').map((e) => level(e, 9)))]
    .filter((e): e is number => e !== null)
    .sort((a, b) => a - b);
  return {
    q: params.get('q') || null,
    sort,
    dir: dirText === 'asc' || dirText === 'desc' ? dirText : defaultDir(sort),
    family: params.get('family') || null,
    genre: params.get('genre') || null,
    energies,
    energy: level(params.get('energy'), 9),
    rating: level(params.get('rating'), 5),
    labels: params.get('labels') || null,
    liked: params.has('liked'),
    untagged: params.has('untagged'),
    batch: params.get('batch') || null,
    folder: params.get('folder') || null
  };
}

export function hasFilters(a: LibraryAddress): boolean {
  return !!(a.family || a.genre || a.energies.length || a.energy || a.rating || a.labels || a.liked || a.untagged || a.batch || a.folder);
}

export function roleOf(a: LibraryAddress, folders: readonly FolderInfo[]): Role {
  return folders.find((f) => f.name === a.folder)?.role ?? 'library';
}

/** The filter shared by the track list and the code counts. */
export function baseQuery(a: LibraryAddress, folders: readonly FolderInfo[]): TrackQuery {
  const q: TrackQuery = { role: roleOf(a, folders) };
  if (a.folder) q.folder = a.folder;
  if (a.q) q.q = a.q;
  if (a.rating) q.rating_gte = a.rating;
  if (a.liked) q.liked = true;
  if (a.labels) q.label = a.labels;
  if (a.batch) q.batch = a.batch === 'none' ? '' : a.batch;
  return q;
}

export function tracksQuery(a: LibraryAddress, folders: readonly FolderInfo[]): TrackQuery {
  const q = baseQuery(a, folders);
  if (a.genre) q.genre = a.genre;
  if (a.family) q.family = a.family;
  if (a.energy) q.energy = a.energy;
  if (a.energies.length) q.energies = a.energies.join(',');
  if (a.untagged) q.untagged = true;
  // The newest added first, as the table starts: its first page is then the table's first screen.
  // Each row's key in that order comes with it, so that rows that change are put where the server
  // has them, and a page asks for the rows after the last one held.
  q.sort = 'added';
  q.keys = true;
  q.limit = TRACK_LIMIT;
  return q;
}

/** "Album contains “09” · E4 or E5": the same tracks found in Rekordbox. */
export function rekordboxText(a: LibraryAddress, tax: TaxonomyView): string | null {
  const parts: string[] = [];
  const family = tax.families.find((f) => f.name === a.family);
  if (a.genre) parts.push(a.genre);
  else if (family) parts.push(`\u201c${twoDigits(family.number)}\u201d`);
  if (a.energies.length) parts.push(a.energies.map((e) => `E${e}`).join(' or '));
  return parts.length ? `Album contains ${parts.join(' · ')}` : null;
}

// Crate counts: a scope's spread over the energy levels.

export type Scope = { kind: 'all' } | { kind: 'family'; name: string } | { kind: 'genre'; code: string } | { kind: 'style'; code: string };

// Each code's family, found once per taxonomy: every family's spread reads every count.
const families = new WeakMap<TaxonomyView, Map<string, string | null | undefined>>();

function familyOf(tax: TaxonomyView, code: string): string | null | undefined {
  let known = families.get(tax);
  if (!known) families.set(tax, (known = new Map()));
  if (!known.has(code)) known.set(code, resolveCode(tax, code)?.genre.family);
  return known.get(code);
}

export function inScope(tax: TaxonomyView, scope: Scope, code: string | null): boolean {
  if (!code) return false;
  switch (scope.kind) {
    case 'all':
      return true;
    case 'family':
      return familyOf(tax, code) === scope.name;
    case 'genre':
      return code === scope.code || code.startsWith(`${scope.code}.`);
    case 'style':
      return code === scope.code;
  }
}

export interface Spread {
  levels: { level: number; count: number }[];
  total: number;
}

export function spreadOf(tax: TaxonomyView, counts: readonly CodeCount[], scope: Scope): Spread {
  const levels = tax.energies.filter((e) => e.level > 0).map((e) => ({ level: e.level, count: 0 }));
  let total = 0;
  for (const c of counts) {
    if (!inScope(tax, scope, c.code)) continue;
    total += c.count;
    const slot = levels.find((l) => l.level === c.energy);
    if (slot) slot.count += c.count;
  }
  return { levels, total };
}

export function untaggedCount(counts: readonly CodeCount[]): number {
  return counts.reduce((sum, c) => sum + (!c.code || c.energy === 0 ? c.count : 0), 0);
}

export function libraryTotal(counts: readonly CodeCount[]): number {
  return counts.reduce((sum, c) => sum + c.count, 0);
}

/** Each segment's share of a spread bar; empty levels keep a sliver so every level shows. */
export function segmentShares(spread: Spread, zeroShare: number): number[] {
  const weights = spread.levels.map((l) => (l.count > 0 ? l.count : 0));
  const sum = weights.reduce((a, b) => a + b, 0);
  const unit = sum > 0 ? sum / spread.levels.length : 1;
  return weights.map((w) => (w > 0 ? w : zeroShare * unit));
}
