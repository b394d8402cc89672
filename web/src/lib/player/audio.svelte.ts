// The one audio player of the page's life: a queue, stall recovery, pre-warming of the next
// transcoded track and the run-on into the next Inbox release. Its element, clock and network are
// handed in, so that tests can drive it.
import { newer } from '../api/fresh';
import { addresses } from '../api';
import type { Track } from '../api/types';
import type { Clock, TimerHandle } from '../stores/clock';
import { trackArtist, trackTitle } from '../format';

/** The part of HTMLAudioElement the player uses. */
export interface AudioLike {
  src: string;
  preload: string;
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  readonly ended: boolean;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, listener: () => void): void;
}

/** The part of the browser's media session the player uses. */
export interface MediaSessionLike {
  metadata: unknown;
  setActionHandler(action: string, handler: ((details: { seekTime?: number }) => void) | null): void;
  setPositionState?(state: { duration: number; position: number; playbackRate: number }): void;
}

export interface NextQueue {
  queue: Track[];
  context: string;
  after: Continuation | null;
}

/** Fetches the queue that follows the current one; null when there is none. */
export type Continuation = () => Promise<NextQueue | null>;

export interface PlayOptions {
  startAt?: number;
  context?: string;
  after?: Continuation | null;
}

export interface PlayerDeps {
  createAudio: () => AudioLike;
  clock: Clock;
  now: () => number;
  playable: (track: Track) => boolean;
  /** Formats the server converts. */
  transcoded: () => readonly string[];
  /** Sends a GET with the given headers, answer and failure ignored. */
  warm: (url: string) => void;
  mediaSession?: MediaSessionLike | null;
  /** Builds the system controls' metadata (MediaMetadata in a browser). */
  metadata?: (init: { title: string; artist: string; album: string; artwork: { src: string; sizes: string; type: string }[] }) => unknown;
}

export const WATCHDOG_MS = 2000;
export const STALL_MS = 8000;
export const RETRY_STEP_MS = 700;
export const MAX_RETRIES = 3;
export const GOOD_PLAY_S = 30;
export const PREV_RESTART_S = 5;
export const TAP_TO_START = 'Tap play to start.';
export const COULD_NOT_PLAY = "This track couldn't be played.";
export const GAVE_UP = "This track couldn't be played. Press play to try again.";

const blockedWithoutGesture = (e: unknown) => e instanceof Error && e.name === 'NotAllowedError';
const isAbort = (e: unknown) => e instanceof Error && e.name === 'AbortError';

export class AudioPlayer {
  queue = $state.raw<Track[]>([]);
  index = $state(-1);
  playing = $state(false);
  loading = $state(false);
  time = $state(0);
  duration = $state(0);
  error = $state<string | null>(null);
  startAt = $state(0);
  context = $state('');
  continuation = $state.raw<Continuation | null>(null);

  current = $derived<Track | null>(this.index >= 0 ? (this.queue[this.index] ?? null) : null);

  readonly #deps: PlayerDeps;
  #audio: AudioLike | null = null;
  #wantPlay = false;
  #retries = 0;
  #retryPos = 0;
  #lastPos = -1;
  #lastProgressAt = 0;
  #pending: Promise<NextQueue | null> | null = null;
  #watchdog: TimerHandle | undefined;
  #retryTimer: TimerHandle | undefined;

  constructor(deps: PlayerDeps) {
    this.#deps = deps;
  }

  /** The element, once created. */
  get audio(): AudioLike | null {
    return this.#audio;
  }

  get retries(): number {
    return this.#retries;
  }

