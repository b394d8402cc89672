// One request per track for the page's life, shared by every waveform of that track; a failure
// reads as no peaks (a flat line).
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
