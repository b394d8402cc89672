// One view's data, keyed by exactly what the view shows (its address): loaded once per key, loaded
// again only when a topic it follows is invalidated (or on "Try again"), and patched in place when a
// track it holds is heard of. The effect that loads reads only the key and the topics' versions:
// never the value it sets, so an answer can't ask for itself again.
//
// A load of the key shown is never started over: whatever is heard while it runs waits for it,
// and once it is shown one more step catches up (the changes heard meanwhile, as one, or one more
// load).
//
// Which answer wins: the one asked last (`answers.ts`). A load starts a new generation of the
// value's requests and ends the one before (its requests cancelled, its answers dropped); an
// action's value (`set`) ends a load under way; answers to changes that cross on the way are put
// in by the order they were asked.
import { untrack } from 'svelte';
import type { Track } from '../api/types';
import { Generation } from './answers';
import { mergeChanges, news, type News, type Topic, type TrackChange } from './news.svelte';

export interface ResourceOptions<T> {
  /** What the view shows, as text; null when it shows nothing (the value is dropped). */
  key: () => string | null;
  /**
   * Loads the value for a key. `shown` is the value held for that same key (a reload), else null;
   * `partial` shows a first part while the rest comes, and answers false once the load is of no
   * more use (a newer one started: the rest is then not worth asking for); `signal` aborts then,
   * and the load's requests should be given it.
   */
  load: (key: string, shown: T | null, partial: (value: T) => boolean, signal: AbortSignal) => Promise<T>;
  /** Loads again when any of these is invalidated. */
  topics?: readonly Topic[];
  /** The value with a heard track document in place; the same value when it doesn't hold that track. */
  withTrack?: (value: T, track: Track) => T;
  /**
   * A change of tracks the server told of, for the value held: null when it touches nothing the
   * view shows; "reload" to load the key again; or the one request that asks for what changed,
   * answering how to put it into the value held when it arrives (`signal` aborts it once a load
   * starts: of another key, or of this one again, which reads it all). That update may be put in
   * again over an older answer that came after it: it takes the value it is given as it stands.
   */
  change?: (value: T, change: TrackChange, key: string) => null | 'reload' | ((signal: AbortSignal) => Promise<(value: T) => T>);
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
  readonly #options: ResourceOptions<T>;
  #generation = new Generation<T>();
  /** The key whose load runs, while one does. */
  #loading: string | null = null;
  /** What was heard while the load under way ran: one more load, or the changes as one. */
  #heard: 'reload' | TrackChange | null = null;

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
      $effect(() =>
        source.onChange((change) => {
          const k = untrack(() => key);
          // A load under way may have read its rows before the change: the change waits for it.
          if (k !== null && this.#loading === k) {
            this.#hear(change);
            return;
          }
          this.#apply(k, change);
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

  /** "Try again": the same key once more (after the load under way, if there is one). */
  retry(): void {
    this.#attempt += 1;
  }

  /** Replaces the value held by an action's answer, newer than anything still under way (dropped). */
  set(value: T): void {
    const heard = this.#heard;
    // A load's generation has asked no change yet (they wait for it); one holding a value keeps its own.
    if (this.#loading !== null) this.#begin(null);
    else this.#heard = null;
    this.loading = false;
    this.value = value;
    // What the dropped load would have caught up on once shown.
    if (this.keyOf !== null) this.#catchUp(this.keyOf, heard);
  }

  /** Changes the value held in place (a part another view's answer brought), loads under way kept. */
  patch(update: (value: T) => T): void {
    if (this.value !== null) this.value = update(this.value);
  }

  /** A new generation: whatever the one before asked is cancelled, and its answers dropped. */
  #begin(loading: string | null): Generation<T> {
    this.#generation.end();
    this.#heard = null;
    this.#loading = loading;
    return (this.#generation = new Generation<T>());
  }

  /** Once a value is shown: one more step for what was heard while it was loaded. */
  #catchUp(key: string, heard: 'reload' | TrackChange | null): void {
    if (heard === 'reload') this.#load(key);
    else if (heard !== null) this.#apply(key, heard);
  }

  /** Something heard while a load runs: kept, as one with what was heard before, for after it. */
  #hear(change: TrackChange | 'reload'): void {
    const before = this.#heard;
    this.#heard = before === 'reload' || change === 'reload' ? 'reload' : before ? mergeChanges(before, change) : change;
  }

  /** What a change asks of the value held for `key`: nothing, its rows, or a load. */
  #apply(key: string | null, change: TrackChange): void {
    const onChange = this.#options.change;
    const value = this.value;
    if (!onChange || key === null || this.keyOf !== key || value === null) return;
    const step = onChange(value, change, key);
    if (step === null) return;
    if (step === 'reload') this.retry();
    else void this.#put(key, this.#generation, step(this.#generation.signal));
  }

  /** A change's answer put into the value held, beneath the answers asked after it that came first. */
  async #put(key: string, generation: Generation<T>, step: Promise<(value: T) => T>): Promise<void> {
    const order = generation.ask();
    let update: (value: T) => T;
    try {
      update = await step;
    } catch (e) {
      generation.failed(order);
      if (!generation.live || this.keyOf !== key) return;
      this.error = e;
      this.#options.failed?.(e, key);
      return;
    }
    if (!generation.live || this.keyOf !== key || this.value === null) generation.failed(order);
    else this.value = generation.put(order, update, this.value);
  }

  #load(key: string | null): void {
    if (key === null) {
      this.#begin(null);
      this.value = null;
      this.keyOf = null;
      this.error = null;
      this.loading = false;
      return;
    }
    // The key's load runs already: it finishes and is shown, then one more catches up.
    if (this.#loading === key) {
      this.#hear('reload');
      return;
    }
    // A load of another key is of no more use, nor is a change's request: this load reads it all.
    const shown = this.keyOf === key ? this.value : null;
    const generation = this.#begin(key);
    const { signal } = generation;
    this.loading = true;
    const partial = (value: T) => {
      if (!generation.live) return false;
      this.value = value;
      this.keyOf = key;
      this.error = null;
      return true;
    };
    let request: Promise<T>;
    try {
      request = this.#options.load(key, shown, partial, signal);
    } catch (e) {
      request = Promise.reject(e);
    }
    void request.then(
      (value) => {
        if (!generation.live) return;
        this.value = value;
        this.keyOf = key;
        this.error = null;
        this.#settled(key);
      },
      (e: unknown) => {
        if (!generation.live) return;
        this.error = e;
        this.#options.failed?.(e, key);
        this.#settled(key);
      }
    );
  }

  /** The load is over: its generation goes on holding the value, and catches up on what was heard. */
  #settled(key: string): void {
    this.#loading = null;
    this.loading = false;
    const heard = this.#heard;
    this.#heard = null;
    if (this.keyOf === key && this.error === null) this.#catchUp(key, heard);
    // "Try again" pressed while a load that then failed was under way still asks once more.
    else if (this.error !== null && heard === 'reload') this.#load(key);
  }
}
