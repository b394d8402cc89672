// The genre list as the pages see it: resolving codes, names and colours, suggestions, the
// searchable list's filter and the waveform's bars. Pure functions over the taxonomy view.
import type { Family, Genre, Label, Style, TaxonomyView, Track } from './api/types';
import { countPhrase } from './triage';

export const MUTED = 'var(--muted)';
export const DARK_INK = 'var(--amber-ink)';

export interface Resolved {
  genre: Genre;
  style: Style | null;
  family: Family | null;
}

export function resolveCode(tax: TaxonomyView, code: string | null | undefined): Resolved | null {
  if (!code) return null;
  const dot = code.indexOf('.');
  const genreCode = dot < 0 ? code : code.slice(0, dot);
  const genre = tax.genres.find((g) => g.code === genreCode);
  if (!genre) return null;
  let style: Style | null = null;
  if (dot >= 0) {
    const styleCode = code.slice(dot + 1);
    style = genre.styles.find((s) => s.code === styleCode) ?? null;
    if (!style) return null;
  }
  const family = tax.families.find((f) => f.name === genre.family) ?? null;
  return { genre, style, family };
}

export function displayName(genre: Genre, style: Style | null | undefined): string {
  return style ? `${genre.name} (${style.name})` : genre.name;
}

export function shortName(genre: Genre): string {
  return genre.short || genre.name;
}

export function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

export function albumPreview(tax: TaxonomyView, code: string | null | undefined, energy: number): string | null {
  const r = resolveCode(tax, code);
  if (!r || !r.family) return null;
  const e = energy > 0 ? ` E${energy}` : '';
  return `${twoDigits(r.family.number)} ${code}${e} ${displayName(r.genre, r.style)}`;
}

export function familyColour(tax: TaxonomyView, family: string | null | undefined): string {
  return tax.families.find((f) => f.name === family)?.hex ?? MUTED;
}

export function energyColour(tax: TaxonomyView, energy: number): string {
  return tax.energies.find((e) => e.level === energy)?.hex ?? MUTED;
}

function linear(c: number): number {
  const v = c / 255;
  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
}

export function inkFor(hex: string | null | undefined): string {
  const m = /^#?([0-9a-f]{6})$/i.exec(hex ?? '');
  if (!m) return DARK_INK;
  const n = parseInt(m[1]!, 16);
  const l = 0.2126 * linear((n >> 16) & 255) + 0.7152 * linear((n >> 8) & 255) + 0.0722 * linear(n & 255);
  return (l + 0.05) / 0.0601 >= 1.05 / (l + 0.05) ? DARK_INK : '#fff';
}

export interface Chip {
  text: string;
  kind: 'set' | 'energy' | 'none';
  colour: string;
  ink: string;
}

type Tagged = Pick<Track, 'genre_code' | 'energy' | 'foreign_code'>;

export function statusChip(tax: TaxonomyView, track: Tagged): Chip {
  if (track.genre_code && track.energy > 0) {
    const colour = energyColour(tax, track.energy);
    return { text: `${track.genre_code} E${track.energy}`, kind: 'set', colour, ink: inkFor(colour) };
  }
  if (track.genre_code) return { text: `${track.genre_code} · energy?`, kind: 'energy', colour: MUTED, ink: DARK_INK };
  if (track.foreign_code) {
    return { text: `${track.foreign_code} · not in your list`, kind: 'none', colour: MUTED, ink: DARK_INK };
  }
  return { text: 'Untagged', kind: 'none', colour: MUTED, ink: DARK_INK };
}

export function isDone(track: Pick<Track, 'genre_code' | 'energy' | 'to_confirm'>): boolean {
  return !!track.genre_code && track.energy > 0 && !track.to_confirm;
}

export function visibleGenre(genre: Genre): boolean {
  return !genre.hidden && !genre.deprecated;
}

export function visibleStyles(genre: Genre, current: string | null | undefined): Style[] {
  return genre.styles.filter((s) => !s.hidden || current === `${genre.code}.${s.code}`);
}

export interface FamilyGroup {
  family: Family | null;
  colour: string;
  genres: Genre[];
}

export function genresByFamily(tax: TaxonomyView, genres: readonly Genre[]): FamilyGroup[] {
  const groups: FamilyGroup[] = tax.families.map((f) => ({ family: f, colour: f.hex ?? MUTED, genres: [] }));
  const other: FamilyGroup = { family: null, colour: MUTED, genres: [] };
  const byName = new Map(groups.map((g) => [g.family!.name, g]));
  for (const g of genres) ((g.family !== null && byName.get(g.family)) || other).genres.push(g);
  return [...groups, other].filter((g) => g.genres.length > 0);
}

export interface LabelGroup {
  group: string | null;
  name: string;
  labels: Label[];
}

const GROUP_NAMES: Record<string, string> = { vocals: 'Vocals', lyrics: 'Lyrics', era: 'Decade' };

export function labelGroups(labels: readonly Label[]): LabelGroup[] {
  const groups = new Map<string | null, LabelGroup>();
  for (const label of labels) {
    const key = label.group || null;
    let group = groups.get(key);
    if (!group) {
      const name = key === null ? 'Other' : (GROUP_NAMES[key] ?? key.charAt(0).toUpperCase() + key.slice(1));
      group = { group: key, name, labels: [] };
      groups.set(key, group);
    }
    group.labels.push(label);
  }
  return [...groups.values()];
}

