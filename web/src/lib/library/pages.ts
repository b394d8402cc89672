// The Library's track list in pages. The server's order is the newest added first; when the table
// shows that order too, a first page of what the first screen needs comes at once and the rest (up
// to TRACK_LIMIT) follows in the background. In another order the list comes in one request, as a
// partial list would reshuffle while it fills. A list shown already is asked again in the fill's
// pages and put in place once whole: an answer of thousands of rows, read and parsed at once, is
// one long task of the page.
//
// Each further page is the rows after the last row held, named by its place in the server's order
// (`after`: its added time and its key), never by a count of rows: rows that come or go above it
// meanwhile (another client's delete, a keep) shift no later page, so no row falls between two pages
// or comes twice. What changed meanwhile comes as that change's own rows once the list is shown.
import type { FolderInfo, Track, TrackPage, TrackQuery } from '../api/types';
import { TRACK_LIMIT, tracksQuery, type LibraryAddress } from './address';
import { addedAt, placeRows } from './changes';

export const FIRST_PAGE = 200;
export const FILL_PAGE = 1200;

export interface TrackList {
  tracks: Track[];
  total: number;
  /** Each row's key in the server's order after its added time (its path), by track id. */
  keys: ReadonlyMap<string, string>;
}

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

/**
 * The request for the rows after those held, once a page of `asked` rows brought `got`; null once
 * the list is whole: a page came short, or TRACK_LIMIT rows are held. Without the last row's key
 * (a server that doesn't send keys) it counts rows instead.
 */
export function nextRequest(q: TrackQuery, sofar: TrackList, asked: number, got: number): TrackQuery | null {
  const held = sofar.tracks.length;
  const last = sofar.tracks.at(-1);
  if (got < asked || held >= TRACK_LIMIT || last === undefined) return null;
  const limit = Math.min(FILL_PAGE, TRACK_LIMIT - held);
  const key = sofar.keys.get(last.id);
  return key === undefined ? { ...q, offset: held, limit } : { ...q, after: `${addedAt(last)}:${key}`, limit };
}

/** The tracks so far and a further page; a track held already is left out. */
export function appendPage(tracks: readonly Track[], page: readonly Track[]): Track[] {
  const seen = new Set(tracks.map((t) => t.id));
  return [...tracks, ...page.filter((t) => !seen.has(t.id))];
}

/**
 * The tracks of `q` from the answer to its first request on, page by page: each further page is
 * asked once the one before came and `more` (given the list so far) says it is still wanted; a
 * newer load of the view answers false, and the list so far is then the outcome.
 */
export async function fillList(
  q: TrackQuery,
  first: TrackQuery,
  answer: Promise<TrackPage>,
  ask: (q: TrackQuery) => Promise<TrackPage>,
  more: (sofar: TrackList) => boolean
): Promise<TrackList> {
  const reply = await answer;
  let list: TrackList = { tracks: reply.tracks, total: reply.total, keys: addKeys(new Map(), reply) };
  let next = nextRequest(q, list, first.limit ?? Infinity, reply.tracks.length);
  while (next && more(list)) {
    const page = await ask(next);
    const held = list.tracks.length;
    list = { tracks: appendPage(list.tracks, page.tracks), total: page.total, keys: addKeys(new Map(list.keys), page) };
    // A page of rows all held already (counted rows that shifted a whole page) ends it too.
    next = list.tracks.length > held ? nextRequest(q, list, next.limit!, page.tracks.length) : null;
  }
  return list;
}

/** The keys an answer brings, by track id, added to `into`. */
export function addKeys(into: Map<string, string>, page: TrackPage): Map<string, string> {
  const keys = page.keys;
  if (keys) page.tracks.forEach((t, i) => keys[i] !== undefined && into.set(t.id, keys[i]!));
  return into;
}

/** The list with the answer to a change's rows (`asked`) in place, its total the answer's. */
export function withRows(list: TrackList, asked: ReadonlySet<string>, reply: TrackPage): TrackList {
  const keys = addKeys(new Map(list.keys), reply);
  const placed = placeRows(list.tracks, asked, reply.tracks, (id) => keys.get(id));
  for (const t of placed.left) keys.delete(t.id);
  return { tracks: placed.tracks, total: reply.total, keys };
}
