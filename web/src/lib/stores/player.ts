// What the global keys ask of the player. The player registers itself here when it exists; until
// then the keys that need it do nothing.
import type { Track } from '../api/types';

export interface PlayerKeys {
  readonly track: Track | null;
  togglePlay(): void;
  seekBy(seconds: number): void;
  previous(): void;
  next(): void;
  toggleLike(): void;
  rate(stars: number): void;
}

let current: PlayerKeys | null = null;

export function setPlayer(player: PlayerKeys | null): void {
  current = player;
}

export function player(): PlayerKeys | null {
  return current;
}
