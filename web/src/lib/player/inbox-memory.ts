// The Inbox's last list filter, so that the player can run on through the same list and other pages
// can link back to it.
import type { ReleaseDetail, ReleaseList, ReleasesQuery, Track } from '../api/types';
import type { Continuation } from './audio.svelte';

export type InboxSort = 'newest' | 'name' | 'year';

export interface InboxFilter {
  q: string | null;
  sort: InboxSort;
  folder: string | null;
  skipped: boolean;
}

let memory: InboxFilter = { q: null, sort: 'newest', folder: null, skipped: false };

export function rememberInboxFilter(filter: InboxFilter): void {
  memory = { ...filter };
}

export function inboxFilter(): InboxFilter {
  return { ...memory };
}

export function releasesQuery(filter: InboxFilter): ReleasesQuery {
  const query: ReleasesQuery = { sort: filter.sort };
  if (filter.q) query.q = filter.q;
  if (filter.folder) query.folder = filter.folder;
  if (filter.skipped) query.skipped = true;
  return query;
}

/** "/inbox" with the remembered filter and, for a release, its folder (f) and key (r). */
export function inboxHref(release?: { folder: string; key: string } | null): string {
  const params = new URLSearchParams();
  if (memory.q) params.set('q', memory.q);
  if (memory.sort !== 'newest') params.set('sort', memory.sort);
  if (memory.folder) params.set('in', memory.folder);
  if (memory.skipped) params.set('skipped', '1');
  if (release) {
    params.set('f', release.folder);
    params.set('r', release.key);
  }
  const text = params.toString();
  return text === '' ? '/inbox' : `/inbox?${text}`;
}

export interface ContinuationDeps {
  releases: (query: ReleasesQuery) => Promise<ReleaseList>;
  release: (ref: { folder: string; key: string }) => Promise<ReleaseDetail>;
  playable: (track: Track) => boolean;
  filter?: () => InboxFilter;
}

/** How many releases after this one the run-on looks at. */
export const CONTINUATION_LOOKAHEAD = 5;

/** The queue that follows the release (folder, key) in the remembered Inbox list. */
export function releaseContinuation(deps: ContinuationDeps, folder: string, key: string): Continuation {
  return async () => {
    const list = await deps.releases(releasesQuery((deps.filter ?? inboxFilter)()));
    const at = list.releases.findIndex((r) => r.folder === folder && r.key === key);
    const after = list.releases.slice(at + 1).filter((r) => !(r.folder === folder && r.key === key));
    for (const release of after.slice(0, CONTINUATION_LOOKAHEAD)) {
      let tracks: Track[] = [];
      try {
        const detail = await deps.release({ folder: release.folder, key: release.key });
        tracks = detail.groups.flatMap((g) => g.tracks);
      } catch {
        // An unreadable release gives no tracks.
      }
      if (tracks.some(deps.playable)) {
        return {
          queue: tracks,
          context: release.title,
          after: releaseContinuation(deps, release.folder, release.key)
        };
      }
    }
    return null;
  };
}
