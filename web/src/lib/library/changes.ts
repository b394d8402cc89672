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

/** The kinds of change whose rows come at the time they were made: no held row is newer. */
const MADE_NOW = new Set(['keep', 'scan', 'mixed']);
/** Past this many, the newest held rows are not asked for beside a change in case they tie. */
export const MAX_NEWEST_TIES = 50;

/**
 * The held rows (outside `ids`) the rows of a change are likely to tie with, asked for beside them
 * so that one answer places them all: the newest held rows for rows just kept or found (at most
 * MAX_NEWEST_TIES of them), and those at the added time `known` has for a named row (one that left
 * the list, which an undone delete brings back at that time, or whose document came with an edit
 * that takes it into the list). A guess: a tie it missed is asked for once the answer shows it.
 */
export function likelyTies(list: readonly Track[], ids: ReadonlySet<string>, change: TrackChange, known: AddedTimes): Set<string> {
  const times = new Set<number>();
  for (const id of ids) {
    const at = known.at(id);
    if (at !== undefined) times.add(at);
  }
  const outside = (keep: (at: number) => boolean) => list.filter((t) => !ids.has(t.id) && keep(addedAt(t)));
  const likely = outside((at) => times.has(at));
  if (MADE_NOW.has(change.change) && list.length > 0) {
    const newest = list.reduce((max, t) => Math.max(max, addedAt(t)), addedAt(list[0]!));
    const atNewest = times.has(newest) ? [] : outside((at) => at === newest);
    if (atNewest.length <= MAX_NEWEST_TIES) likely.push(...atNewest);
  }
  return new Set(likely.map((t) => t.id));
}

/** The added times of tracks a list may not hold (rows that left it, documents heard), the latest `max` of them. */
export class AddedTimes {
  readonly #at = new Map<string, number>();
  constructor(readonly max = 5000) {}

  note(rows: readonly Track[]): void {
    for (const t of rows) {
      this.#at.delete(t.id);
      this.#at.set(t.id, addedAt(t));
    }
    for (const id of this.#at.keys()) {
      if (this.#at.size <= this.max) break;
      this.#at.delete(id);
    }
  }

  at(id: string): number | undefined {
    return this.#at.get(id);
  }
}

export interface Placed {
  /** The list with the answer in place. */
  tracks: Track[];
  /** The held rows of `asked` the answer no longer brings. */
  left: Track[];
  /**
   * Held rows not asked for that share an added time with a row of the answer taking a new place:
   * where it goes among them only the server's order says. Empty when the answer placed it.
   */
  unasked: Set<string>;
}

/**
 * The list with the rows asked for in place: those of `asked` it held go, the answer's come in. A
 * row that keeps its added time keeps its place; the others (not held, or held at another added
 * time) go where the server's order puts them: among the rows of their added time as the answer
 * orders them (it is in the server's order), and after any of that time the answer didn't bring.
 */
export function placeRows(list: readonly Track[], asked: ReadonlySet<string>, rows: readonly Track[]): Placed {
  const held = new Map(list.map((t) => [t.id, t]));
  const times = new Set<number>();
  for (const t of rows) {
    const was = held.get(t.id);
    if (was === undefined || addedAt(was) !== addedAt(t)) times.add(addedAt(t));
  }
  const fresh = new Map(rows.map((t) => [t.id, t]));
  // The answer's rows of those times, in its order, go in afresh; the others stay where they are.
  // (An answer asked in pieces is in order within each: newest first across them.)
  const placed = rows.filter((t) => times.has(addedAt(t))).sort((a, b) => addedAt(b) - addedAt(a));
  const afresh = new Set(placed.map((t) => t.id));
  const out: Track[] = [];
  const left: Track[] = [];
  const unasked = new Set<string>();
  for (const t of list) {
    if (!asked.has(t.id)) {
      out.push(t);
      if (times.has(addedAt(t))) unasked.add(t.id);
    } else if (!fresh.has(t.id)) left.push(t);
    else if (!afresh.has(t.id)) out.push(fresh.get(t.id)!);
  }
  if (placed.length === 0) return { tracks: out, left, unasked };
  // A merge by added time, newest first: each goes after every row of its time or a later one.
  const merged: Track[] = [];
  let i = 0;
  for (const t of placed) {
    while (i < out.length && addedAt(out[i]!) >= addedAt(t)) merged.push(out[i++]!);
    merged.push(t);
  }
  while (i < out.length) merged.push(out[i++]!);
  return { tracks: merged, left, unasked };
}
