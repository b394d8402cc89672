// A query naming track ids in its address: the server refuses a request line past 16 KiB (about
// 440 ids of 36 characters), so a longer list of ids is asked in pieces that each fit.
import { queryString, type QueryRecord } from './query';

/** The longest address a piece may have, well inside the server's request line. */
export const MAX_ADDRESS = 14_000;

/**
 * The query as one or more, each with some of the ids (joined by commas in `ids`) and an address
 * under `path` of at most `max` characters; the query itself when it fits. A piece holds one id at
 * least, however long.
 */
export function idPieces<Q extends QueryRecord & { ids?: string }>(path: string, query: Q, max = MAX_ADDRESS): Q[] {
  if (query.ids === undefined || (path + queryString(query)).length <= max) return [query];
  const room = max - (path + queryString({ ...query, ids: '' })).length;
  const pieces: Q[] = [];
  let piece: string[] = [];
  let used = 0;
  for (const id of query.ids.split(',')) {
    // The id as the address spells it ("?x=" off), after a comma ("%2C") unless it comes first.
    const spelled = queryString({ x: id }).length - 3;
    if (piece.length > 0 && used + 3 + spelled > room) {
      pieces.push({ ...query, ids: piece.join(',') });
      piece = [];
      used = 0;
    }
    used += (piece.length > 0 ? 3 : 0) + spelled;
    piece.push(id);
  }
  pieces.push({ ...query, ids: piece.join(',') });
  return pieces;
}
