// One request per track for the page's life, shared by every waveform of that track; a failure
// reads as no peaks (a flat line).
import { api } from '../api';
import type { Peaks } from '../api/types';

export class PeaksCache {
  readonly #load: (id: string) => Promise<Peaks>;
  readonly #cache = new Map<string, Promise<Peaks | null>>();

  constructor(load: (id: string) => Promise<Peaks>) {
    this.#load = load;
  }

  get(id: string): Promise<Peaks | null> {
    let entry = this.#cache.get(id);
    if (!entry) {
      entry = this.#load(id).catch(() => null);
      this.#cache.set(id, entry);
    }
    return entry;
  }
}

/** The page's one cache: a track's peaks are asked for once, however often its view opens. */
export const pagePeaks = new PeaksCache((id) => api.peaks(id));