export function mostCommonGenre(tracks: readonly Pick<Track, 'genre_code'>[]): { code: string; count: number } | null {
  const counts = new Map<string, number>();
  for (const t of tracks) if (t.genre_code) counts.set(t.genre_code, (counts.get(t.genre_code) ?? 0) + 1);
  // Map order is first appearance, so only a strictly larger count takes over.
  let best: { code: string; count: number } | null = null;
  for (const [code, count] of counts) if (!best || count > best.count) best = { code, count };
  return best;
}

// Suggestions for the tag panel.

export interface Suggestion {
  code: string;
  name: string;
  reason: string;
  colour: string;
}

export interface SuggestionInput {
  track: Pick<Track, 'id' | 'genre_code' | 'to_confirm'>;
  siblings: readonly Pick<Track, 'id' | 'genre_code'>[];
  nearby: readonly Pick<Track, 'id' | 'genre_code'>[];
  recent: readonly string[];
}

export function suggestions(tax: TaxonomyView, input: SuggestionInput, limit = 3): Suggestion[] {
  const out: Suggestion[] = [];
  const add = (code: string | null | undefined, reason: string): void => {
    if (out.length >= limit || !code || out.some((s) => s.code === code)) return;
    const r = resolveCode(tax, code);
    if (!r || !visibleGenre(r.genre) || r.style?.hidden) return;
    const name = r.style ? r.style.name : shortName(r.genre);
    out.push({ code, name, reason, colour: familyColour(tax, r.genre.family) });
  };
  const others = (list: SuggestionInput['siblings']) => list.filter((t) => t.id !== input.track.id);
  const common = mostCommonGenre(others(input.siblings));
  if (common) add(common.code, `Same release · ${countPhrase(common.count, 'track')}`);
  add(input.track.genre_code, input.track.to_confirm ? 'Picked in the Inbox' : 'Has now');
  for (const code of input.recent) add(code, 'Recent');
  const counts = new Map<string, number>();
  for (const t of others(input.nearby)) if (t.genre_code) counts.set(t.genre_code, (counts.get(t.genre_code) ?? 0) + 1);
  // Array sort is stable, so equal counts stay in order of first appearance.
  for (const [code, n] of [...counts].sort((a, b) => b[1] - a[1])) add(code, `${n} in this batch`);
  return out;
}

// The recent genres, newest first, kept in the browser's storage.

export const RECENT_LIMIT = 6;

export function parseRecent(text: string | null): string[] {
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return value.filter((v): v is string => typeof v === 'string').slice(0, RECENT_LIMIT);
  } catch {
    return [];
  }
}

export function pushRecent(recent: readonly string[], code: string): string[] {
  return [code, ...recent.filter((c) => c !== code)].slice(0, RECENT_LIMIT);
}

// The searchable genre list.

export interface ListedGenre {
  genre: Genre;
  matches: boolean;
  styles: Style[];
}

export interface GenreFilter {
  groups: { family: Family | null; colour: string; genres: ListedGenre[] }[];
  count: number;
  target: string | null;
}

export function offeredGenres(tax: TaxonomyView, picked: string | null | undefined): Genre[] {
  const pickedGenre = resolveCode(tax, picked)?.genre;
  return tax.genres.filter((g) => visibleGenre(g) || g === pickedGenre);
}

export function filterGenres(tax: TaxonomyView, search: string, picked: string | null | undefined): GenreFilter {
  const filter = search.trim().toLowerCase();
  const offered = offeredGenres(tax, picked);
  const listed = new Map<Genre, ListedGenre>();
  for (const genre of offered) {
    const matches =
      filter === '' ||
      genre.code.toLowerCase().startsWith(filter) ||
      genre.name.toLowerCase().includes(filter) ||
      (genre.short ?? '').toLowerCase().includes(filter) ||
      (genre.family ?? '').toLowerCase().includes(filter);
    const styles =
      filter === ''
        ? []
        : visibleStyles(genre, picked).filter(
            (s) =>
              s.name.toLowerCase().includes(filter) ||
              (filter.includes('.') && `${genre.code}.${s.code}`.toLowerCase().startsWith(filter))
          );
    if (matches || styles.length > 0) listed.set(genre, { genre, matches, styles });
  }
  const groups = genresByFamily(tax, [...listed.keys()]).map((g) => ({
    family: g.family,
    colour: g.colour,
    genres: g.genres.map((genre) => listed.get(genre)!)
  }));
  const flat = groups.flatMap((g) => g.genres);
  return { groups, count: flat.length, target: enterTarget(tax, filter, offered, picked, flat) };
}

function enterTarget(
  tax: TaxonomyView,
  filter: string,
  offered: readonly Genre[],
  picked: string | null | undefined,
  listed: readonly ListedGenre[]
): string | null {
  if (filter === '') return null;
  const upper = filter.toUpperCase();
  const r = resolveCode(tax, upper);
  if (r && offered.includes(r.genre) && (!r.style || visibleStyles(r.genre, picked).includes(r.style))) return upper;
  const only = listed.length === 1 ? listed[0]! : null;
  if (only && !only.matches && only.styles.length === 1) return `${only.genre.code}.${only.styles[0]!.code}`;
  return listed[0]?.genre.code ?? null;
}

// The waveform's bars: heights 0 to 1 from peaks of 0 to 255.

export function waveformBars(peaks: readonly number[], width: number): number[] | null {
  const n = peaks.length;
  if (n === 0 || width < 10) return null;
  const bars = Math.max(10, Math.floor(width / 3));
  const out = new Array<number>(bars);
  for (let i = 0; i < bars; i++) {
    const from = Math.floor((i * n) / bars);
    const to = Math.max(from + 1, Math.floor(((i + 1) * n) / bars));
    let max = 0;
    for (let j = from; j < to && j < n; j++) max = Math.max(max, peaks[j]!);
    out[i] = max / 255;
  }
  return out;
}
