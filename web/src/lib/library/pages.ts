// The Library's track list in pages. The server's order is the newest added first; when the table
// shows that order too, a first page of what the first screen needs comes at once and the rest (up
// to TRACK_LIMIT) follows in the background. In another order the list comes in one request, as a
// partial list would reshuffle while it fills. A list shown already is asked again in the fill's
// pages and put in place once whole: an answer of thousands of rows, read and parsed at once, is
// one long task of the page.
import type { FolderInfo, Track, TrackPage, TrackQuery } from '../api/types';
import { TRACK_LIMIT, tracksQuery, type LibraryAddress } from './address';

export const FIRST_PAGE = 200;
export const FILL_PAGE = 1200;

export function pagedOrder(a: Pick<LibraryAddress, 'sort' | 'dir'>): boolean {
  return a.sort === 'added' && a.dir === 'desc';
}

/** The first request of a load that shows nothing of its query yet. */
export function firstRequest(a: LibraryAddress, folders: readonly FolderInfo[]): TrackQuery {
  const q = tracksQuery(a, folders);
  return pagedOrder(a) ? { ...q, limit: FIRST_PAGE } : q;
}

/** The first request of a load of a list shown already (its pages shown only once all came). */
export function reloadRequest(q: TrackQuery): TrackQuery {
  return { ...q, limit: FILL_PAGE };
}

/** The request for the rest after `received` rows of `total`; null once the list is whole. */
export function nextRequest(q: TrackQuery, received: number, total: number): TrackQuery | null {
  const end = Math.min(total, TRACK_LIMIT);
  if (received >= end) return null;
  return { ...q, offset: received, limit: Math.min(FILL_PAGE, end - received) };
}

/** The tracks so far and a further page; a track seen already (the list moved meanwhile) is left out. */
export function appendPage(tracks: readonly Track[], page: readonly Track[]): Track[] {
  const seen = new Set(tracks.map((t) => t.id));
  return [...tracks, ...page.filter((t) => !seen.has(t.id))];
}

export interface TrackList {
  tracks: Track[];
  total: number;
}

/**
 * The tracks of `q` from the answer to its first request on, page by page: each further page is
 * asked once the one before came and `more` (given the list so far) says it is still wanted; a
 * newer load of the view answers false, and the list so far is then the outcome.
 */
export async function fillList(
  q: TrackQuery,
  first: Promise<TrackPage>,
  ask: (q: TrackQuery) => Promise<TrackPage>,
  more: (sofar: TrackList) => boolean
): Promise<TrackList> {
  const reply = await first;
  let tracks = reply.tracks;
  let total = reply.total;
  let next = tracks.length > 0 ? nextRequest(q, tracks.length, total) : null;
  while (next && more({ tracks, total })) {
    const page = await ask(next);
    tracks = appendPage(tracks, page.tracks);
    total = page.total;
    next = page.tracks.length > 0 ? nextRequest(q, tracks.length, total) : null;
  }
  return { tracks, total };
}
