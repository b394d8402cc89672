// The page's one instance of each store, wired to the real API and browser.
import { api } from '../api';
import { news } from '../data/news.svelte';
import { takeEarlyStream } from '../early-page';
import { storage } from '../storage';
import { checkVersion } from '../upgrade';
import { ClientStore } from './client.svelte';
import { ConfirmDialog } from './confirm.svelte';
import { EventStore } from './events.svelte';

/** How long start-up waits for the event stream to open before the pages load without it. */
export const STREAM_WAIT_MS = 1000;

export const client = new ClientStore({ api, storage, streamOpen: (): Promise<void> => events.whenOpen(STREAM_WAIT_MS) });
export const events = new EventStore({
  invalidate: (topics) => {
    news.invalidate(topics);
    if (topics.includes('folders')) void client.refresh(true);
    else if (topics.includes('counts')) void client.loadBatches();
  },
  track: (track) => news.track(track),
  changed: (change) => {
    client.applyChange(change);
    news.changed(change);
  },
  batchCreated: () => void client.loadDestinations(),
  lost: () => void client.probe(),
  reopened: checkVersion,
  loadTaxonomy: () => void client.loadTaxonomy(),
  loadedBefore: () => client.ready,
  open: (url) => takeEarlyStream(url) ?? new EventSource(url)
});
export const confirm = new ConfirmDialog();

export { ClientStore, ConfirmDialog, EventStore };
