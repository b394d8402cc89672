// What the event stream (and the client's own edits) say has changed, in one place: each kind of
// data a view shows has a version that moves when that data may be stale, and every track document
// heard goes to whoever holds that track. Views never poll: they follow these.
import { newer } from '../api/fresh';
import type { Batch, FolderCounts, Track } from '../api/types';

/**
 * folders: the folders with their counts, the batches and the keep destinations; lists: track
 * lists and details; releases: the Inbox's release list; counts: counts that a track's tags move
 * (untagged per batch, the Library's codes); rekordbox: the export's status.
 */
export type Topic = 'folders' | 'lists' | 'releases' | 'counts' | 'rekordbox';
export const ALL_TOPICS: readonly Topic[] = ['folders', 'lists', 'releases', 'counts', 'rekordbox'];

/**
 * What one change of tracks touched, as the server's event says it: a view asks again only when it
 * shows something the change touched, and then only for that.
 */
export interface TrackChange {
  /** What was done: "keep", "undo_keep", "discard", "delete", "undo_delete", "disposed", "skip", "unskip", "scan", "edit", "tags" (a tag write); "mixed" for a burst of several kinds. */
  change: string;
  /** The tracks; null when the change doesn't name them: anything in `folders` may have changed. */
  ids: ReadonlySet<string> | null;
  /** The folders whose tracks changed. */
  folders: ReadonlySet<string>;
  /** The folders' counts after the change, when the event brought them. */
  counts: ReadonlyMap<string, FolderCounts>;
  /** The Inbox releases that gained or lost tracks, as releaseKey(folder, key). */
  releases: ReadonlySet<string>;
  /** The touched library batches after the change (total 0: none left); null when not told. */
  batches: readonly Batch[] | null;
  /**
   * For an edit whose track documents came with it and are in place already (one track's news):
   * the fields it set. A view filtering by none of them asks for nothing.
   */
  fields: ReadonlySet<string> | null;
  /**
   * For any edit, its documents come or not (a bulk edit names its tracks only): the fields it
   * set. A view filtering by none of them asks again only for the rows it holds.
   */
  edited: ReadonlySet<string> | null;
}

/** At most this many ids are followed by id: a burst naming more is followed as one naming none. */
export const MAX_CHANGE_IDS = 1000;

function union<T>(a: ReadonlySet<T> | null, b: ReadonlySet<T> | null): ReadonlySet<T> | null {
  return a === null || b === null ? null : a.size === 0 ? b : new Set([...a, ...b]);
}

const batchKey = (b: Batch) => `${b.folder}\u0000${b.name ?? ''}`;

/**
 * The changes of a burst as one, for a view that asks once after it: every track, folder and
 * release any of them touched, the latest counts. A burst with a scan counts as one (its report
 * is asked again whatever else came).
 */
export function mergeChanges(a: TrackChange, b: TrackChange): TrackChange {
  const ids = union(a.ids, b.ids);
  const batches = a.batches === null || b.batches === null ? null : [...new Map([...a.batches, ...b.batches].map((x) => [batchKey(x), x])).values()];
  return {
    change: a.change === b.change ? a.change : a.change === 'scan' || b.change === 'scan' ? 'scan' : 'mixed',
    ids: ids !== null && ids.size > MAX_CHANGE_IDS ? null : ids,
    folders: union(a.folders, b.folders)!,
    counts: new Map([...a.counts, ...b.counts]),
    releases: union(a.releases, b.releases)!,
    batches,
    fields: union(a.fields, b.fields),
    edited: union(a.edited, b.edited)
  };
}

export const releaseKey = (folder: string, key: string) => `${folder}\u0000${key}`;

/** Whether the change may have touched any of these tracks. */
export function touchesAny(change: TrackChange, ids: Iterable<string>): boolean {
  if (change.ids === null) return true;
  for (const id of ids) if (change.ids.has(id)) return true;
  return false;
}

/** Whether the change touched a track of any of these folders. */
export function touchesFolders(change: TrackChange, folders: Iterable<string>): boolean {
  for (const f of folders) if (change.folders.has(f)) return true;
  return false;
}

export class News {
  #versions = $state<Record<Topic, number>>({ folders: 0, lists: 0, releases: 0, counts: 0, rekordbox: 0 });
  #holders = new Set<(track: Track) => void>();
  #watchers = new Set<(change: TrackChange) => void>();

  /** Reading it in an effect makes the effect run again when the topic is invalidated. */
  version(topic: Topic): number {
    return this.#versions[topic];
  }

  invalidate(topics: Iterable<Topic>): void {
    for (const topic of new Set(topics)) this.#versions[topic] += 1;
  }

  /** A track document as new as the server's word now: every holder puts it in place. */
  track(track: Track): void {
    for (const hold of [...this.#holders]) hold(track);
  }

  /** A change of tracks the server told of: every watcher decides what it asks again. */
  changed(change: TrackChange): void {
    for (const watch of [...this.#watchers]) watch(change);
  }

  /** Hears every change until the returned function is called. */
  onChange(watch: (change: TrackChange) => void): () => void {
    this.#watchers.add(watch);
    return () => this.#watchers.delete(watch);
  }

  /** Hears every track document until the returned function is called. */
  onTrack(hold: (track: Track) => void): () => void {
    this.#holders.add(hold);
    return () => this.#holders.delete(hold);
  }
}

/** The list with `track` in place of its older copy; the same list when it holds none (or a newer one). */
export function withTrack(list: Track[], track: Track): Track[] {
  const i = list.findIndex((t) => t.id === track.id);
  return i >= 0 && newer(track, list[i]!) ? list.with(i, track) : list;
}

/** The page's one instance. */
export const news = new News();
