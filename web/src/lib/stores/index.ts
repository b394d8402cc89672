// The page's one instance of each store, wired to the real API and browser.
import { api } from '../api';
import { storage } from '../storage';
import { ClientStore } from './client.svelte';
import { ConfirmDialog } from './confirm.svelte';
import { EventStore } from './events.svelte';

export const client = new ClientStore({ api, storage });
export const events = new EventStore({
  refresh: () => void client.refresh(true),
  loadTaxonomy: () => void client.loadTaxonomy(),
  loadedBefore: () => client.ready,
  open: (url) => new EventSource(url)
});
export const confirm = new ConfirmDialog();

export { ClientStore, ConfirmDialog, EventStore };
