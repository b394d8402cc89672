// What the event stream (and the client's own edits) say has changed, in one place: each kind of
// data a view shows has a version that moves when that data may be stale, and every track document
// heard goes to whoever holds that track. Views never poll: they follow these.
import { newer } from '../api/fresh';
import type { Track } from '../api/types';

/**
 * folders: the folders with their counts, the batches and the keep destinations; lists: track
 * lists and details; releases: the Inbox's release list; counts: counts that a track's tags move
 * (untagged per batch, the Library's codes); rekordbox: the export's status.
 */
export type Topic = 'folders' | 'lists' | 'releases' | 'counts' | 'rekordbox';
export const ALL_TOPICS: readonly Topic[] = ['folders', 'lists', 'releases', 'counts', 'rekordbox'];

export class News {
  #versions = $state<Record<Topic, number>>({ folders: 0, lists: 0, releases: 0, counts: 0, rekordbox: 0 });
  #holders = new Set<(track: Track) => void>();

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
