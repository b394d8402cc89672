// One view's data, keyed by exactly what the view shows (its address): loaded once per key, loaded
// again only when a topic it follows is invalidated (or on "Try again"), and patched in place when a
// track it holds is heard of. The effect that loads reads only the key and the topics' versions:
// never the value it sets, so an answer can't ask for itself again.
import { untrack } from 'svelte';
import type { Track } from '../api/types';
import { Latest } from '../latest';
import { news, type News, type Topic, type TrackChange } from './news.svelte';

export interface ResourceOptions<T> {
  /** What the view shows, as text; null when it shows nothing (the value is dropped). */
  key: () => string | null;
  /**
   * Loads the value for a key. `shown` is the value held for that same key (a reload), else null;
   * `partial` shows a first part while the rest comes; it and `current` answer false once a newer
   * load started (the rest is then not worth asking for).
   */
  load: (key: string, shown: T | null, partial: (value: T) => boolean, current: () => boolean) => Promise<T>;
  /** Loads again when any of these is invalidated. */
  topics?: readonly Topic[];
  /** The value with a heard track document in place; the same value when it doesn't hold that track. */
  withTrack?: (value: T, track: Track) => T;
  /**
   * A change of tracks the server told of, for the value held: null when it touches nothing the
   * view shows; "reload" to load the key again; or the one request that asks for what changed,
   * answering how to put it into the value held when it arrives.
   */
  change?: (value: T, change: TrackChange, key: string) => null | 'reload' | (() => Promise<(value: T) => T>);
  /** A failed load (the failure is kept in `error` either way). */
  failed?: (error: unknown, key: string) => void;
  news?: News;
}

export class Resource<T> {
  /** The latest value loaded, for whatever key (see `keyOf`). */
  value = $state.raw<T | null>(null);
  /** The key the value belongs to. */
  keyOf = $state<string | null>(null);
  /** The last load's failure, until a load succeeds. */
  error = $state.raw<unknown>(null);
  loading = $state(false);
  #attempt = $state(0);
  readonly #latest = new Latest();
  readonly #options: ResourceOptions<T>;

  /** Create it while a component starts: it follows its key for the component's life. */
  constructor(options: ResourceOptions<T>) {
    this.#options = options;
    const key = $derived(options.key());
    const source = options.news ?? news;
    $effect(() => {
      const k = key;
      void this.#attempt;
      for (const topic of options.topics ?? []) void source.version(topic);
      untrack(() => this.#load(k));
    });
    if (options.change) {
      const onChange = options.change;
      $effect(() =>
        source.onChange((change) => {
          const k = untrack(() => key);
          const value = this.value;
          if (k === null || this.keyOf !== k || value === null) return;
          const step = onChange(value, change, k);
          if (step === null) return;
          // A load under way would put back what it read before the change: it starts again instead.
          if (step === 'reload' || this.loading) this.retry();
          else void this.#put(k, step());
        })
      );
    }
    if (options.withTrack) {
      const withTrack = options.withTrack;
      $effect(() =>
        source.onTrack((track) => {
          const value = this.value;
          if (value !== null) this.value = withTrack(value, track);
        })
      );
    }
  }

  /** The value when it belongs to the key shown now, else null. */
  current(key: string | null): T | null {
    return key !== null && this.keyOf === key ? this.value : null;
  }

  /** "Try again": the same key once more. */
  retry(): void {
    this.#attempt += 1;
  }

  /** Replaces the value held by an action's answer, newer than any load still under way (dropped). */
  set(value: T): void {
    this.#latest.drop();
    this.loading = false;
    this.value = value;
  }

  /** A change's answer put into the value held, unless the view moved to another key meanwhile. */
  async #put(key: string, step: Promise<(value: T) => T>): Promise<void> {
    try {
      const update = await step;
      if (this.keyOf === key && this.value !== null) this.value = update(this.value);
    } catch (e) {
      if (this.keyOf !== key) return;
      this.error = e;
      this.#options.failed?.(e, key);
    }
  }

  /** Changes the value held in place (a part another view's answer brought), loads under way kept. */
  patch(update: (value: T) => T): void {
    if (this.value !== null) this.value = update(this.value);
  }

  #load(key: string | null): void {
    if (key === null) {
      this.#latest.drop();
      this.value = null;
      this.keyOf = null;
      this.error = null;
      this.loading = false;
      return;
    }
    const shown = this.keyOf === key ? this.value : null;
    this.loading = true;
    const seq = this.#latest.current;
    const current = () => this.#latest.current === seq + 1;
    const partial = (value: T) => {
      if (!current()) return false;
      this.value = value;
      this.keyOf = key;
      this.error = null;
      return true;
    };
    let request: Promise<T>;
    try {
      request = this.#options.load(key, shown, partial, current);
    } catch (e) {
      request = Promise.reject(e);
    }
    void this.#latest.run(request, {
      ok: (value) => {
        this.value = value;
        this.keyOf = key;
        this.error = null;
      },
      fail: (e) => {
        this.error = e;
        this.#options.failed?.(e, key);
      },
      settled: () => (this.loading = false)
    });
  }
}
