// The one way the client talks to the server: JSON in and out under "/api", every failure an ApiError.
import { ApiError, unreachable } from './error';
import { takeEarlyAnswer } from '../early-page';
import { queryString, type QueryRecord } from './query';

export type Method = 'GET' | 'POST' | 'PATCH' | 'DELETE';
export type Fetch = (input: string, init: RequestInit) => Promise<Response>;

/** A GET that has no answer after this long counts as unreachable. */
export const GET_TIMEOUT_MS = 30_000;

export interface RequestOptions {
  query?: QueryRecord;
  body?: unknown;
}

// A GET the page's first script asked already is answered by that request.
let fetcher: Fetch = (input, init) => (init.method === 'GET' && takeEarlyAnswer(input)) || globalThis.fetch(input, init);

/** Replaces the network call (tests). */
export function setFetch(f: Fetch): void {
  fetcher = f;
}

function errorMember(body: unknown): { code?: unknown; message?: unknown } | undefined {
  if (typeof body !== 'object' || body === null) return undefined;
  const error = (body as { error?: unknown }).error;
  return typeof error === 'object' && error !== null ? error : undefined;
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return undefined;
  }
}

async function failure(response: Response): Promise<ApiError> {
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
    let response: Response;
    try {
      response = await fetcher(`/api${path}${queryString(options.query)}`, init);
    } catch {
      throw unreachable();
    }
    if (!response.ok) throw await failure(response);
    let text: string;
    try {
      text = await response.text();
    } catch {
      throw unreachable();
    }
    if (text === '') return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(response.status, 'http_error', 'The server sent something that isn\u2019t JSON.');
    }
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}
