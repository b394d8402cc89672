// What an editable Settings row is given: its summary, its fields and what its buttons send.
import type { Draft } from './edits';

export interface Option {
  value: string;
  label: string;
}

export interface RowField {
  key: string;
  label: string;
  kind: 'readonly' | 'select' | 'number' | 'text';
  options?: Option[];
  placeholder?: string;
  maxlength?: number;
  /** What the field holds after typing (codes in capitals). */
  input?: (text: string) => string;
}

export interface RowSummary {
  lead: string;
  title: string;
  detail: string;
  meta: string;
}

export interface RowActions {
  /** The number of files a save would rewrite, or null when the preview failed; absent: no preview. */
  preview?: (draft: Draft) => Promise<number | null>;
  save: (draft: Draft) => Promise<boolean>;
  /** The number of tracks that use the entry; absent: never previewed (always the note for none). */
  deletePreview?: () => Promise<number | null>;
  /** Deletes it, moving its tracks to the chosen replacement when there are any. */
  remove?: (replaceWith: string | null) => Promise<boolean>;
  /** The row's own note for a delete that touches tracks; without it, the replacement select. */
  deleteNote?: (tracks: number) => string;
  replacements?: Option[];
}
