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

/** The list with the changed rows in place: those of `ids` it held go, the answer's come in. */
export function withRows(list: readonly Track[], ids: ReadonlySet<string>, rows: readonly Track[]): Track[] {
  const fresh = new Map(rows.map((t) => [t.id, t]));
  const out: Track[] = [];
  for (const t of list) {
    if (!ids.has(t.id)) out.push(t);
    else if (fresh.has(t.id)) {
      out.push(fresh.get(t.id)!);
      fresh.delete(t.id);
    }
  }
  return [...fresh.values(), ...out];
}
