// The label picker's edits.
import type { Label, TrackPatch } from '../api/types';

/** The era select: a label adds it (the server takes out the group's other label); the first, empty
 *  option removes the one the track carries; nothing when nothing changes. */
export function eraPatch(groupLabels: readonly Label[], trackLabels: readonly string[], value: string): TrackPatch | null {
  const current = groupLabels.find((l) => trackLabels.includes(l.tag))?.tag ?? null;
  if (value === '') return current === null ? null : { remove_labels: [current] };
  if (value === current || !groupLabels.some((l) => l.tag === value)) return null;
  return { add_labels: [value] };
}

/** A label button's title: its description, where it is written, its group's choices and its key. */
export function labelTitle(label: Label, segmented: readonly Label[] | null, keys: boolean): string {
  let title = `${label.description || label.name}. Written into the Comment as #${label.tag}`;
  if (segmented) title += `; one of ${segmented.map((l) => l.name).join(' or ')}`;
  if (keys && label.key) title += ` (${label.key.toUpperCase()})`;
  return title;
}
