// The first lists of the page the client opened on, asked beside start-up instead of after it:
// the Inbox's releases (and the open release), the Library's first track page and code counts.
// They are asked once the event stream is open, as every page's first loads are, and a page uses
// one only if no event came since (see `Early`).
import { api } from './api';
import { Early } from './early';
import { readAddress } from './inbox/address';
import { baseQuery, readLibraryAddress } from './library/address';
import { firstRequest } from './library/pages';
import { releasesQuery } from './player/inbox-memory';
import { STREAM_WAIT_MS, events } from './stores';

export const firstLoads = new Early(() => events.epoch);

export async function startFirstLoads(url: URL): Promise<void> {
  const starts: Record<string, () => void> = {
    '/inbox': () => {
      const address = readAddress(url.searchParams);
      const query = releasesQuery(address);
      firstLoads.start('releases', JSON.stringify(query), () => api.releases(query));
      const chosen = address.chosen;
      if (chosen) firstLoads.start('release', JSON.stringify(chosen), () => api.release(chosen));
    },
    '/library': () => {
      const address = readLibraryAddress(url.searchParams);
      // A folder's role comes with the folders: that page asks once they are there.
      if (address.folder) return;
      const tracks = firstRequest(address, []);
      firstLoads.start('tracks', JSON.stringify(tracks), () => api.tracks(tracks));
      const counts = baseQuery(address, []);
      firstLoads.start('counts', JSON.stringify(counts), () => api.codeCounts(counts));
    }
  };
  const start = starts[url.pathname];
  if (!start) return;
  await events.whenOpen(STREAM_WAIT_MS);
  if (events.connected) start();
}
