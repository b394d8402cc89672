// The page's local storage, read and written so that a browser that refuses access (private
// modes, blocked storage) reads as absent and ignores writes.

export const KEYS = {
  skipIntro: 'morvel.skipIntro',
  genreDetails: 'morvel.genreDetails',
  homeHintDismissed: 'morvel.homeHintDismissed',
  recentGenres: 'morvel.recentGenres'
} as const;

export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

function local(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export const storage: KeyValue = {
  get(key) {
    try {
      return local()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      local()?.setItem(key, value);
    } catch {
      // Storage refused: the setting lasts for this page only.
    }
  }
};
