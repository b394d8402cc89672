// The live event stream from the server, and the toasts.
import { freshTracks } from '../api/fresh';
import type { FolderCounts, Job, ServerEvent, Track } from '../api/types';
import { ALL_TOPICS, mergeChanges, releaseKey, type Topic, type TrackChange } from '../data/news.svelte';
import type { EventSourceLike } from '../early-page';
import { browserClock, pageVisible, type Clock, type TimerHandle } from './clock';

export type { EventSourceLike };

export type Tone = 'info' | 'error';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  message: string;
  tone: Tone;
  seconds: number;
  key?: string;
  action?: ToastAction;
  stamp: number;
}

export interface ToastOptions {
  tone?: Tone;
  seconds?: number;
  key?: string;
  action?: ToastAction;
}

export interface EventDeps {
  /** Marks the data of these topics stale: whoever shows it loads it again. */
  invalidate: (topics: Topic[]) => void;
  /** A track document as new as the server's word: whoever holds that track puts it in place. */
  track?: (track: Track) => void;
  /**
   * A change the server described (what was done, to which tracks, where): the counts it brought
   * are put in place and each view asks again only for what it shows that the change touched.
   * Without it such changes reload every topic, as a plain "tracks.changed" does.
   */
  changed?: (change: TrackChange) => void;
  /** A batch folder was made: the keep destinations are asked again. */
  batchCreated?: () => void;
  /** The stream failed: the client checks whether the computer can still be reached. */
  lost?: () => void;
  /** The stream opened again after it had been open: the server may have restarted since. */
  reopened?: () => void;
  /** Reload of the taxonomy. */
  loadTaxonomy: () => void;
  open?: (url: string) => EventSourceLike;
  /**
   * Whether the pages may hold data older than the stream (start-up has loaded them). The first
   * opening before that skips its refresh: every page load then comes after the stream was open,
   * so it can't have missed anything. Without it every opening refreshes.
   */
  loadedBefore?: () => boolean;
  clock?: Clock;
  visible?: () => boolean;
}

const OPEN = 1;
const CLOSED = 2;
export const REFRESH_DELAY_MS = 250;
/**
 * The longest a burst holds its news back: a steady trickle of events (another client rating a
 * track every 150 ms, the tag writer's run) never goes 250 ms quiet, and what it says goes out
 * this long after its first event however many follow.
 */
export const BURST_LIMIT_MS = 1000;
export const MAX_TOASTS = 3;
/** Reopening after the browser gave up: 1 s, doubled each time, at most 30 s. */
export const RECONNECT_MIN_MS = 1000;
export const RECONNECT_MAX_MS = 30_000;

type Data = Record<string, unknown>;

const text = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** The change an event describes; null for one that doesn't say (a plain "tracks.changed"). */
export function changeOf(event: ServerEvent, track: Track | null): TrackChange | null {
  if (typeof event.change !== 'string') return null;
  if (event.type === 'track.updated' && (!track || !Array.isArray(event.fields))) return null;
  const edited = Array.isArray(event.fields) ? new Set(strings(event.fields)) : null;
  const counts = new Map<string, FolderCounts>();
  const folders = new Set<string>();
  for (const f of Array.isArray(event.folders) ? event.folders : []) {
    if (typeof f?.name !== 'string') continue;
    folders.add(f.name);
    if (typeof f.counts === 'object' && f.counts !== null) counts.set(f.name, f.counts);
  }
  const releases = new Set<string>();
  for (const r of Array.isArray(event.releases) ? event.releases : []) {
    if (typeof r?.folder === 'string' && typeof r.key === 'string') releases.add(releaseKey(r.folder, r.key));
  }
  if (track) {
    folders.add(track.folder);
    if (track.role === 'inbox') releases.add(releaseKey(track.folder, track.release_dir ?? ''));
  }
  return {
    change: event.change,
    ids: track ? new Set([track.id]) : Array.isArray(event.ids) ? new Set(strings(event.ids)) : null,
    folders,
    counts,
    releases,
    batches: Array.isArray(event.batches) ? event.batches : null,
    // Only one track's news brings its document: the tracks of a bulk edit are asked for by id.
    fields: track ? edited : null,
    edited
  };
}

export class EventStore {
  toasts = $state<Toast[]>([]);
  jobs = $state<Record<string, Job>>({});
  connected = $state(false);
  exported = $state(0);

  readonly #deps: EventDeps & { clock: Clock; visible: () => boolean };
  #counter = 1;
  #toastTimers = new Map<number, TimerHandle>();
  #refreshTimer: TimerHandle | undefined;
  /** The burst's longest wait, started by its first event and never moved. */
  #burstLimit: TimerHandle | undefined;
  #reconnectTimer: TimerHandle | undefined;
  #reconnectDelay = RECONNECT_MIN_MS;
  #source: EventSourceLike | null = null;
  #opened = false;
  #stale = new Set<Topic>();
  /** The changes of the burst under way, as one. */
  #told: TrackChange | null = null;
  #epoch = 0;
  /** Who waits for the stream to open (or to fail). */
  #waiters = new Set<() => void>();

