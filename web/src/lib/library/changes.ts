// What a change of tracks the server told of asks of a track list and of its code counts: nothing,
// the changed rows by id, or (a change that names no tracks) all of it again.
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
  const { limit: _limit, offset: _offset, ...rest } = q;
  return { ...rest, ids: [...ids].join(',') };
}

// The list is held in the server's order of its query ("added": the time kept, else first seen,
// newest first; then the path, which the documents don't carry). The table's sort is stable, so
// rows that tie on its column keep that order, in an open tab as in a fresh one.

/** The time a track was kept, else first seen: the first key of the server's order. */
export const addedAt = (t: Track) => t.kept_at ?? t.first_seen_at;

/** The answer's rows that take a new place: not held, or held at another added time. */
function moving(list: readonly Track[], rows: readonly Track[]): Track[] {
  const held = new Map(list.map((t) => [t.id, t]));
  return rows.filter((t) => {
    const was = held.get(t.id);
    return was === undefined || addedAt(was) !== addedAt(t);
  });
}

/**
 * The rows held (outside `ids`) that share an added time with a row of the answer that takes a new
 * place: where it goes among them only the server's order says, so they are asked for with it.
 */
export function tiedRows(list: readonly Track[], ids: ReadonlySet<string>, rows: readonly Track[]): Set<string> {
  const times = new Set(moving(list, rows).map(addedAt));
  return new Set(list.filter((t) => !ids.has(t.id) && times.has(addedAt(t))).map((t) => t.id));
}

/**
 * The list with the changed rows in place: those of `ids` it held go, the answer's come in. A row
 * that keeps its added time keeps its place; the others go where the server's order puts them:
 * among the rows of their added time as the answer orders them (it is in the server's order), and
 * after any of that time the answer didn't bring.
 */
export function withRows(list: readonly Track[], ids: ReadonlySet<string>, rows: readonly Track[]): Track[] {
  const times = new Set(moving(list, rows).map(addedAt));
  const fresh = new Map(rows.map((t) => [t.id, t]));
  // The answer's rows of those times, in its order, go in afresh; the others stay where they are.
  // (An answer asked in pieces is in order within each: newest first across them.)
  const placed = rows.filter((t) => times.has(addedAt(t))).sort((a, b) => addedAt(b) - addedAt(a));
  const afresh = new Set(placed.map((t) => t.id));
  const out: Track[] = [];
  for (const t of list) {
    if (afresh.has(t.id)) continue;
    if (!ids.has(t.id)) out.push(t);
    else if (fresh.has(t.id)) out.push(fresh.get(t.id)!);
  }
  if (placed.length === 0) return out;
  // A merge by added time, newest first: each goes after every row of its time or a later one.
  const merged: Track[] = [];
  let i = 0;
  for (const t of placed) {
    while (i < out.length && addedAt(out[i]!) >= addedAt(t)) merged.push(out[i++]!);
    merged.push(t);
  }
  while (i < out.length) merged.push(out[i++]!);
  return merged;
}