  #element(): AudioLike {
    if (this.#audio) return this.#audio;
    const a = this.#deps.createAudio();
    a.preload = 'auto';
    this.#audio = a;
    a.addEventListener('play', () => (this.playing = true));
    a.addEventListener('pause', () => (this.playing = false));
    a.addEventListener('waiting', () => (this.loading = true));
    a.addEventListener('playing', () => {
      this.loading = false;
      this.error = null;
    });
    a.addEventListener('durationchange', () => (this.duration = Number.isFinite(a.duration) ? a.duration : 0));
    a.addEventListener('ended', () => this.next());
    a.addEventListener('error', () => this.#fail());
    a.addEventListener('timeupdate', () => this.#timeUpdate(a.currentTime));
    this.#registerActions();
    this.#watchdog = this.#deps.clock.setInterval(() => this.#checkStall(), WATCHDOG_MS);
    return a;
  }

  #timeUpdate(position: number): void {
    this.time = position;
    if (position !== this.#lastPos) {
      this.#lastPos = position;
      this.#lastProgressAt = this.#deps.now();
    }
    if (this.#retries > 0 && position > this.#retryPos + GOOD_PLAY_S) this.#retries = 0;
    this.#reportPosition();
  }

  #checkStall(): void {
    const a = this.#audio;
    if (!a || !this.#wantPlay || a.paused || a.ended || !this.current) return;
    if (this.#deps.now() - this.#lastProgressAt <= STALL_MS) return;
    this.#lastProgressAt = this.#deps.now();
    this.#fail();
  }

  play(queue: Track[], index: number, options: PlayOptions = {}): void {
    this.queue = queue;
    this.startAt = options.startAt ?? 0;
    this.context = options.context ?? '';
    this.continuation = options.after ?? null;
    this.#pending = null;
    this.#start(index);
  }

  /**
   * Puts the track playing into a longer queue at `index` (its tracks came after it started), the
   * sound going on; nothing when that place holds another track.
   */
  requeue(queue: Track[], index: number, options: Omit<PlayOptions, 'startAt'> = {}): void {
    if (this.current === null || queue[index]?.id !== this.current.id) return;
    this.queue = queue;
    this.index = index;
    this.context = options.context ?? this.context;
    this.continuation = options.after ?? null;
    this.#pending = null;
    this.#setMetadata();
    this.#prewarm(index);
  }

  /** Whether `next` moves on (a playable track after this one, or a queue that follows). */
  get hasNext(): boolean {
    return this.#nextPlayable(this.index) >= 0 || this.continuation !== null;
  }

  #start(i: number): void {
    const track = this.queue[i];
    if (!track) return;
    const a = this.#element();
    this.#deps.clock.clearTimeout(this.#retryTimer);
    this.index = i;
    this.error = null;
    this.#wantPlay = true;
    this.#retries = 0;
    this.#lastProgressAt = this.#deps.now();
    this.loading = true;
    this.time = 0;
    const known = track.duration_ms ? track.duration_ms / 1000 : 0;
    this.duration = known;
    const offset = this.startAt > 0 && known > 0 ? Math.floor(known * this.startAt) : 0;
    a.src = addresses.stream(track.id) + (offset > 0 ? `#t=${offset}` : '');
    this.#askPlay(a, track);
    this.#setMetadata();
    this.#prewarm(i);
  }

  #askPlay(a: AudioLike, track: Track): void {
    let asked: Promise<void>;
    try {
      asked = Promise.resolve(a.play());
    } catch (e) {
      asked = Promise.reject(e);
    }
    asked.catch((e: unknown) => {
      if (isAbort(e) || this.current !== track) return;
      this.loading = false;
      this.error = blockedWithoutGesture(e) ? TAP_TO_START : COULD_NOT_PLAY;
    });
  }

  #nextPlayable(after: number, filter?: (t: Track) => boolean): number {
    for (let i = after + 1; i < this.queue.length; i++) {
      const t = this.queue[i]!;
      if (this.#deps.playable(t) && (!filter || filter(t))) return i;
    }
    return -1;
  }

  #prewarm(i: number): void {
    const n = this.#nextPlayable(i);
    if (n < 0) {
      if (this.continuation && !this.#pending) this.#pending = this.#fetchContinuation(this.continuation);
      return;
    }
    const next = this.queue[n]!;
    const format = next.format.toLowerCase();
    if (this.#deps.transcoded().some((f) => f.toLowerCase() === format)) this.#deps.warm(addresses.stream(next.id));
  }

  async #fetchContinuation(c: Continuation): Promise<NextQueue | null> {
    try {
      return await c();
    } catch {
      return null;
    }
  }

  /** Not sounding: paused, or given up (after a load error the element still says it plays). */
  #silent(a: AudioLike): boolean {
    return a.paused || this.error !== null;
  }

  toggle(): void {
    const a = this.#audio;
    if (!a || !this.current) return;
    if (this.#silent(a)) {
      this.#wantPlay = true;
      this.#lastProgressAt = this.#deps.now();
      if (this.error) {
        this.#reload(Math.floor(this.time));
        return;
      }
      Promise.resolve(a.play()).catch(() => {});
    } else {
      this.#wantPlay = false;
      a.pause();
    }
  }

