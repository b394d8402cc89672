// The triage actions every page shares: keep, discard, delete, skip and the one-click edits, each
// with its confirmation, toast and undo.
import { isGate } from './api/error';
import type { api as Api } from './api';
import type { ClientConfig, Track, TrackPatch } from './api/types';
import { batchLabel } from './format';
import type { ConfirmOption } from './stores/confirm.svelte';
import type { ToastOptions } from './stores/events.svelte';

/** "1 track", "3 tracks", "2 matches". */
export function countPhrase(n: number, word: string, plural = `${word}s`): string {
  return `${n} ${n === 1 ? word : plural}`;
}

const quoted = (text: string) => `\u201c${text}\u201d`;

export interface ReleaseOffer {
  folder: string;
  key: string;
}

export interface RemovalQuestion {
  title: string;
  message: string;
  confirmLabel: string;
  option?: ConfirmOption;
}

type RemovalConfig = Pick<ClientConfig, 'inbox_left_alone' | 'delete_to' | 'undo_seconds' | 'to_delete_folder'>;

/** The question asked before a discard or a delete. */
export function removalQuestion(
  config: RemovalConfig,
  count: number,
  verb: 'Discard' | 'Delete',
  name: string | null,
  release: ReleaseOffer | null
): RemovalQuestion {
  const one = count === 1;
  const subject = name !== null ? quoted(name) : countPhrase(count, 'track');
  let message: string;
  if (verb === 'Discard' && config.inbox_left_alone) {
    message =
      `${one ? 'It leaves' : 'They leave'} the Inbox, and ${release ? 'unless you tick the box below, ' : ''}` +
      `the ${one ? 'file stays' : 'files stay'} in the torrent folder so you can keep seeding. ` +
      `You can undo for ${config.undo_seconds} seconds.`;
  } else {
    const fate =
      config.delete_to === 'permanently'
        ? `${one ? 'It is' : 'They are'} deleted for good`
        : `${one ? 'It moves' : 'They move'} to ${config.delete_to}`;
    message = `${fate} after ${config.undo_seconds} seconds, and you can undo until then.`;
  }
  const question: RemovalQuestion = { title: `${verb} ${subject}?`, message, confirmLabel: verb };
  if (release) {
    // The folder goes where the delete mode sends discarded files.
    const everything = `${quoted(release.key)} and everything in it (covers, .nfo and other files too)`;
    const seeding = 'A torrent still seeding from it will stop.';
    if (config.delete_to === 'permanently') {
      question.option = {
        label: 'Also delete the folder',
        note: `${everything} is deleted for good when the undo time runs out. ${seeding}`,
        confirmLabel: `${verb} and delete folder`
      };
    } else if (config.delete_to === config.to_delete_folder) {
      question.option = {
        label: 'Also move the folder to TO_DELETE',
        note:
          `${everything} moves to ${config.to_delete_folder} when the undo time runs out. ` +
          `Nothing is deleted: you clear out TO_DELETE yourself. ${seeding}`,
        confirmLabel: `${verb} and move folder`
      };
    } else {
      question.option = {
        label: `Also move the folder to ${config.delete_to}`,
        note: `${everything} moves to ${config.delete_to} when the undo time runs out. ${seeding}`,
        confirmLabel: `${verb} and move folder`
      };
    }
  }
  return question;
}

export type TriageApi = Pick<
  typeof Api,
  'keep' | 'undoKeep' | 'discard' | 'deleteTracks' | 'undoDelete' | 'skip' | 'unskip' | 'patchTrack'
>;

/** What the actions need of the player. */
export interface TriagePlayer {
  readonly current: Track | null;
  readonly queue: Track[];
  next(filter?: (t: Track) => boolean): void;
  /** Goes on to the continuation's queue, or stops when there is none. */
  runOn(): void;
  stop(): void;
}

