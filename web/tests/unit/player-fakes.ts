// A scripted audio element and tracks for the player's tests.
import { vi } from 'vitest';
import type { Track } from '../../src/lib/api/types';
import { AudioPlayer, type AudioLike, type PlayerDeps } from '../../src/lib/player/audio.svelte';
import { browserClock } from '../../src/lib/stores/clock';

export class FakeAudio implements AudioLike {
  src = '';
  preload = '';
  currentTime = 0;
  duration = NaN;
  paused = true;
  ended = false;
  /** What the next play() does: resolve, or reject with an error of that name. */
  refuse: string | null = null;
  sources: string[] = [];
  #listeners = new Map<string, (() => void)[]>();

  play(): Promise<void> {
    this.sources.push(this.src);
    if (this.refuse) return Promise.reject(Object.assign(new Error(this.refuse), { name: this.refuse }));
    this.paused = false;
    this.emit('play');
    return Promise.resolve();
  }
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.emit('pause');
  }
  load(): void {}
  removeAttribute(name: string): void {
    if (name === 'src') this.src = '';
  }
  addEventListener(type: string, listener: () => void): void {
    this.#listeners.set(type, [...(this.#listeners.get(type) ?? []), listener]);
  }
  emit(type: string): void {
    for (const l of this.#listeners.get(type) ?? []) l();
  }
  /** The position moves to t seconds. */
  at(t: number): void {
    this.currentTime = t;
    this.emit('timeupdate');
  }
}

let n = 0;
export function track(over: Partial<Track> = {}): Track {
  n += 1;
  return {
    id: `t${n}`,
    file_name: `track ${n}.mp3`,
    size: 1000,
    format: 'mp3',
    folder: 'Inbox',
    role: 'inbox',
    batch: null,
    release_dir: 'Rel',
    track_no: null,
    first_seen_at: 0,
    kept_at: null,
    duration_ms: 200_000,
    artist: 'Artist',
    title: `Title ${n}`,
    mix: null,
    label: null,
    year: null,
    bpm: null,
    musical_key: null,
    genre_code: null,
    energy: 0,
    rating: 0,
    liked: false,
    original_album: null,
    state: 'ok',
    labels: [],
    to_confirm: false,
    foreign_code: null,
    ...over
  };
}

export function makePlayer(over: Partial<PlayerDeps> = {}) {
  const audio = new FakeAudio();
  const warmed: string[] = [];
  const session = { metadata: null as unknown, actions: new Map<string, unknown>(), positions: [] as unknown[] };
  const player = new AudioPlayer({
    createAudio: () => audio,
    clock: browserClock,
    now: () => Date.now(),
    playable: (t) => t.state === 'ok' && t.format !== 'alac',
    transcoded: () => ['aiff'],
    warm: (url) => warmed.push(url),
    mediaSession: {
      get metadata() {
        return session.metadata;
      },
      set metadata(v) {
        session.metadata = v;
      },
      setActionHandler: (action, handler) => {
        if (action === 'seekto') throw new Error('not offered');
        session.actions.set(action, handler);
      },
      setPositionState: (s) => void session.positions.push(s)
    },
    metadata: (init) => init,
    ...over
  });
  return { player, audio, warmed, session, flush: () => vi.advanceTimersByTimeAsync(0) };
}
