// The typed operations of the server's API.
import { freshTracks as fresh } from './fresh';
import { idPieces } from './id-pieces';
import { queryString, segment } from './query';
import { request } from './request';
import type {
  Batch,
  ClientConfig,
  CodeCount,
  Destinations,
  DiscardReply,
  FolderInfo,
  Identity,
  KeepReply,
  Peaks,
  Reference,
  ReleaseDetail,
  ReleaseList,
  ReleaseRef,
  ReleasesQuery,
  RekordboxStatus,
  RescanQueued,
  TaxonomyEditReply,
  TaxonomyView,
  Track,
  TrackDetail,
  TrackPage,
  TrackPatch,
  TrackQuery,
  UndoReply
} from './types';

export { ApiError, GATE_CODES, asApiError, isGate, unreachable } from './error';
export { freshTracks } from './fresh';
export { queryString, segment } from './query';
export { GET_TIMEOUT_MS, request, setFetch } from './request';
export type * from './types';

type TaxonomyKind = 'genres' | 'families' | 'labels';

export const api = {
  me: () => request<Identity>('GET', '/me'),
  config: () => request<ClientConfig>('GET', '/config'),
  folders: () => request<FolderInfo[]>('GET', '/folders'),
  batches: () => request<Batch[]>('GET', '/batches'),
  tracks: (query: TrackQuery, signal?: AbortSignal) => withFresh(trackPage(query, signal), (p, f) => ({ ...p, tracks: f(p.tracks) })),
  codeCounts: (query: TrackQuery) => request<CodeCount[]>('GET', '/library/counts', { query: { ...query } }),
  rescan: (folder?: string) => request<RescanQueued>('POST', '/library/rescan', { body: folder === undefined ? {} : { folder } }),
  releases: (query: ReleasesQuery) => request<ReleaseList>('GET', '/inbox/releases', { query: { ...query } }),
  release: (ref: ReleaseRef) =>
    withFresh(request<ReleaseDetail>('GET', '/inbox/release', { query: { ...ref } }), (r, f) => ({
      ...r,
      groups: Array.isArray(r.groups) ? r.groups.map((g) => ({ ...g, tracks: f(g.tracks) })) : r.groups
    })),
  skip: (ref: ReleaseRef) => request<void>('POST', '/inbox/skip', { body: ref }),
  unskip: (ref: ReleaseRef) => request<void>('POST', '/inbox/unskip', { body: ref }),
  peaks: (id: string) => request<Peaks>('GET', `/tracks/${segment(id)}/peaks`),
  trackDetail: (id: string) =>
    withFresh(request<TrackDetail>('GET', `/tracks/${segment(id)}/detail`), (d, f) => ({ ...d, track: f([d.track])[0]! })),
  references: (code: string) => request<Reference[]>('GET', `/taxonomy/genres/${segment(code)}/references`),
  patchTrack: (id: string, patch: TrackPatch) =>
    request<Track>('PATCH', `/tracks/${segment(id)}`, { body: patch }).then((t) => (fresh.heard(t), t)),
  // The changed tracks come as the rows each view asks for after the edit's news: the answer is
  // asked to be its count only.
  patchTracks: (ids: string[], patch: TrackPatch) => request<void>('POST', '/tracks/bulk', { body: { ids, patch }, minimal: true }),
  keep: (ids: string[], batch?: string) =>
    request<KeepReply>('POST', '/inbox/keep', { body: batch === undefined ? { ids } : { ids, batch } }),
  undoKeep: (undoToken: string) => request<UndoReply>('POST', '/inbox/undo-keep', { body: { undo_token: undoToken } }),
  discard: (ids: string[], moveFolder?: ReleaseRef) =>
    request<DiscardReply>('POST', '/inbox/discard', {
      body: moveFolder === undefined ? { ids } : { ids, move_folder: moveFolder }
    }),
  deleteTracks: (ids: string[]) => request<DiscardReply>('POST', '/tracks/delete', { body: { ids } }),
  undoDelete: (undoToken: string) => request<UndoReply>('POST', '/tracks/undo-delete', { body: { undo_token: undoToken } }),
  destinations: () => request<Destinations>('GET', '/inbox/destinations'),
  batchTracks: (batch: string) => withFresh(request<Track[]>('GET', '/tag-queue', { query: { batch, all: true } }), (l, f) => f(l)),
  taxonomy: () => request<TaxonomyView>('GET', '/taxonomy'),
  /** POST under /api/taxonomy/{kind}; with dryRun, a preview that stores nothing. */
  createTaxonomy: (kind: TaxonomyKind, body: unknown, dryRun = false) =>
    request<TaxonomyEditReply>('POST', `/taxonomy/${kind}`, { body, query: { dry_run: dryRun ? true : null } }),
  /** PATCH /api/taxonomy/{kind}/{key}: a genre code, a family number or a label tag. */
  editTaxonomy: (kind: TaxonomyKind, key: string | number, body: unknown, dryRun = false) =>
    request<TaxonomyEditReply>('PATCH', `/taxonomy/${kind}/${taxonomyKey(key)}`, {
      body,
      query: { dry_run: dryRun ? true : null }
    }),
  deleteTaxonomy: (kind: TaxonomyKind, key: string | number, options: { dryRun?: boolean; replaceWith?: string } = {}) =>
    request<TaxonomyEditReply>('DELETE', `/taxonomy/${kind}/${taxonomyKey(key)}`, {
      query: { dry_run: options.dryRun ? true : null, replace_with: options.replaceWith }
    }),
  rekordbox: () => request<RekordboxStatus>('GET', '/rekordbox'),
  exportRekordbox: () => request<RekordboxStatus>('POST', '/rekordbox/export'),
  rekordboxReloaded: () => request<RekordboxStatus>('POST', '/rekordbox/reloaded')
};

