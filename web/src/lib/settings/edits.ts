// The taxonomy edits of the Settings page: request bodies, the draft rows, the delete notes and the
// retag job to show. Pure functions; the page sends what they build.
import type { Family, Genre, Job, Label, Style } from '../api/types';
import { countPhrase } from '../triage';
import { twoDigits } from '../taxonomy';
import { labelKey, parseStyles, stylesText } from './fields';

/** The value of the family select's entry that makes a new family first. */
export const NEW_FAMILY = '\u0000new';

export type Draft = Record<string, string>;

/** Whether a row's draft differs from its stored values. */
export function changed(draft: Draft, stored: Draft): boolean {
  return Object.keys(stored).some((k) => (draft[k] ?? '') !== stored[k]);
}

/** Every style of a genre as {code, name}; the toggled one also carries hidden. */
export function stylesBody(genre: Genre, toggled?: { code: string; hidden: boolean }): { code: string; name: string; hidden?: boolean }[] {
  return genre.styles.map((s) =>
    toggled && s.code === toggled.code ? { code: s.code, name: s.name, hidden: toggled.hidden } : { code: s.code, name: s.name }
  );
}

/** The styles of a genre with one own style renamed, removed (name null) or added at the end. */
export function ownStyleBody(genre: Genre, code: string, name: string | null): { code: string; name: string }[] {
  const styles = genre.styles.flatMap((s) => (s.code !== code ? [{ code: s.code, name: s.name }] : name === null ? [] : [{ code, name }]));
  if (name !== null && !genre.styles.some((s) => s.code === code)) styles.push({ code, name });
  return styles;
}

export function ownStyles(genre: Genre): Style[] {
  return genre.styles.filter((s) => s.private);
}

/** "3 styles · 1 yours", or "Styles" without any. */
export function stylesButton(genre: Genre): string {
  const own = ownStyles(genre).length;
  const count = genre.styles.length === 0 ? 'Styles' : countPhrase(genre.styles.length, 'style');
  return own > 0 ? `${count} · ${own} yours` : count;
}

// Own genres

export function genreValues(genre: Genre): Draft {
  return { code: genre.code, name: genre.name, short: genre.short ?? '', family: genre.family ?? '', styles: stylesText(genre.styles) };
}

export function genreBody(draft: Draft) {
  return {
    code: draft.code!.trim().toUpperCase(),
    name: draft.name!.trim(),
    short: draft.short!.trim(),
    family: draft.family!,
    styles: parseStyles(draft.styles!)
  };
}

export function genreSummary(genre: Genre) {
  return {
    lead: genre.code,
    title: genre.name,
    detail: genre.styles.length > 0 ? `Styles: ${genre.styles.map((s) => s.name).join(', ')}` : '',
    meta: [genre.family, genre.short].filter(Boolean).join(' · ')
  };
}

/** Where the tracks of a deleted genre can go: every other genre, then none (back to To tag). */
export function replacements(genres: readonly Genre[], code: string): { value: string; label: string }[] {
  return [
    ...genres.filter((g) => g.code !== code).map((g) => ({ value: g.code, label: `${g.code} ${g.name}` })),
    { value: '', label: 'no genre (back to To tag)' }
  ];
}

/** The add-genre form's "Add genre": an own code, a name, a family, and a new family's name when asked. */
export function canAddGenre(draft: { code: string; name: string; family: string; newFamily: string }, isOwn: (c: string) => boolean): boolean {
  if (!isOwn(draft.code) || draft.name.trim() === '' || draft.family === '') return false;
  return draft.family !== NEW_FAMILY || draft.newFamily.trim() !== '';
}

/** The family a reply added: the one of `after` whose number `before` lacks. */
export function addedFamily(before: readonly Family[], after: readonly Family[]): Family | null {
  const known = new Set(before.map((f) => f.number));
  return after.find((f) => !known.has(f.number)) ?? null;
}

// Own families

export function familyValues(family: Family): Draft {
  return { number: String(family.number), name: family.name };
}

export function familyBody(draft: Draft): { number: number; name: string } {
  return { number: Number(draft.number), name: draft.name!.trim() };
}

export function familyHeading(family: Family | null): string {
  return family ? `${twoDigits(family.number)} ${family.name}` : 'No family';
}

// Labels

export function labelValues(label: Label): Draft {
  return { tag: label.tag, name: label.name, group: label.group ?? '', description: label.description ?? '', key: label.key ?? '' };
}

/** A standard label changes only its key; a blank key removes the shortcut. */
export function standardLabelBody(draft: Draft) {
  return { tag: null, name: null, group: null, key: draft.key!.trim().toLowerCase() };
}

/** An own label's change: a blank group or key removes it. */
export function ownLabelBody(draft: Draft) {
  return { tag: draft.tag!.trim(), name: draft.name!.trim(), group: draft.group!.trim(), key: draft.key!.trim().toLowerCase() };
}

export function newLabelBody(draft: { tag: string; name: string; group: string; key: string }) {
  const group = draft.group.trim();
  return { tag: draft.tag.trim(), name: draft.name.trim(), group: group === '' ? null : group, key: labelKey(draft.key) };
}

export function labelMeta(label: Label): string {
  return [label.group ? `Group: ${label.group}` : '', label.key ? `Key: ${label.key.toUpperCase()}` : ''].filter(Boolean).join(' · ');
}

export function labelDeleteNote(n: number): string {
  return `${n} library ${n === 1 ? 'track has' : 'tracks have'} this label. Deleting it takes it off them and rewrites their comments.`;
}

export const NO_TRACKS_NOTE = 'No tracks use this. Deleting it only changes taxonomy.toml.';

/** "5 tracks use" */
export function usePhrase(n: number): string {
  return `${n} ${n === 1 ? 'track uses' : 'tracks use'}`;
}

// The retag job shown: the running one, else the last one first seen.

export function retagJob(jobs: Record<string, Job>): Job | null {
  const retags = Object.values(jobs).filter((j) => j.kind === 'retag');
  return retags.find((j) => j.status === 'running') ?? retags.at(-1) ?? null;
}