export interface TriageDeps {
  api: TriageApi;
  config: () => RemovalConfig;
  toast: (message: string, options?: ToastOptions) => number;
  showing: (key: string) => boolean;
  ask: (title: string, message: string, confirmLabel: string) => Promise<boolean>;
  askWithOption: (
    title: string,
    message: string,
    confirmLabel: string,
    option: ConfirmOption
  ) => Promise<{ ok: boolean; option: boolean }>;
  handleError: (e: unknown) => void;
  /** After an action: the lists it changed are asked again (unless the event stream tells of it). */
  refresh: () => void;
  /** An edit's answer: the track as it is now, for every view that holds it. */
  heard?: (track: Track) => void;
  /**
   * The ids (tracks, undo tokens, releases) whose request is under way. A reactive set lets the
   * buttons that act on them show as disabled meanwhile.
   */
  busy?: BusySet;
  player: () => TriagePlayer | null;
  playable: (t: Track) => boolean;
}

export type BusySet = Pick<Set<string>, 'has' | 'add' | 'delete' | typeof Symbol.iterator>;

interface RemovalGroup {
  count: number;
  tokens: string[];
}

export const KEEP_TOAST_MIN_S = 8;
export const SKIP_TOAST_S = 8;

export class Triage {
  readonly #deps: TriageDeps;
  readonly #busy: BusySet;
  #lastWrite: Promise<unknown> = Promise.resolve();
  #groups = new Map<string, RemovalGroup>();
  // Each track's latest edit, on its way or waiting for the one before it to end.
  #edits = new Map<string, { patch: string; done: Promise<Track | null> }>();

  constructor(deps: TriageDeps) {
    this.#deps = deps;
    this.#busy = deps.busy ?? new Set();
  }

  /** Whether a request that changes one of these is under way (its buttons are disabled). */
  busy(...keys: readonly string[]): boolean {
    return keys.some((k) => this.#busy.has(k));
  }

  /** The same for a selection of any size: the few busy keys are looked up in it, not the other way. */
  busyAmong(keys: { has(key: string): boolean }): boolean {
    for (const k of this.#busy) if (keys.has(k)) return true;
    return false;
  }

  /**
   * Runs `send` unless one of `keys` is busy already (a second tap), holding them until it
   * settles: null when refused.
   */
  async #once<T>(keys: readonly string[], send: () => Promise<T>): Promise<{ value: T } | null> {
    if (keys.length === 0 || this.busy(...keys)) return null;
    for (const k of keys) this.#busy.add(k);
    try {
      return { value: await send() };
    } finally {
      for (const k of keys) this.#busy.delete(k);
    }
  }

  /** Ends once the last keep, discard or delete request has settled, whatever its outcome. */
  afterLastWrite(): Promise<void> {
    return this.#lastWrite.then(
      () => undefined,
      () => undefined
    );
  }

