// Track documents reach the client three ways: the answers to the user's edits, the server's
// "track.updated" news, and lists and details asked for again. Each carries its row's revision,
// which grows with every change: of two documents of a track the higher revision stands, whatever
// order they arrived in. A document without one (an older server) is ordered by when it was asked
// and heard: a list or detail asked for before a newer document of one of its tracks arrived may
// predate it, and the newer one stands in its place. So neither a refresh nor late news of a tag
// write that crosses an edit brings back the old labels.
import type { Track } from './types';
import { GET_TIMEOUT_MS } from './request';

// No answer asked for longer ago than this can still arrive: a GET gives up after its time.
const KEEP_MS = 2 * GET_TIMEOUT_MS;

interface Known {
  track: Track;
  seq: number;
  at: number;
}

export class FreshTracks {
  #seq = 0;
  #known = new Map<string, Known>();

  constructor(private readonly now: () => number = () => performance.now()) {}

  /** A request for track documents starts: returns its place in the order. */
  asked(): number {
    return ++this.#seq;
  }

  /** A document as new as the server's word at this moment (an edit's answer, news). */
  heard(track: Track): void {
    const now = this.now();
    for (const [id, k] of this.#known) if (now - k.at > KEEP_MS) this.#known.delete(id);
    const known = this.#known.get(track.id);
    if (known && !newer(track, known.track)) return;
    this.#known.set(track.id, { track, seq: ++this.#seq, at: now });
  }

  /** The document to show for one in an answer asked for at `asked`. */
  pick(track: Track, asked: number): Track {
    const known = this.#known.get(track?.id);
    if (!known) return track;
    const ordered = revisionOf(known.track) !== null && revisionOf(track) !== null;
    if (ordered) return newer(track, known.track) ? track : known.track;
    return known.seq > asked ? known.track : track;
  }

  /** `pick` over a list; the same list when none is replaced. */
  pickAll(tracks: Track[], asked: number): Track[] {
    if (this.#known.size === 0 || !Array.isArray(tracks)) return tracks;
    let out: Track[] | null = null;
    tracks.forEach((t, i) => {
      const shown = this.pick(t, asked);
      if (shown !== t) (out ??= [...tracks])[i] = shown;
    });
    return out ?? tracks;
  }
}

function revisionOf(track: Track): number | null {
  return typeof track?.revision === 'number' && Number.isFinite(track.revision) ? track.revision : null;
}

/**
 * Whether `candidate` may replace `shown`: not when both carry revisions and the candidate's is
 * lower. An equal revision replaces (the same row, perhaps a fuller document).
 */
export function newer(candidate: Track, shown: Track): boolean {
  const a = revisionOf(candidate);
  const b = revisionOf(shown);
  return a === null || b === null || a >= b;
}

/** The page's one instance. */
export const freshTracks = new FreshTracks();