  #reload(p: number): void {
    const a = this.#audio;
    const track = this.current;
    if (!a || !track) return;
    this.error = null;
    this.loading = true;
    this.#retryPos = p;
    this.#lastProgressAt = this.#deps.now();
    a.src = `${addresses.stream(track.id)}?r=${this.#deps.now()}${p > 0 ? `#t=${p}` : ''}`;
    Promise.resolve(a.play()).catch(() => {});
  }

  #fail(): void {
    const track = this.current;
    if (!track) return;
    if (this.#wantPlay && this.#retries < MAX_RETRIES) {
      this.#retries += 1;
      const p = Math.floor(this.time);
      this.loading = true;
      this.#deps.clock.clearTimeout(this.#retryTimer);
      this.#retryTimer = this.#deps.clock.setTimeout(() => {
        if (this.current === track && this.#wantPlay) this.#reload(p);
      }, RETRY_STEP_MS * this.#retries);
      return;
    }
    this.loading = false;
    this.playing = false;
    this.error = GAVE_UP;
  }

  next(filter?: (t: Track) => boolean): void {
    const n = this.#nextPlayable(this.index, filter);
    if (n >= 0) {
      this.#start(n);
      return;
    }
    if (!filter && this.continuation) void this.#runOn();
    else this.#audio?.pause();
  }

  /** Leaves the queue for the continuation's (kept or discarded the rest); stops without one. */
  runOn(): void {
    if (this.continuation) void this.#runOn();
    else this.stop();
  }

  async #runOn(): Promise<void> {
    const continuation = this.continuation!;
    this.#audio?.pause();
    this.loading = true;
    const result = await (this.#pending ?? this.#fetchContinuation(continuation));
    if (this.continuation !== continuation) return;
    this.#pending = null;
    const first = result ? result.queue.findIndex((t) => this.#deps.playable(t)) : -1;
    if (!result || first < 0) {
      this.loading = false;
      this.continuation = null;
      return;
    }
    this.queue = result.queue;
    this.context = result.context;
    this.continuation = result.after;
    this.#start(first);
  }

  prev(): void {
    const a = this.#audio;
    if (!a || !this.current) return;
    if (a.currentTime > PREV_RESTART_S) {
      this.seek(0);
      return;
    }
    for (let i = this.index - 1; i >= 0; i--) {
      if (this.#deps.playable(this.queue[i]!)) {
        this.#start(i);
        return;
      }
    }
    this.seek(0);
  }

  seek(s: number): void {
    const a = this.#audio;
    if (!a || !this.current) return;
    const elementDuration = Number.isFinite(a.duration) ? a.duration : 0;
    const d = this.duration || elementDuration || 0;
    const position = d > 0 ? Math.max(0, Math.min(s, d - 0.5)) : Math.max(0, s);
    a.currentTime = position;
    this.time = position;
  }

  nudge(delta: number): void {
    if (this.#audio) this.seek(this.#audio.currentTime + delta);
  }

  update(track: Track): void {
    const i = this.queue.findIndex((t) => t.id === track.id);
    if (i < 0 || !newer(track, this.queue[i]!)) return;
    this.queue = this.queue.map((t, j) => (j === i ? track : t));
    if (i === this.index) this.#setMetadata();
  }

  stop(): void {
    this.#wantPlay = false;
    this.continuation = null;
    this.#pending = null;
    this.#deps.clock.clearTimeout(this.#retryTimer);
    this.queue = [];
    this.index = -1;
    this.time = 0;
    this.duration = 0;
    this.loading = false;
    this.error = null;
    const a = this.#audio;
    if (a) {
      a.pause();
      a.removeAttribute('src');
      a.load();
    }
    const session = this.#deps.mediaSession;
    if (session) session.metadata = null;
  }

  /** Stops the watchdog (tests, page teardown). */
  dispose(): void {
    this.#deps.clock.clearInterval(this.#watchdog);
    this.#deps.clock.clearTimeout(this.#retryTimer);
  }

  // System media controls

  #setMetadata(): void {
    const session = this.#deps.mediaSession;
    const track = this.current;
    if (!session || !track || !this.#deps.metadata) return;
    session.metadata = this.#deps.metadata({
      title: trackTitle(track) + (track.mix ? ` \u2013 ${track.mix}` : ''),
      artist: trackArtist(track),
      album: this.context || 'Tavernel',
      artwork: [{ src: '/favicon.svg', sizes: 'any', type: 'image/svg+xml' }]
    });
  }

  #reportPosition(): void {
    const session = this.#deps.mediaSession;
    if (!session?.setPositionState || !(this.duration > 0)) return;
    try {
      session.setPositionState({ duration: this.duration, position: Math.min(this.time, this.duration), playbackRate: 1 });
    } catch {
      // A position the browser refuses (a duration it disagrees with) is left out.
    }
  }

  #registerActions(): void {
    const session = this.#deps.mediaSession;
    if (!session) return;
    const handlers: [string, (details: { seekTime?: number }) => void][] = [
      ['play', () => this.#audio && this.#silent(this.#audio) && this.toggle()],
      ['pause', () => this.#audio && !this.#silent(this.#audio) && this.toggle()],
      ['nexttrack', () => this.next()],
      ['previoustrack', () => this.prev()],
      ['seekforward', () => this.nudge(15)],
      ['seekbackward', () => this.nudge(-15)],
      ['seekto', (d) => d.seekTime !== undefined && this.seek(d.seekTime)]
    ];
    for (const [action, handler] of handlers) {
      try {
        session.setActionHandler(action, handler);
      } catch {
        // This browser does not offer that action.
      }
    }
  }
}
