// What every page needs: who the caller is, the settings, taxonomy, folders and batches, and the gate.
import { ApiError, asApiError, isGate } from '../api/error';
import type { api as Api } from '../api';
import type { Batch, ClientConfig, Destinations, FolderInfo, Identity, Role, TaxonomyView } from '../api/types';
import type { TrackChange } from '../data/news.svelte';
import { Latest } from '../latest';
import { KEYS, type KeyValue } from '../storage';
import { pageVisible } from './clock';
import { defaultConfig, emptyTaxonomy } from './defaults';

export { defaultConfig, emptyTaxonomy };

export type ClientApi = Pick<typeof Api, 'me' | 'config' | 'folders' | 'taxonomy' | 'batches' | 'destinations'>;

export interface ClientDeps {
  api: ClientApi;
  storage: KeyValue;
  visible?: () => boolean;
  log?: (message: string, error: unknown) => void;
  /** Settles when the event stream is open (or won't be soon): start-up's pages load after it. */
  streamOpen?: () => Promise<void>;
}

export class ClientStore {
  me = $state<Identity | null>(null);
  config = $state<ClientConfig>(defaultConfig());
  taxonomy = $state<TaxonomyView>(emptyTaxonomy());
  folders = $state<FolderInfo[]>([]);
  fatal = $state<ApiError | null>(null);
  ready = $state(false);
  skipIntro = $state(false);
  genreDetails = $state(false);
  keepBatch = $state<string | null>(null);
  destinations = $state<Destinations>({ today: '', recent: [] });
  batches = $state<Batch[]>([]);
  batchesLoaded = $state(false);

  untagged = $derived(this.batches.reduce((sum, b) => sum + b.untagged, 0));
  hasInbox = $derived(this.folders.some((f) => f.role === 'inbox'));

  readonly #deps: Required<ClientDeps>;
  #boot = new Latest();
  /** The latest load of each kind; older answers are dropped. */
  readonly #loads = { folders: new Latest(), batches: new Latest(), destinations: new Latest(), taxonomy: new Latest() };

  constructor(deps: ClientDeps) {
    this.#deps = {
      visible: pageVisible,
      log: (message, error) => console.error(message, error),
      streamOpen: () => Promise.resolve(),
      ...deps
    };
    this.skipIntro = deps.storage.get(KEYS.skipIntro) === '1';
    this.genreDetails = deps.storage.get(KEYS.genreDetails) === '1';
  }

  /** Inbox: untriaged tracks of the Inbox folders; Library: tracks plus unreadable ones. */
  count(role: Role): number {
    return this.folders
      .filter((f) => f.role === role)
      .reduce((sum, f) => sum + (role === 'inbox' ? f.counts.untriaged : f.counts.tracks + f.counts.unreadable), 0);
  }

  missing(role: Role): FolderInfo[] {
    return this.folders.filter((f) => f.role === role && !f.exists);
  }

  /**
   * Start-up: the four documents at once; the client runs once all four arrived and the event
   * stream is open (or won't be soon), so the pages' first loads can't miss an event.
   */
  boot(): Promise<void> {
    this.fatal = null;
    const { api, streamOpen } = this.#deps;
    return this.#boot.run(Promise.all([api.me(), api.config(), api.folders(), api.taxonomy(), streamOpen()]), {
      ok: ([me, config, folders, taxonomy]) => {
        this.me = me;
        this.config = config;
        this.folders = folders;
        this.taxonomy = taxonomy;
        this.ready = true;
        void this.loadDestinations();
        void this.loadBatches();
      },
      fail: (e) => {
        const error = asApiError(e);
        this.handleError(error);
        // Any other start-up failure would leave "Loading…" for ever: show it with "Try again".
        if (!isGate(error)) this.fatal = error;
      }
    });
  }

  /** Reloads the folders, then the destinations and batches; a hidden page skips it unless forced. */
  async refresh(force = false): Promise<void> {
    if (this.fatal || !this.ready || (!force && !this.#deps.visible())) return;
    await this.#load(this.#loads.folders, this.#deps.api.folders, (folders) => {
      this.folders = folders;
      void this.loadDestinations();
      void this.loadBatches();
    });
  }

  /**
   * Asks whether the computer still answers (the event stream broke): if it doesn't, the gate
   * says so at once, and lets go by itself once it answers again.
   */
  async probe(): Promise<void> {
    if (this.fatal || !this.ready) return;
    try {
      await this.#deps.api.me();
    } catch (e) {
      this.handleError(e);
    }
  }

  /**
   * A change the server described: the folder counts and batch rows it brought are put in place;
   * the batches are asked again only when it touched the library without bringing them.
   */
  applyChange(change: TrackChange): void {
    if (change.change === 'scan') {
      // A scan's report is part of the folders' document.
      void this.refresh(true);
      return;
    }
    if (change.counts.size > 0) {
      this.folders = this.folders.map((f) => {
        const counts = change.counts.get(f.name);
        return counts ? { ...f, counts } : f;
      });
    }
    if (change.batches) {
      this.batches = mergeBatches(this.batches, change.batches);
      return;
    }
    const library = this.folders.some((f) => f.role === 'library' && change.folders.has(f.name));
    const untagging = change.fields === null || change.fields.has('genre_code') || change.fields.has('energy');
    if (library && untagging) void this.loadBatches();
  }

  loadBatches(): Promise<void> {
    return this.#load(this.#loads.batches, this.#deps.api.batches, (batches) => {
      this.batches = batches;
      this.batchesLoaded = true;
    });
  }

  loadDestinations(): Promise<void> {
    return this.#load(this.#loads.destinations, this.#deps.api.destinations, (d) => (this.destinations = d));
  }

  loadTaxonomy(): Promise<void> {
    return this.#load(this.#loads.taxonomy, this.#deps.api.taxonomy, (t) => (this.taxonomy = t));
  }

  /** Runs one load and stores its answer unless a newer load of that kind started meanwhile. */
  #load<T>(latest: Latest, fetch: () => Promise<T>, store: (value: T) => void): Promise<void> {
    let request: Promise<T>;
    try {
      request = fetch();
    } catch (e) {
      request = Promise.reject(e);
    }
    return latest.run(request, { ok: store, fail: (e) => this.handleError(e) });
  }

  /** Gate codes replace the client by the gate; anything else is only logged. */
  handleError(e: unknown): void {
    const error = asApiError(e);
    if (isGate(error)) {
      this.fatal = error;
      return;
    }
    this.#deps.log(`${error.code}: ${error.message}`, error);
  }

  setSkipIntro(flag: boolean): void {
    this.skipIntro = flag;
    this.#deps.storage.set(KEYS.skipIntro, flag ? '1' : '0');
  }

  setGenreDetails(flag: boolean): void {
    this.genreDetails = flag;
    this.#deps.storage.set(KEYS.genreDetails, flag ? '1' : '0');
  }
}

const batchId = (b: Batch) => `${b.folder}\u0000${b.name ?? ''}`;

/** The batch list with these rows in place (a row with nothing left goes), newest batch first, those outside a batch last. */
export function mergeBatches(list: readonly Batch[], rows: readonly Batch[]): Batch[] {
  const byId = new Map(list.map((b) => [batchId(b), b]));
  for (const row of rows) {
    if (row.total > 0) byId.set(batchId(row), row);
    else byId.delete(batchId(row));
  }
  return [...byId.values()].sort((a, b) =>
    a.name === null || b.name === null ? Number(a.name === null) - Number(b.name === null) : a.name < b.name ? 1 : a.name > b.name ? -1 : 0
  );
}
