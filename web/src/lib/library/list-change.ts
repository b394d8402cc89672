// What a change of tracks costs the Library's list and its crate counts, decided in one place: the
// list asks for its changed rows (the counts in the same answer when the change can move them), or
// for all of it again (the counts again beside it), or nothing (the counts alone, if they move).
import type { CodeCount, FolderInfo, TrackPage, TrackQuery } from '../api/types';
import type { TrackChange } from '../data/news.svelte';
import { countsMove, listStep, rowIds, rowsQuery } from './changes';
import { withRows, type TrackList } from './pages';

export interface ListChangeDeps {
  folders: () => readonly FolderInfo[];
  /** The counts' query as text while the page shows them (the crate view), else null. */
  countsKey: () => string | null;
  tracks: (q: TrackQuery, signal: AbortSignal) => Promise<TrackPage>;
  /** Asks for the counts again. */
  reloadCounts: () => void;
  /** Counts a change's answer brought, for the counts of `countsKey`. */
  putCounts: (counts: CodeCount[], countsKey: string) => void;
}

export type ListStepOf = null | 'reload' | ((signal: AbortSignal) => Promise<(value: TrackList) => TrackList>);

/** The list's change hook: what a change asks of the list held for `key`, and of the counts beside it. */
export function listChange(deps: ListChangeDeps): (value: TrackList, change: TrackChange, key: string) => ListStepOf {
  // Counts that come with rows are put in only when asked after those shown: answers may cross.
  let countsAsked = 0;
  let countsShown = 0;
  return (v, change, key) => {
    const query = JSON.parse(key) as TrackQuery;
    const folders = deps.folders();
    const countsKey = deps.countsKey();
    const counts = countsKey !== null && countsMove(change, JSON.parse(countsKey) as TrackQuery, folders);
    const step = listStep(change, query, folders);
    const ids = step === 'rows' && change.ids !== null ? rowIds(change, query, v.tracks) : null;
    if (ids === null || ids.size === 0) {
      if (counts) deps.reloadCounts();
      return step === 'reload' ? 'reload' : null;
    }
    // Each row comes with its key in the server's order, so it goes where the server has it however
    // many held rows share its added time: the change costs one request of its rows.
    const countsOrder = counts ? ++countsAsked : 0;
    return async (signal) => {
      const reply = await deps.tracks({ ...rowsQuery(query, ids), counts: counts || undefined }, signal);
      if (counts && countsOrder > countsShown) {
        countsShown = countsOrder;
        if (reply.counts) deps.putCounts(reply.counts, countsKey!);
        else deps.reloadCounts();
      }
      return (v) => withRows(v, ids, reply);
    };
  };
}
