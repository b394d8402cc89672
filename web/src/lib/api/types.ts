// The documents the server sends, as the client reads them.

export type AuthMode = 'none' | 'local' | 'tailscale';

export interface Identity {
  login: string;
  name: string;
  profile_pic: string | null;
  auth_mode: AuthMode;
}

export interface ClientConfig {
  start_offset_percent: number;
  auto_advance: boolean;
  batch_order: 'newest_first' | 'oldest_first';
  undo_seconds: number;
  keep_to: string;
  transcoded: string[];
  delete_to: string;
  to_delete_folder: string;
  inbox_left_alone: boolean;
  server_version?: string;
  album_template?: string;
}

export type Role = 'inbox' | 'library';

export interface FolderCounts {
  tracks: number;
  unreadable: number;
  missing: number;
  untriaged: number;
}

export interface ScanReport {
  folder: string;
  exists: boolean;
  seen: number;
  probed: number;
  unreadable: number;
  settling: number;
  partial: number;
  ignored: number;
  missing: number;
}

export interface FolderInfo {
  name: string;
  role: Role;
  path: string;
  exists: boolean;
  counts: FolderCounts;
  scan: ScanReport | null;
}

export interface Batch {
  name: string | null;
  folder: string;
  total: number;
  untagged: number;
}

export interface Destinations {
  today: string;
  recent: string[];
}

export type TrackState = 'ok' | 'unreadable' | 'missing' | 'pending_delete';

export interface Track {
  id: string;
  file_name: string;
  size: number;
  format: string;
  folder: string;
  role: Role;
  batch: string | null;
  release_dir: string | null;
  track_no: number | null;
  first_seen_at: number;
  kept_at: number | null;
  duration_ms: number | null;
  artist: string | null;
  title: string | null;
  mix: string | null;
  label: string | null;
  year: number | null;
  bpm: number | null;
  musical_key: string | null;
  genre_code: string | null;
  energy: number;
  rating: number;
  liked: boolean;
  original_album: string | null;
  state: TrackState;
  labels: string[];
  to_confirm: boolean;
  foreign_code: string | null;
  /** Grows with each change of the track's row; absent from servers that don't send it. */
  revision?: number;
}

export interface TrackPage {
  tracks: Track[];
  total: number;
  /** Asked with `counts`: the code counts of the same filter. */
  counts?: CodeCount[];
  /** Asked with `keys`: each track's key in the order after its added time (its path), in the page's order. */
  keys?: string[];
}

export interface CodeCount {
  code: string | null;
  energy: number;
  count: number;
}

export interface TrackDetail {
  track: Track;
  path: string;
  source_path: string | null;
  tags_written_at: number | null;
  play_count: number;
  last_played_at: number | null;
  original_comment: string | null;
}

/** The track filter of GET /api/tracks and /api/library/counts. */
export interface TrackQuery {
  q?: string;
  role?: Role;
  folder?: string;
  batch?: string;
  state?: TrackState;
  genre?: string;
  /** A family's name. */
  family?: string;
  scale?: string;
  energy?: number;
  energies?: string;
  energy_gte?: number;
  rating_gte?: number;
  liked?: boolean;
  untagged?: boolean;
  label?: string;
  sort?: 'title' | 'artist' | 'batch' | 'added' | 'crate';
  limit?: number;
  offset?: number;
  /** Track ids joined by commas: the page is those of them the filter selects (the total is still all of it). */
  ids?: string;
  /** GET /api/tracks: the answer brings the code counts of the same filter too. */
  counts?: boolean;
  /** GET /api/tracks: the answer brings each row's key in the order (`keys`). */
  keys?: boolean;
  /** With sort "added": the rows after the one of this added time and key, joined by a colon. */
  after?: string;
}

export interface Release {
  folder: string;
  key: string;
  artist: string | null;
  title: string;
  year: number | null;
  tags: string[];
  formats: string[];
  track_count: number;
  unreadable: number;
  duration_ms: number | null;
  added_at: number;
  matches: number;
  skipped: boolean;
}

export interface ReleaseList {
  releases: Release[];
  settling: number;
  skipped_count: number;
}

export interface TrackGroup {
  name: string | null;
  tracks: Track[];
}

export interface ReleaseDetail {
  release: Release;
  groups: TrackGroup[];
}

export interface ReleaseRef {
  folder: string;
  key: string;
}

export interface ReleasesQuery {
  q?: string;
  sort?: 'newest' | 'name' | 'year';
  folder?: string;
  skipped?: boolean;
}

export interface Peaks {
  peaks: number[];
  duration_ms: number;
}

export interface Reference {
  text: string;
  track: Track | null;
}

export interface TrackPatch {
  genre_code?: string;
  energy?: number;
  rating?: number;
  liked?: boolean;
  add_labels?: string[];
  remove_labels?: string[];
  [member: string]: unknown;
}

export interface KeepReply {
  undo_token: string;
  batch: string;
  kept: { id: string; dest: string }[];
  failed: { id: string; error: string }[];
}

export interface UndoReply {
  restored: number;
  failed: { id: string; error: string }[];
}

export interface DiscardReply {
  undo_token: string;
  count: number;
  undo_seconds: number;
}

export interface Energy {
  level: number;
  name: string;
  description: string | null;
  colour: string | null;
  hex: string | null;
}

export interface Family {
  number: number;
  name: string;
  bpm: string | null;
  hex: string | null;
  private: boolean;
}

export interface Style {
  code: string;
  name: string;
  hidden: boolean;
  private: boolean;
}

export interface Genre {
  code: string;
  name: string;
  short: string | null;
  family: string | null;
  bpm: string | null;
  definition: string | null;
  not: string[];
  references?: string[];
  styles: Style[];
  hidden: boolean;
  deprecated: boolean;
  replaced_by: string | null;
  private: boolean;
}

export interface Label {
  tag: string;
  name: string;
  description: string | null;
  group: string | null;
  key: string | null;
  private: boolean;
}

export interface TaxonomyView {
  standard: { name: string; version: string };
  energies: Energy[];
  families: Family[];
  genres: Genre[];
  labels: Label[];
}

export interface Job {
  id: string;
  kind: string;
  status: string;
  done: number;
  total: number;
  failed: number;
  message: string | null;
}

export interface TaxonomyEditReply {
  taxonomy: TaxonomyView;
  affected: number;
  job: Job | null;
}

export interface RekordboxStatus {
  path: string;
  auto_export: boolean;
  written_at: number | null;
  tracks: number;
  playlists: number;
  needs_reload: Track[];
  error: string | null;
}

export interface RescanQueued {
  folders: string[];
}

/** One message of GET /api/events. */
export interface ServerEvent {
  type: string;
  data?: unknown;
  /** What a change did ("keep", "edit", ...); absent from a plain "tracks.changed". */
  change?: string;
  ids?: string[];
  folders?: { name: string; counts: FolderCounts }[];
  releases?: ReleaseRef[];
  batches?: Batch[];
  /** "track.updated": the fields an edit set. */
  fields?: string[];
}