  constructor(deps: EventDeps) {
    this.#deps = { clock: browserClock, visible: pageVisible, ...deps };
  }

  // Toasts

  toast(message: string, options: ToastOptions = {}): number {
    const existing = options.key === undefined ? undefined : this.toasts.find((t) => t.key === options.key);
    const id = existing ? existing.id : this.#counter++;
    const toast: Toast = {
      id,
      message,
      tone: options.tone ?? 'info',
      seconds: options.seconds ?? 5,
      key: options.key,
      action: options.action,
      stamp: this.#counter++
    };
    if (existing) {
      this.toasts = this.toasts.map((t) => (t.id === id ? toast : t));
    } else {
      const kept = this.toasts.slice(-(MAX_TOASTS - 1));
      for (const dropped of this.toasts.slice(0, this.toasts.length - kept.length)) this.#stopTimer(dropped.id);
      this.toasts = [...kept, toast];
    }
    this.#stopTimer(id);
    this.#toastTimers.set(
      id,
      this.#deps.clock.setTimeout(() => this.dismiss(id), toast.seconds * 1000)
    );
    return id;
  }

  error(message: string): number {
    return this.toast(message, { tone: 'error', seconds: 8 });
  }

  showing(key: string): boolean {
    return this.toasts.some((t) => t.key === key);
  }

  dismiss(id: number): void {
    this.#stopTimer(id);
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }

  /** Dismisses a toast and runs its action (its button, or the keyboard's undo). */
  act(toast: Toast): void {
    this.dismiss(toast.id);
    toast.action?.run();
  }

  /** The Undo of the newest toast that offers one; false when none shows. */
  undoNewest(): boolean {
    const toast = this.toasts.findLast((t) => t.action?.label === 'Undo');
    if (toast) this.act(toast);
    return toast !== undefined;
  }

  #stopTimer(id: number): void {
    const timer = this.#toastTimers.get(id);
    if (timer !== undefined) this.#deps.clock.clearTimeout(timer);
    this.#toastTimers.delete(id);
  }

  // The stream

  /**
   * Moves whenever data the pages loaded may have gone stale: an event that asks for a refresh,
   * or a stream that failed (events may be lost until it is open again).
   */
  get epoch(): number {
    return this.#epoch;
  }

  /** Opens GET /api/events once for the page's life. */
  connect(): void {
    if (this.#source || !this.#deps.open) return;
    this.#open();
  }

  /**
   * Resolves once the stream is open, or has failed, or after `ms`, whichever comes first (at
   * once without a stream or when it is open already). Start-up waits for it, so that the pages'
   * first loads come after the stream is open: then nothing can have been missed and the first
   * opening needs no refresh. A stream slower than `ms` only brings that refresh back.
   */
  whenOpen(ms: number): Promise<void> {
    if (this.connected || !this.#source) return Promise.resolve();
    const { clock } = this.#deps;
    return new Promise((resolve) => {
      const done = () => {
        clock.clearTimeout(timer);
        this.#waiters.delete(done);
        resolve();
      };
      const timer = clock.setTimeout(done, ms);
      this.#waiters.add(done);
    });
  }

  #releaseWaiters(): void {
    for (const done of [...this.#waiters]) done();
  }

  /** The page became visible: a stream the browser gave up on is reopened at once. */
  wake(): void {
    if (this.#source && this.#source.readyState === CLOSED) this.#reopen();
  }

  #open(): void {
    const source = this.#deps.open!('/api/events');
    this.#source = source;
    source.onopen = () => {
      this.#reconnectDelay = RECONNECT_MIN_MS;
      const first = !this.#opened;
      this.#opened = true;
      if (!this.connected && !(first && this.#deps.loadedBefore?.() === false)) this.scheduleRefresh(ALL_TOPICS);
      this.connected = true;
      this.#releaseWaiters();
      if (!first) this.#deps.reopened?.();
    };
    source.onerror = () => {
      if (this.connected) this.#deps.lost?.();
      this.connected = false;
      this.#epoch += 1;
      this.#releaseWaiters();
      // After an HTTP error (a 502 from the relay) the browser stops for good: retry ourselves.
      if (source.readyState === CLOSED) this.#retryLater();
    };
    source.onmessage = (message) => this.handle(message.data);
    // A stream opened before the store took it over may be open already and have news.
    for (const raw of source.heard ?? []) this.handle(raw);
    if (source.readyState === OPEN) source.onopen(new Event('open'));
  }

  #retryLater(): void {
    if (this.#reconnectTimer !== undefined) return;
    const delay = this.#reconnectDelay;
    this.#reconnectDelay = Math.min(this.#reconnectDelay * 2, RECONNECT_MAX_MS);
    this.#reconnectTimer = this.#deps.clock.setTimeout(() => {
      this.#reconnectTimer = undefined;
      if (this.#deps.visible()) this.#reopen();
    }, delay);
  }

  #reopen(): void {
    this.#deps.clock.clearTimeout(this.#reconnectTimer);
    this.#reconnectTimer = undefined;
    this.#source?.close();
    this.#open();
  }

  /** One message's data; text that isn't JSON and unknown types are ignored. */
  handle(raw: unknown): void {
    let event: ServerEvent;
    try {
      event = JSON.parse(String(raw)) as ServerEvent;
    } catch {
      return;
    }
    if (typeof event !== 'object' || event === null) return;
    const data = (typeof event.data === 'object' && event.data !== null ? event.data : {}) as Data;
    switch (event.type) {
      case 'track.updated': {
        // The track itself is put in place at once; only the counts its tags move are asked again
        // (and an Inbox track's release row).
        const track = typeof event.data === 'object' && event.data !== null ? (event.data as Track) : null;
        if (track) {
          freshTracks.heard(track);
          this.#deps.track?.(track);
        }
        const change = changeOf(event, track);
        if (change && this.#deps.changed) this.#tell(change);
        else this.scheduleRefresh(track && track.role !== 'inbox' ? ['counts'] : ['counts', 'releases']);
        break;
      }
      case 'tracks.changed': {
        const change = changeOf(event, null);
        if (change && this.#deps.changed) this.#tell(change);
        else this.scheduleRefresh(ALL_TOPICS);
        break;
      }
      case 'batch.created':
        if (this.#deps.batchCreated) this.#deps.batchCreated();
        else this.scheduleRefresh(['folders']);
        break;
      case 'taxonomy.updated':
        this.#deps.loadTaxonomy();
        this.scheduleRefresh(ALL_TOPICS);
        break;
      case 'job.progress': {
        const job = event.data as Job | undefined;
        if (job && typeof job.id === 'string') this.jobs = { ...this.jobs, [job.id]: job };
        break;
      }
      case 'tag.error':
        this.error(`Couldn't write tags to a file: ${text(data.error)}`);
        break;
      case 'delete.error':
        this.error(`Couldn't delete a file, so it's back: ${text(data.error)}`);
        this.scheduleRefresh(ALL_TOPICS);
        break;
      case 'folder_move.error':
        this.error(
          `Couldn't take the folder \u201c${text(data.folder)}\u201d out of the Inbox, so it's still there: ${text(data.error)}`
        );
        break;
      case 'rekordbox.exported':
        this.exported += 1;
        this.scheduleRefresh(['rekordbox']);
        break;
      case 'config.error':
        this.error(`taxonomy.toml has an error, so the previous version is still in use: ${text(event.data)}`);
        break;
    }
  }

  /**
   * A described change goes to the views once its burst is over, as one with the burst's other
   * changes: each view then asks once for what it shows of them, if anything.
   */
  #tell(change: TrackChange): void {
    this.#epoch += 1;
    this.#told = this.#told ? mergeChanges(this.#told, change) : change;
    this.#afterBurst();
  }

  /** One invalidation of every topic a burst named, once the burst is over (see #afterBurst). */
  scheduleRefresh(topics: readonly Topic[] = ALL_TOPICS): void {
    // The first lists asked beside start-up can't follow an export's status.
    if (topics.some((t) => t !== 'rekordbox')) this.#epoch += 1;
    for (const topic of topics) this.#stale.add(topic);
    this.#afterBurst();
  }

  /**
   * What a burst of events said goes out 250 ms after its last one, or BURST_LIMIT_MS after its
   * first, whichever comes sooner: its changes as one, then the topics it made stale. A burst that
   * makes everything stale needs no change: all is asked again.
   */
  #afterBurst(): void {
    const { clock } = this.#deps;
    clock.clearTimeout(this.#refreshTimer);
    this.#refreshTimer = clock.setTimeout(() => this.#burstOver(), REFRESH_DELAY_MS);
    this.#burstLimit ??= clock.setTimeout(() => this.#burstOver(), BURST_LIMIT_MS);
  }

  #burstOver(): void {
    const { clock } = this.#deps;
    clock.clearTimeout(this.#refreshTimer);
    clock.clearTimeout(this.#burstLimit);
    this.#refreshTimer = undefined;
    this.#burstLimit = undefined;
    const stale = [...this.#stale];
    const told = this.#told;
    this.#stale.clear();
    this.#told = null;
    if (told && !ALL_TOPICS.every((t) => stale.includes(t))) this.#deps.changed!(told);
    if (stale.length > 0) this.#deps.invalidate(stale);
  }
}