  #write<T>(request: Promise<T>): Promise<T> {
    this.#lastWrite = request;
    return request;
  }

  /** A gate failure goes to the gate; any other becomes an error toast with the prefix. */
  #actionError(prefix: string, e: unknown): void {
    if (isGate(e)) {
      this.#deps.handleError(e);
      return;
    }
    const message = e instanceof Error ? e.message : String(e);
    this.#error(`${prefix}: ${message}`);
  }

  #error(message: string): void {
    this.#deps.toast(message, { tone: 'error', seconds: 8 });
  }

  /** Moves the player off tracks that are about to leave: to the next one that stays, else on into
   *  the next release (the Inbox's continuation), else it stops. */
  #leave(ids: readonly string[]): void {
    const player = this.#deps.player();
    const current = player?.current;
    if (!player || !current || !ids.includes(current.id)) return;
    const gone = new Set(ids);
    const at = player.queue.indexOf(current);
    const stays = (t: Track) => !gone.has(t.id);
    if (player.queue.slice(at + 1).some((t) => stays(t) && this.#deps.playable(t))) player.next(stays);
    else player.runOn();
  }

  async keepTracks(ids: string[], batch: string | null): Promise<void> {
    if (ids.length === 0 || this.busy(...ids)) return;
    this.#leave(ids);
    try {
      const sent = await this.#once(ids, () => this.#write(this.#deps.api.keep(ids, batch ?? undefined)));
      if (!sent) return;
      const reply = sent.value;
      if (reply.kept.length > 0) {
        const seconds = Math.max(KEEP_TOAST_MIN_S, this.#deps.config().undo_seconds);
        this.#deps.toast(`Kept ${countPhrase(reply.kept.length, 'track')} \u2192 ${batchLabel(reply.batch)}`, {
          seconds,
          action: { label: 'Undo', run: () => void this.#undoKeep(reply.undo_token) }
        });
      }
      if (reply.failed.length > 0) {
        this.#error(`${countPhrase(reply.failed.length, 'track')} couldn't be kept: ${reply.failed[0]!.error}`);
      }
      this.#deps.refresh();
    } catch (e) {
      this.#actionError("Couldn't keep", e);
    }
  }

  async #undoKeep(token: string): Promise<void> {
    try {
      const sent = await this.#once([token], () => this.#deps.api.undoKeep(token));
      if (!sent) return;
      const reply = sent.value;
      if (reply.failed.length > 0) {
        this.#error(`${countPhrase(reply.failed.length, 'track')} couldn't be put back: ${reply.failed[0]!.error}`);
      } else {
        this.#deps.toast(`Put ${countPhrase(reply.restored, 'track')} back in the Inbox`);
      }
      this.#deps.refresh();
    } catch (e) {
      this.#actionError('Undo failed', e);
    }
  }

  discardTracks(ids: string[], name: string | null, release: ReleaseOffer | null = null): Promise<boolean> {
    const offer = release && release.key !== '' ? release : null;
    return this.#remove(ids, 'Discarded', name, offer, (moveFolder) => this.#deps.api.discard(ids, moveFolder));
  }

  deleteLibraryTracks(ids: string[], name: string | null): Promise<boolean> {
    return this.#remove(ids, 'Deleted', name, null, () => this.#deps.api.deleteTracks(ids));
  }

  async #remove(
    ids: string[],
    kind: 'Discarded' | 'Deleted',
    name: string | null,
    release: ReleaseOffer | null,
    send: (moveFolder?: ReleaseOffer) => Promise<{ undo_token: string; count: number; undo_seconds: number }>
  ): Promise<boolean> {
    if (ids.length === 0 || this.busy(...ids)) return false;
    const verb = kind === 'Discarded' ? 'Discard' : 'Delete';
    const q = removalQuestion(this.#deps.config(), ids.length, verb, name, release);
    let moveFolder = false;
    if (q.option) {
      const answer = await this.#deps.askWithOption(q.title, q.message, q.confirmLabel, q.option);
      if (!answer.ok) return false;
      moveFolder = answer.option;
    } else if (!(await this.#deps.ask(q.title, q.message, q.confirmLabel))) {
      return false;
    }
    this.#leave(ids);
    try {
      const sent = await this.#once(ids, () =>
        this.#write(send(moveFolder && release ? { folder: release.folder, key: release.key } : undefined))
      );
      if (!sent) return false;
      const reply = sent.value;
      const key = `remove:${kind}`;
      let group = this.#deps.showing(key) ? this.#groups.get(key) : undefined;
      if (!group) {
        group = { count: 0, tokens: [] };
        this.#groups.set(key, group);
      }
      group.count += reply.count;
      group.tokens.push(reply.undo_token);
      const tokens = group;
      this.#deps.toast(`${kind} ${countPhrase(group.count, 'track')}`, {
        key,
        seconds: reply.undo_seconds,
        action: {
          label: 'Undo',
          run: () => {
            if (this.#groups.get(key) === tokens) this.#groups.delete(key);
            void this.#undoRemoval(tokens.tokens);
          }
        }
      });
      this.#deps.refresh();
      return true;
    } catch (e) {
      this.#actionError(`Couldn't ${verb.toLowerCase()}`, e);
      return false;
    }
  }

  async #undoRemoval(tokens: string[]): Promise<void> {
    const sent = await this.#once(tokens, () => Promise.allSettled(tokens.map((t) => this.#deps.api.undoDelete(t))));
    if (!sent) return;
    const results = sent.value;
    let restored = 0;
    let firstFailure: unknown = null;
    for (const r of results) {
      if (r.status === 'fulfilled') restored += r.value.restored;
      else firstFailure ??= r.reason;
    }
    if (firstFailure === null) {
      this.#deps.toast(`Brought back ${countPhrase(restored, 'track')}`);
    } else if (restored > 0) {
      this.#deps.toast(`Brought back ${countPhrase(restored, 'track')}; the rest were already final`);
    } else {
      this.#actionError('Undo failed', firstFailure);
    }
    this.#deps.refresh();
  }

  async skipRelease(folder: string, key: string, title: string): Promise<boolean> {
    try {
      if (!(await this.#once([releaseKey(folder, key)], () => this.#deps.api.skip({ folder, key })))) return false;
      this.#deps.toast(`Skipped ${quoted(title)}. It's hidden from the Inbox; its files are untouched.`, {
        seconds: SKIP_TOAST_S,
        action: { label: 'Undo', run: () => void this.unskipRelease(folder, key, title) }
      });
      this.#deps.refresh();
      return true;
    } catch (e) {
      this.#actionError("Couldn't skip", e);
      return false;
    }
  }

  async unskipRelease(folder: string, key: string, title: string): Promise<boolean> {
    try {
      if (!(await this.#once([releaseKey(folder, key)], () => this.#deps.api.unskip({ folder, key })))) return false;
      this.#deps.toast(`${quoted(title)} is back in the Inbox`);
      this.#deps.refresh();
      return true;
    } catch (e) {
      this.#actionError("Couldn't bring it back", e);
      return false;
    }
  }

  /**
   * Sends an edit of the track. One made while its last edit is still on its way follows that one
   * (an energy then a genre picked quickly are both sent, in order); the same edit again meanwhile
   * is a second press, and sends nothing.
   */
  async saveTrack(track: Track, patch: TrackPatch): Promise<Track | null> {
    const text = JSON.stringify(patch);
    const before = this.#edits.get(track.id);
    if (before?.patch === text) return null;
    const done = (async () => {
      if (before) await before.done;
      return this.#sendEdit(track.id, patch);
    })();
    this.#edits.set(track.id, { patch: text, done });
    try {
      return await done;
    } finally {
      if (this.#edits.get(track.id)?.done === done) this.#edits.delete(track.id);
    }
  }

  async #sendEdit(id: string, patch: TrackPatch): Promise<Track | null> {
    // A keep, discard or delete of the track on its way: the edit follows it (a kept track takes
    // it in the Library; one the server no longer edits says so).
    while (this.busy(id)) {
      const last = this.#lastWrite;
      await this.afterLastWrite();
      if (this.#lastWrite === last && this.busy(id)) break;
    }
    try {
      const sent = await this.#once([id], () => this.#deps.api.patchTrack(id, patch));
      if (!sent) return null;
      this.#deps.heard?.(sent.value);
      this.#deps.refresh();
      return sent.value;
    } catch (e) {
      this.#actionError("Couldn't save", e);
      return null;
    }
  }

  toggleLike(track: Track): Promise<Track | null> {
    return this.saveTrack(track, { liked: !track.liked });
  }

  rateTrack(track: Track, n: number): Promise<Track | null> {
    return this.saveTrack(track, { rating: track.rating === n ? 0 : n });
  }

  toggleLabel(track: Track, tag: string): Promise<Track | null> {
    return this.saveTrack(track, track.labels.includes(tag) ? { remove_labels: [tag] } : { add_labels: [tag] });
  }
}

/** The busy key of a release (skip and unskip). */
export function releaseKey(folder: string, key: string): string {
  return `release:${folder}\u0000${key}`;
}
