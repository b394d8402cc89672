// What the page's own first script (app.html) began before this code was loaded: the event stream,
// and on the Inbox the first answers, asked once that stream was open.
import type { EventSourceLike } from './stores/events.svelte';

interface EarlyPage {
  source: EventSourceLike;
  /** Messages the stream brought before the client took it over. */
  heard: unknown[];
  /** Whether the stream failed before that. */
  failed: boolean;
  /** Responses by address ("/api/inbox/releases?sort=newest"). */
  answers: Record<string, Promise<Response>>;
  /** Set once the client asks no more first answers: the page's script then asks nothing. */
  done: boolean;
}

const scope = globalThis as { tavernelEarly?: EarlyPage };
let answers: Record<string, Promise<Response>> = {};
let taken: EarlyPage | null = null;

/**
 * The stream the page opened already, with what it heard, for the client to continue with; null
 * when there is none or the browser closed it. Its answers stay usable only if it heard nothing
 * and never failed: else they may predate a change the client didn't see.
 */
export function takeEarlyStream(url: string): (EventSourceLike & { heard: readonly unknown[] }) | null {
  const early = scope.tavernelEarly;
  delete scope.tavernelEarly;
  if (!early || url !== '/api/events') return null;
  taken = early;
  const { source, heard, failed } = early;
  if (heard.length === 0 && !failed) answers = early.answers;
  source.onmessage = null;
  source.onerror = null;
  if (source.readyState === 2) return null;
  return Object.assign(source, { heard: [...heard] });
}

/** The early response for this address, once; null when none was asked. */
export function takeEarlyAnswer(url: string): Promise<Response> | null {
  const answer = answers[url] ?? null;
  delete answers[url];
  return answer;
}

/**
 * Ends the early answers: the first lists have been asked (they record the events' epoch), so an
 * answer not taken by then may be out of date.
 */
export function endEarlyAnswers(): void {
  answers = {};
  if (taken) taken.done = true;
}
