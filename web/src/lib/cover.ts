// What a missing cover shows: initials on a colour worked out from a name.

/**
 * The first letters of the first two words of the artist and title taken together: "Ann Arbor" and
 * "Night Bus" give "AA", no artist and "Night Bus" give "NB". The artist is left out when it is
 * "Various Artists"; every character that is not a letter, digit or space counts as a space.
 */
export function initials(artist: string | null | undefined, title: string): string {
  const who = artist && artist.trim().toLowerCase() !== 'various artists' ? artist : '';
  const words = `${who} ${title}`
    .replace(/[^\p{L}\p{N}\s]/gu, ' ')
    .split(/\s+/)
    .filter((w) => w !== '');
  return words
    .slice(0, 2)
    .map((w) => [...w][0]!.toUpperCase())
    .join('');
}

/** A hue from 0 to 359: h = (h × 31 + character code) mod 360 over the text, from 0. */
export function hueOf(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) % 360;
  return h;
}
