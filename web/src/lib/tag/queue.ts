// The To tag page's lists: the batches in display order, the tracks left to tag, the next one to
// tag after a track, where tagging starts, and the page's addresses.
import type { Batch, Track } from '../api/types';
import { segment } from '../api/query';

/** Untagged: no genre, no energy, or a genre picked in the Inbox not yet confirmed. */
export function needsTagging(track: Pick<Track, 'genre_code' | 'energy' | 'to_confirm'>): boolean {
  return !track.genre_code || track.energy <= 0 || track.to_confirm;
}

/** The server's order (newest first, unbatched last); named batches reversed for oldest_first. */
export function batchOrder(batches: readonly Batch[], order: string): Batch[] {
  const named = batches.filter((b) => b.name !== null && b.name !== '');
  const none = batches.filter((b) => b.name === null || b.name === '');
  return [...(order === 'oldest_first' ? [...named].reverse() : named), ...none];
}

/** One row per batch name: batches of the same name in two library folders open together. */
export interface BatchRow {
  name: string;
  total: number;
  untagged: number;
  folders: string[];
}

export function batchRows(batches: readonly Batch[], order: string): BatchRow[] {
  const rows = new Map<string, BatchRow>();
  for (const b of batchOrder(batches, order)) {
    const name = b.name ?? '';
    const row = rows.get(name);
    if (row) {
      row.total += b.total;
      row.untagged += b.untagged;
      row.folders.push(b.folder);
    } else {
      rows.set(name, { name, total: b.total, untagged: b.untagged, folders: [b.folder] });
    }
  }
  // Map keeps first appearance, which keeps the unbatched row last.
  return [...rows.values()];
}

/** "/tag?b=…" with "&t=…" when a track is meant (and "&go" to start at once). */
export function batchHref(batch: string, track?: string | null, go = false): string {
  let href = `/tag?b=${encodeURIComponent(batch)}`;
  if (track) href += `&t=${encodeURIComponent(track)}`;
  if (go) href += '&go';
  return href;
}

export function trackHref(id: string): string {
  return `/track/${segment(id)}`;
}

/** Untagged tracks first, then tagged ones, each in the server's order. */
export function displayOrder(tracks: readonly Track[]): Track[] {
  return [...tracks.filter(needsTagging), ...tracks.filter((t) => !needsTagging(t))];
}

/** The tracks after the given one (wrapping round) that still need tagging; the first playable
 *  one of them, else the first. */
export function nextToTag(list: readonly Track[], id: string, playable: (t: Track) => boolean): Track | null {
  const at = list.findIndex((t) => t.id === id);
  const around = at < 0 ? [...list] : [...list.slice(at + 1), ...list.slice(0, at)];
  const left = around.filter((t) => t.id !== id && needsTagging(t));
  return left.find(playable) ?? left[0] ?? null;
}

/** The untagged tracks after the open one, wrapping to the start, without it. */
export function upNext(untagged: readonly Track[], id: string): Track[] {
  const at = untagged.findIndex((t) => t.id === id);
  if (at < 0) return [...untagged];
  return [...untagged.slice(at + 1), ...untagged.slice(0, at)];
}

/** Where "Start tagging" begins: the untagged track that plays, else the first playable one, else
 *  the first. */
export function startTrack(untagged: readonly Track[], playing: string | null, playable: (t: Track) => boolean): Track | null {
  return untagged.find((t) => t.id === playing) ?? untagged.find(playable) ?? untagged[0] ?? null;
}
