// What an open Settings row holds (open or not, the draft being typed, the preview's answers), kept
// outside the row by the row's identity: news of a taxonomy rewrite reloads the taxonomy and may
// draw the rows again, and a row drawn again finds its editor as it was.
import type { Draft } from './edits';

export interface OpenRow {
  editing: boolean;
  draft: Draft;
  /** The stored values the draft began from. */
  base: Draft;
  /** Files a save would rewrite, once previewed. */
  affected: number | null;
  /** Tracks a delete would move, once previewed. */
  tracks: number | null;
  replacement: string;
}

const rows = new Map<string, OpenRow>();

/** The one state of the row with this identity ("genre:XRN", "label:warmup"). */
export function openRow(id: string): OpenRow {
  const known = rows.get(id);
  if (known) return known;
  const row: OpenRow = $state({ editing: false, draft: {}, base: {}, affected: null, tracks: null, replacement: '' });
  rows.set(id, row);
  return row;
}
