// The rows a change asks of a held list: the rows it names, with the held rows they are likely to
// tie with on their added time, in one request. A tie the guess missed shows in the answer against
// the rows held when it came, and only then are those rows asked for (a second request).
import type { Track, TrackPage } from '../api/types';
import { placeRows } from './changes';

export interface RowsRequest {
  /** The rows the change names. */
  ids: ReadonlySet<string>;
  /** Held rows they are likely to tie with: asked beside them when one request holds them all. */
  likely: ReadonlySet<string>;
  /** Asks for these rows of the list's query. */
  ask: (ids: ReadonlySet<string>) => Promise<TrackPage>;
  /** Whether one request holds these ids. */
  fits: (ids: ReadonlySet<string>) => boolean;
  /** The rows held now; null once the view holds another list. */
  held: () => readonly Track[] | null;
}

export interface ChangedRows {
  /** Every id asked for: the answer's rows of these replace the held ones. */
  asked: ReadonlySet<string>;
  reply: TrackPage;
}

const union = (a: ReadonlySet<string>, b: ReadonlySet<string>): ReadonlySet<string> => (b.size === 0 ? a : new Set([...a, ...b]));

/** The rows asked for and their answer; null when the ties take more than one request (ask for the list again). */
export async function askChangedRows(r: RowsRequest): Promise<ChangedRows | null> {
  const guessed = union(r.ids, r.likely);
  let asked = guessed !== r.ids && r.fits(guessed) ? guessed : r.ids;
  let reply = await r.ask(asked);
  const held = r.held();
  const unasked = held === null ? new Set<string>() : placeRows(held, asked, reply.tracks).unasked;
  if (unasked.size === 0) return { asked, reply };
  asked = union(asked, unasked);
  if (!r.fits(asked)) return null;
  reply = await r.ask(asked);
  return { asked, reply };
}
