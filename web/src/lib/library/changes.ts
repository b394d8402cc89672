// What a change of tracks the server told of asks of a track list and of its code counts: nothing,
// the changed rows by id, or (a change that names no tracks) all of it again.
import { newer } from '../api/fresh';
import type { FolderInfo, Track, TrackQuery } from '../api/types';
import { touchesFolders, type TrackChange } from '../data/news.svelte';

export type ListStep = 'none' | 'rows' | 'reload';

/** The folders whose tracks a query can show. */
export function queryFolders(q: TrackQuery, folders: readonly FolderInfo[]): string[] {
  if (q.folder !== undefined) return [q.folder];
  return folders.filter((f) => q.role === undefined || f.role === q.role).map((f) => f.name);
}

// The edited fields each member of a filter reads.
const READS: [keyof TrackQuery, string[]][] = [
  ['rating_gte', ['rating']],
  ['liked', ['liked']],
  ['label', ['labels']],
  ['genre', ['genre_code']],
  ['family', ['genre_code']],
  ['scale', ['genre_code']],
  ['energy', ['energy']],
  ['energies', ['energy']],
  ['energy_gte', ['energy']],
  ['untagged', ['genre_code', 'energy']]
];

/** Whether the filter reads any of these fields. */
export function filtersOn(q: TrackQuery, fields: ReadonlySet<string>): boolean {
  return READS.some(([member, read]) => q[member] !== undefined && read.some((f) => fields.has(f)));
}

/** What a change asks of the list shown for `q`. */
export function listStep(change: TrackChange, q: TrackQuery, folders: readonly FolderInfo[]): ListStep {
  if (!touchesFolders(change, queryFolders(q, folders))) return 'none';
  // An edit's track is put in place as it comes; only a filter that reads what it set may now
  // take it in or leave it out.
  if (change.fields !== null) return filtersOn(q, change.fields) ? 'rows' : 'none';
  return change.ids === null ? 'reload' : 'rows';
}

/**
 * The ids whose rows a 'rows' step asks for: all the change named, or, for an edit (its documents
 * not come) of fields the filter doesn't read, only those of the rows held: no other row can come
 * into the list or leave it.
 */
export function rowIds(change: TrackChange, q: TrackQuery, held: readonly Track[]): ReadonlySet<string> {
  const ids = change.ids ?? new Set<string>();
  if (change.edited === null || filtersOn(q, change.edited)) return ids;
  return new Set(held.filter((t) => ids.has(t.id)).map((t) => t.id));
}

/** Whether a change can move the code counts of the filter `q` (their genre and energy conditions left out). */
export function countsMove(change: TrackChange, q: TrackQuery, folders: readonly FolderInfo[]): boolean {
  if (!touchesFolders(change, queryFolders(q, folders))) return false;
  if (change.edited === null) return true;
  return change.edited.has('genre_code') || change.edited.has('energy') || filtersOn(q, change.edited);
}

/** The query for just the changed rows of `q`: the page is the ids, the total still all of `q`. */
export function rowsQuery(q: TrackQuery, ids: ReadonlySet<string>): TrackQuery {
  const { limit: _limit, offset: _offset, after: _after, ...rest } = q;
  return { ...rest, ids: [...ids].join(',') };
}

// The list is held in the server's order of its query ("added": the time kept, else first seen,
// newest first; then the path, which comes as each row's key beside the documents). The table's
// sort is stable, so rows that tie on its column keep that order, in an open tab as in a fresh one.

/** The time a track was kept, else first seen: the first key of the server's order. */
export const addedAt = (t: Track) => t.kept_at ?? t.first_seen_at;

/**
 * Two keys as the server compares them: byte by byte of their UTF-8, which is code point order.
 * Code units compare the same way except a surrogate (a code point past U+FFFF) against a unit
 * from U+E000 up, which it follows.
 */
export function keyOrder(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  if (i === n) return a.length - b.length;
  const x = a.charCodeAt(i);
  const y = b.charCodeAt(i);
  const surrogate = (c: number) => c >= 0xd800 && c <= 0xdfff;
  if (surrogate(x) !== surrogate(y) && Math.max(x, y) >= 0xe000) return surrogate(x) ? 1 : -1;
  return x - y;
}

/**
 * Whether `a` comes before `b` in the server's order. Without the key of either (a list asked
 * without keys) a row comes after those of its added time.
 */
function before(a: Track, b: Track, keyOf: (id: string) => string | undefined): boolean {
  const at = addedAt(a) - addedAt(b);
  if (at !== 0) return at > 0;
  const ka = keyOf(a.id);
  const kb = keyOf(b.id);
  return ka === undefined || kb === undefined || keyOrder(ka, kb) < 0;
}

export interface Placed {
  /** The list with the answer in place. */
  tracks: Track[];
  /** The held rows of `asked` the answer no longer brings. */
  left: Track[];
}

/**
 * The list with the rows asked for in place: those of `asked` it held go, the answer's come in. A
 * row that keeps its added time keeps its place; the others (not held, or held at another added
 * time) go where the server's order puts them, by their added time and key (`keyOf`, which knows
 * those of the held rows and the answer's), however many held rows share their added time. A held
 * row newer than the answer's (a higher revision: news or another answer came since the answer was
 * read) stays as it is.
 */
export function placeRows(
  list: readonly Track[],
  asked: ReadonlySet<string>,
  answer: readonly Track[],
  keyOf: (id: string) => string | undefined = () => undefined
): Placed {
  const held = new Map(list.map((t) => [t.id, t]));
  const rows = answer.map((t) => {
    const was = held.get(t.id);
    return was !== undefined && !newer(t, was) ? was : t;
  });
  const moved = (t: Track) => {
    const was = held.get(t.id);
    return was === undefined || addedAt(was) !== addedAt(t);
  };
  const fresh = new Map(rows.map((t) => [t.id, t]));
  // The answer's rows that take a new place, in the server's order (an answer asked in pieces is
  // in order within each).
  const placed = rows.filter(moved).sort((a, b) => (before(a, b, keyOf) ? -1 : before(b, a, keyOf) ? 1 : 0));
  const afresh = new Set(placed.map((t) => t.id));
  const out: Track[] = [];
  const left: Track[] = [];
  for (const t of list) {
    if (!asked.has(t.id)) out.push(t);
    else if (!fresh.has(t.id)) left.push(t);
    else if (!afresh.has(t.id)) out.push(fresh.get(t.id)!);
  }
  if (placed.length === 0) return { tracks: out, left };
  // A merge in the server's order: each goes after every row that comes before it.
  const merged: Track[] = [];
  let i = 0;
  for (const t of placed) {
    while (i < out.length && before(out[i]!, t, keyOf)) merged.push(out[i++]!);
    merged.push(t);
  }
  while (i < out.length) merged.push(out[i++]!);
  return { tracks: merged, left };
}
