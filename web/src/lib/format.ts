// Small text helpers the pages share.
import type { Track } from './api/types';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const two = (n: number) => String(n).padStart(2, '0');

/** 1:05 below an hour, 1:02:05 from one hour; "" when absent or not finite. */
export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '';
  const total = Math.max(0, Math.round(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

export function formatSeconds(seconds: number | null | undefined): string {
  const text = seconds === null || seconds === undefined ? '' : formatDuration(seconds * 1000);
  return text === '' ? '0:00' : text;
}

/** The local date of a batch name YYYYMMDD with a real month, else undefined. */
export function batchDate(name: string | null | undefined): Date | undefined {
  if (!name || !/^\d{8}$/.test(name)) return undefined;
  const year = Number(name.slice(0, 4));
  const month = Number(name.slice(4, 6));
  const day = Number(name.slice(6, 8));
  if (month < 1 || month > 12) return undefined;
  return new Date(year, month - 1, day);
}

/** 20261019 gives "19 Oct 2026"; other names unchanged; no name "Unbatched". */
export function batchLabel(name: string | null | undefined): string {
  if (name === null || name === undefined || name === '') return 'Unbatched';
  if (!/^\d{8}$/.test(name)) return name;
  const month = Number(name.slice(4, 6));
  if (month < 1 || month > 12) return name;
  return `${Number(name.slice(6, 8))} ${MONTHS[month - 1]} ${name.slice(0, 4)}`;
}

export type DayGroup = 'Today' | 'Yesterday' | 'This week' | 'This month' | 'Earlier';

/** Whole days between the two local midnights. */
export function dayGroup(date: Date, now: Date): DayGroup {
  const midnight = (d: Date) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
  const days = Math.round((midnight(now) - midnight(date)) / 86_400_000);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 7) return 'This week';
  if (days < 31) return 'This month';
  return 'Earlier';
}

export function batchGroup(name: string | null | undefined, now: Date = new Date()): DayGroup | 'Unbatched' {
  const date = batchDate(name);
  return date ? dayGroup(date, now) : 'Unbatched';
}

/** "DNB.LIQ E4", the code alone without energy, the energy word alone without a code ("E3"), "" with neither. */
export function genreLabel(track: Pick<Track, 'genre_code' | 'energy'>): string {
  const energy = track.energy ? `E${track.energy}` : '';
  if (!track.genre_code) return energy;
  return energy ? `${track.genre_code} ${energy}` : track.genre_code;
}

export function trackTitle(track: Pick<Track, 'title' | 'file_name'>): string {
  return track.title || track.file_name;
}

export function trackArtist(track: Pick<Track, 'artist'>): string {
  return track.artist || 'Unknown artist';
}

/** "999+" above 999. */
export function shortCount(n: number): string {
  return n > 999 ? '999+' : String(n);
}
