// The page's one player and the triage actions, wired to the browser, the API and the stores.
import { SvelteSet } from 'svelte/reactivity';
import { api } from '../api';
import { ALL_TOPICS, news } from '../data/news.svelte';
import type { Track } from '../api/types';
import { client, confirm, events } from '../stores';
import { browserClock } from '../stores/clock';
import { Triage } from '../triage';
import { AudioPlayer, type MediaSessionLike } from './audio.svelte';
import { releaseContinuation as continuationWith } from './inbox-memory';
import { isPlayable } from './playable';

export { inboxHref, rememberInboxFilter, type InboxFilter, type InboxSort } from './inbox-memory';
export { isPlayable } from './playable';

/** Playable here, with the server's list of converted formats. */
export const playable = (track: Track) => isPlayable(track, client.config.transcoded);

function mediaSession(): MediaSessionLike | null {
  return typeof navigator !== 'undefined' && 'mediaSession' in navigator ? navigator.mediaSession : null;
}

export const audioPlayer = new AudioPlayer({
  createAudio: () => new Audio(),
  clock: browserClock,
  now: () => Date.now(),
  playable,
  transcoded: () => client.config.transcoded,
  warm: (url) => void fetch(url, { headers: { Range: 'bytes=0-1' } }).then((r) => r.body?.cancel(), () => {}),
  mediaSession: mediaSession(),
  metadata: (init) => (typeof MediaMetadata === 'undefined' ? null : new MediaMetadata(init))
});

// The server's word on a track replaces the player's copy.
news.onTrack((track) => audioPlayer.update(track));

export function releaseContinuation(folder: string, key: string) {
  return continuationWith({ releases: api.releases, release: api.release, playable }, folder, key);
}

export const triage = new Triage({
  api,
  config: () => client.config,
  toast: (message, options) => events.toast(message, options),
  showing: (key) => events.showing(key),
  ask: (title, message, label) => confirm.ask(title, message, label),
  askWithOption: (title, message, label, option) => confirm.askWithOption(title, message, label, option),
  handleError: (e) => client.handleError(e),
  // The event stream tells of what an action changed; without it, the lists are asked again.
  refresh: () => {
    if (!events.connected) events.scheduleRefresh(ALL_TOPICS);
  },
  heard: (track) => news.track(track),
  busy: new SvelteSet<string>(),
  player: () => audioPlayer,
  playable
});
