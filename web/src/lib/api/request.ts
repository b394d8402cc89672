// The one way the client talks to the server: JSON in and out under "/api", every failure an ApiError.
import { ApiError, unreachable } from './error';
import { takeEarlyAnswer, type EarlyAnswer } from '../early-page';
import { queryString, type QueryRecord } from './query';

export type Method = 'GET' | 'POST' | 'PATCH' | 'DELETE';
/**
 * What a request reads of an answer (`body`, where there is one, only to leave it unread; `headers`
 * to see whether a minimal answer was granted).
 */
export type Answer = Pick<Response, 'ok' | 'status' | 'statusText' | 'text'> & Partial<Pick<Response, 'body' | 'headers'>>;
export type Fetch = (input: string, init: RequestInit) => Promise<Answer>;

/** A GET that has no answer after this long counts as unreachable. */
export const GET_TIMEOUT_MS = 30_000;

export interface RequestOptions {
  query?: QueryRecord;
  body?: unknown;
  /**
   * The answer's body isn't wanted: its status is the outcome. The request asks for a minimal
   * answer (`Prefer: return=minimal`: a bulk edit then answers its count); a server that doesn't
   * grant it (every track the edit changed: megabytes the page would take in at once, in one long
   * task) has its body left unread.
   */
  minimal?: boolean;
  /**
   * Cancels the request (a newer load made it useless): it then fails with the signal's reason,
   * never as "unreachable".
   */
  signal?: AbortSignal;
}

let fetcher: Fetch = (input, init) => globalThis.fetch(input, init);

/** An answer the page's first script read already; it still gives up when the GET's time is up. */
function fromEarly(early: Promise<EarlyAnswer>, signal: AbortSignal | undefined): Promise<Answer> {
  return new Promise((resolve, reject) => {
    signal?.addEventListener('abort', () => reject(signal.reason), { once: true });
    early.then(
      ({ ok, status, statusText, body }) => resolve({ ok, status, statusText, text: () => Promise.resolve(body) }),
      reject
    );
  });
}

/** Replaces the network call (tests). */
export function setFetch(f: Fetch): void {
  fetcher = f;
}

function errorMember(body: unknown): { code?: unknown; message?: unknown } | undefined {
  if (typeof body !== 'object' || body === null) return undefined;
  const error = (body as { error?: unknown }).error;
  return typeof error === 'object' && error !== null ? error : undefined;
}

async function readJson(response: Answer): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return undefined;
  }
}

async function failure(response: Answer): Promise<ApiError> {
  const error = errorMember(await readJson(response));
  const code =
    typeof error?.code === 'string' && error.code !== ''
      ? error.code
      : response.status >= 500
        ? 'unreachable'
        : 'http_error';
  const message =
    typeof error?.message === 'string' && error.message !== '' ? error.message : response.statusText || String(response.status);
  return new ApiError(response.status, code, message);
}

export async function request<T>(method: Method, path: string, options: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { accept: 'application/json' };
  if (options.minimal) headers.prefer = 'return=minimal';
  const init: RequestInit = { method, headers };
  if (options.body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  let unlink: (() => void) | undefined;
  const cancel = options.signal;
  cancel?.throwIfAborted();
  if (method === 'GET') {
    // One signal for both ends of a GET: its time, and the caller's cancel.
    const abort = new AbortController();
    init.signal = abort.signal;
    timer = setTimeout(() => abort.abort(), GET_TIMEOUT_MS);
    if (cancel) {
      // Taken off again at the end: the caller's signal may outlive many requests.
      const onCancel = () => abort.abort(cancel.reason);
      cancel.addEventListener('abort', onCancel, { once: true });
      unlink = () => cancel.removeEventListener('abort', onCancel);
    }
  } else if (cancel) init.signal = cancel;
  try {
    const url = `/api${path}${queryString(options.query)}`;
    // A GET the page's first script asked already is answered by that request.
    const early = method === 'GET' ? takeEarlyAnswer(url) : null;
    let response: Answer;
    try {
      response = await (early ? fromEarly(early, init.signal ?? undefined) : fetcher(url, init));
    } catch {
      cancel?.throwIfAborted();
      throw unreachable();
    }
    if (!response.ok) throw await failure(response);
    if (options.minimal && response.body && !/\breturn=minimal\b/i.test(response.headers?.get('preference-applied') ?? '')) {
      await response.body.cancel().catch(() => {});
      return undefined as T;
    }
    let text: string;
    try {
      text = await response.text();
    } catch {
      cancel?.throwIfAborted();
      throw unreachable();
    }
    if (text === '' || options.minimal) return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(response.status, 'http_error', 'The server sent something that isn\u2019t JSON.');
    }
  } finally {
    if (timer !== undefined) clearTimeout(timer);
    unlink?.();
  }
}
