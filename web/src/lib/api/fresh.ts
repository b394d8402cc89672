// Track documents reach the client three ways: the answers to the user's edits, the server's
// "track.updated" news, and lists and details asked for again. They carry no revision, so the
// client orders them by when they were asked and heard: a list or detail asked for before a newer
// document of one of its tracks arrived (an edit's answer, news) may predate it, and the newer one
// stands in its place. So a refresh that crosses an edit never brings back the old labels.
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
    this.#known.set(track.id, { track, seq: ++this.#seq, at: now });
  }

  /** The document to show for one in an answer asked for at `asked`. */
  pick(track: Track, asked: number): Track {
    const known = this.#known.get(track?.id);
    return known && known.seq > asked ? known.track : track;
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

/** The page's one instance. */
export const freshTracks = new FreshTracks();
