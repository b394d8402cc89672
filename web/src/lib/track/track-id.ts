// What a track's address can hold: the server's ids are 36 letters, digits and hyphens. Anything
// else (a stray "%", a NUL, thousands of characters that no request line would carry) names no
// track, and is said to at once, without asking the server.

const TRACK_ID = /^[A-Za-z0-9_-]{1,64}$/;

/** Whether `id` has the form of a track id (whether such a track exists only the server knows). */
export function isTrackId(id: string): boolean {
  return TRACK_ID.test(id);
}
