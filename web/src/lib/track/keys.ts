// The tag panel's keys: energy digits, "g" for the genre list, Enter to save and label shortcuts.
import type { Label } from '../api/types';

export type TagKeyAction =
  | { kind: 'energy'; level: number }
  | { kind: 'genres' }
  | { kind: 'save' }
  | { kind: 'label'; tag: string };

export interface TagKeyEvent {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  target: unknown;
}

export interface TagKeyState {
  dialogOpen: boolean;
  mode: 'queue' | 'inbox' | 'library';
  editing: boolean;
  levels: readonly number[];
  labels: readonly Pick<Label, 'tag' | 'key'>[];
}

interface Closest {
  closest(selector: string): unknown;
}

function within(target: unknown, selector: string): boolean {
  const t = target as Partial<Closest> | null;
  return typeof t?.closest === 'function' && t.closest(selector) !== null;
}

/** What a keydown does in the tag panel, or null when it isn't one of its keys. */
export function tagPanelKey(e: TagKeyEvent, s: TagKeyState): TagKeyAction | null {
  if (s.dialogOpen || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey) return null;
  if (within(e.target, 'input, textarea, select, [contenteditable="true"]')) return null;
  if (/^[1-5]$/.test(e.key) && s.levels.includes(Number(e.key))) return { kind: 'energy', level: Number(e.key) };
  if (e.key === 'g') return { kind: 'genres' };
  if (e.key === 'Enter') {
    if (!s.editing || s.mode === 'inbox' || within(e.target, 'button, a[href], summary, [role="button"], [role="link"]')) return null;
    return { kind: 'save' };
  }
  const key = e.key.toLowerCase();
  if (key.length === 1) {
    const label = s.labels.find((l) => l.key !== null && l.key.toLowerCase() === key);
    if (label) return { kind: 'label', tag: label.tag };
  }
  return null;
}
