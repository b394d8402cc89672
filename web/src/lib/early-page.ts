// What the page's own first script (app.html) began before this code was loaded: the event stream,
// and on the Inbox the first answers, asked once that stream was open.
// It stands below the API's requests (which take its answers) and the event store (which takes its
// stream), and imports neither.

/** The part of EventSource the client uses. */
export interface EventSourceLike {
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onerror: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  close(): void;
  /** For a stream opened before the store took it: the messages it brought meanwhile. */
  readonly heard?: readonly unknown[];
}

/** An answer the page's script read whole. */
export interface EarlyAnswer {
  ok: boolean;
  status: number;
  statusText: string;
  body: string;
}

interface EarlyPage {
  source: EventSourceLike & Pick<EventSource, 'addEventListener'>;
  /** Messages the stream brought before the client took it over. */
  heard: unknown[];
  /** Whether the stream failed before that. */
  failed: boolean;
  /** Start-up's documents by address ("/api/me"), asked beside the stream's opening. */
  documents: Record<string, Promise<EarlyAnswer>>;
  /** The first lists by address ("/api/inbox/releases?sort=newest"), asked once the stream was open. */
  answers: Record<string, Promise<EarlyAnswer>>;
  /** Whether the page's script asks this page's first lists once the stream is open (the Inbox). */
  lists: boolean;
  /** Set once the client asks no more first answers: the page's script then asks nothing. */
  done: boolean;
}

const scope = globalThis as { tavernelEarly?: EarlyPage };
let answers: Record<string, Promise<EarlyAnswer>> = {};
let taken: EarlyPage | null = null;

/**
 * The stream the page opened already, with what it heard, for the client to continue with; null
 * when there is none or the browser closed it. Its answers stay usable only if it heard nothing:
 * else they may predate a change the client didn't see. Start-up's documents were asked beside the
 * stream's opening, as the client would ask them itself, so a failed stream leaves them as good;
 * the lists were asked because the stream was open, so they are dropped if it failed since.
 */
export function takeEarlyStream(url: string): (EventSourceLike & { heard: readonly unknown[] }) | null {
  const early = scope.tavernelEarly;
  delete scope.tavernelEarly;
  if (!early || url !== '/api/events') return null;
  taken = early;
  const { source, heard, failed } = early;
  if (heard.length === 0) answers = failed ? { ...early.documents } : { ...early.documents, ...early.answers };
  source.onmessage = null;
  source.onerror = null;
  if (source.readyState === 2) return null;
  return Object.assign(source, { heard: [...heard] });
}

/**
 * On a page whose first lists the page's script asks (the Inbox), settles once its answers are in
 * (the list is asked when the stream opens), or after `ms`. The client then draws its first screen
 * once, with them, instead of the shell first and the page and its rows after, each answer's
 * arrival waiting for the main thread that draws. Elsewhere it settles at once: the page's own
 * first lists are asked by the client, and waiting would only put them later.
 */
export function earlyAnswersIn(ms: number): Promise<void> {
  const early = scope.tavernelEarly;
  if (!early?.lists) return Promise.resolve();
  const { source } = early;
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, ms);
    const settled = () =>
      void Promise.allSettled([...Object.values(early.documents), ...Object.values(early.answers)]).then(() => {
        clearTimeout(timer);
        resolve();
      });
    // The page's script asks the list in its own open listener, added before this one.
    if (source.readyState !== 0) settled();
    else {
      source.addEventListener('open', settled, { once: true });
      source.addEventListener('error', settled, { once: true });
    }
  });
}

/** The early answer for this address, once; null when none was asked. */
export function takeEarlyAnswer(url: string): Promise<EarlyAnswer> | null {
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