/**
 * A page of tracks; one naming more ids than an address holds is asked in pieces at once and
 * answered as one (the counts, when asked, come with the first piece: they don't read the ids).
 */
async function trackPage(query: TrackQuery, signal: AbortSignal | undefined): Promise<TrackPage> {
  const pieces = idPieces('/api/tracks', { ...query });
  if (pieces.length === 1) return request<TrackPage>('GET', '/tracks', { query: pieces[0], signal });
  const pages = await Promise.all(
    pieces.map((piece, i) => request<TrackPage>('GET', '/tracks', { query: i === 0 ? piece : { ...piece, counts: undefined }, signal }))
  );
  const [first] = pages;
  const keys = pages.every((p) => p.keys) ? pages.flatMap((p) => p.keys!) : undefined;
  return { ...first!, tracks: pages.flatMap((p) => p.tracks), total: pages.at(-1)!.total, keys };
}

/** An answer holding track documents, each replaced by a newer one heard after it was asked for. */
function withFresh<T>(answer: Promise<T>, map: (value: T, fresher: (tracks: Track[]) => Track[]) => T): Promise<T> {
  const asked = fresh.asked();
  // An answer of another shape goes on as it came (its reader says what is wrong with it).
  return answer.then((value) => (typeof value === 'object' && value !== null ? map(value, (tracks) => fresh.pickAll(tracks, asked)) : value));
}

// Family numbers go in as they are; codes and tags are encoded.
function taxonomyKey(key: string | number): string {
  return typeof key === 'number' ? String(key) : segment(key);
}

export type ArtSize = 'thumb' | 'large';

/**
 * Addresses handed to image and audio elements (not fetched by the client itself). Pictures are
 * asked with `missing=204`: one that isn't there is an empty answer, which fails the image element
 * (its stand-in shows) without a console error per missing cover.
 */
export const addresses = {
  stream: (id: string) => `/api/tracks/${segment(id)}/stream`,
  art: (id: string, size?: ArtSize, v?: number) => `/api/tracks/${segment(id)}/art${queryString({ size, v, missing: 204 })}`,
  cover: (ref: ReleaseRef, size?: ArtSize, v?: number) =>
    `/api/inbox/cover${queryString({ ...ref, size, v, missing: 204 })}`,
  events: '/api/events'
};
