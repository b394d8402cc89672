// See the SvelteKit docs on app.d.ts for what these interfaces declare.
import type { SortDir, SortKey } from '$lib/library/sort';

declare global {
  namespace App {
    interface PageState {
      /** The Library's sort chosen by a header press since the last navigation (the address has it too). */
      librarySort?: { sort: SortKey; dir: SortDir };
    }
  }
}

export {};
