// Which tracks this browser can play: the server converts the formats named in `transcoded`; for the
// others the audio element is asked once per format.
import type { Track } from '../api/types';

const MEDIA_TYPES: Readonly<Record<string, string>> = {
  mp3: 'audio/mpeg',
  flac: 'audio/flac',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
  aif: 'audio/aiff',
  aiff: 'audio/aiff'
};

/** Answers the element's canPlayType for a media type ("", "maybe" or "probably"). */
export type CanPlayType = (mediaType: string) => string;

const answers = new Map<string, boolean>();
let probe: CanPlayType | null = null;

function browserProbe(): CanPlayType {
  if (probe) return probe;
  if (typeof document === 'undefined') return () => '';
  const element = document.createElement('audio');
  probe = (type) => element.canPlayType(type);
  return probe;
}

/** Replaces the browser's answer (tests) and forgets the remembered ones. */
export function setCanPlayType(fn: CanPlayType | null): void {
  probe = fn;
  answers.clear();
}

export function browserPlays(format: string): boolean {
  const key = format.toLowerCase();
  const known = answers.get(key);
  if (known !== undefined) return known;
  const type = MEDIA_TYPES[key];
  const plays = type !== undefined && browserProbe()(type) !== '';
  answers.set(key, plays);
  return plays;
}

export function isPlayable(track: Pick<Track, 'state' | 'format'>, transcoded: readonly string[]): boolean {
  if (track.state !== 'ok') return false;
  const format = track.format.toLowerCase();
  return transcoded.some((f) => f.toLowerCase() === format) || browserPlays(format);
}
