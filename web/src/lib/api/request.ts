// The one way the client talks to the server: JSON in and out under "/api", every failure an ApiError.
import { ApiError, unreachable } from './error';
import { takeEarlyAnswer, type EarlyAnswer } from '../early-page';
import { queryString, type QueryRecord } from './query';

export type Method = 'GET' | 'POST' | 'PATCH' | 'DELETE';
/** What a request reads of an answer (`body`, where there is one, only to leave it unread). */
export type Answer = Pick<Response, 'ok' | 'status' | 'statusText' | 'text'> & Partial<Pick<Response, 'body'>>;
export type Fetch = (input: string, init: RequestInit) => Promise<Answer>;

/** A GET that has no answer after this long counts as unreachable. */
export const GET_TIMEOUT_MS = 30_000;

export interface RequestOptions {
  query?: QueryRecord;
  body?: unknown;
  /**
   * The answer's body isn't wanted: its status is the outcome and the body is left unread (a bulk
   * edit's answer is every track it changed: megabytes the page would take in at once, in one long
   * task).
   */
  ignoreAnswer?: boolean;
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
  const init: RequestInit = { method, headers };
  if (options.body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (method === 'GET') {
    const abort = new AbortController();
    init.signal = abort.signal;
    timer = setTimeout(() => abort.abort(), GET_TIMEOUT_MS);
  }
  try {
    const url = `/api${path}${queryString(options.query)}`;
    // A GET the page's first script asked already is answered by that request.
    const early = method === 'GET' ? takeEarlyAnswer(url) : null;
    let response: Answer;
    try {
      response = await (early ? fromEarly(early, init.signal ?? undefined) : fetcher(url, init));
    } catch {
      throw unreachable();
    }
    if (!response.ok) throw await failure(response);
    if (options.ignoreAnswer && response.body) {
      await response.body.cancel().catch(() => {});
      return undefined as T;
    }
    let text: string;
    try {
      text = await response.text();
    } catch {
      throw unreachable();
    }
    if (text === '' || options.ignoreAnswer) return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(response.status, 'http_error', 'The server sent something that isn\u2019t JSON.');
    }
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}
