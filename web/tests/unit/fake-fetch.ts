// A fetch that answers from a script of responses and records every call.
import { setFetch } from '../../src/lib/api';

export interface Call {
  url: string;
  init: RequestInit;
}

export type Answer = Response | Error | (() => Response | Promise<Response>) | 'hang';

export function json(body: unknown, status = 200, statusText = 'OK'): Response {
  return new Response(JSON.stringify(body), { status, statusText, headers: { 'content-type': 'application/json' } });
}

/** Installs a fetch whose answer is chosen by `route(url, init)`; returns the recorded calls. */
export function installFetch(route: (url: string, init: RequestInit) => Answer): Call[] {
  const calls: Call[] = [];
  setFetch((url, init) => {
    calls.push({ url, init });
    const answer = route(url, init);
    if (answer === 'hang') {
      return new Promise((_, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }
    if (answer instanceof Error) return Promise.reject(answer);
    return Promise.resolve(typeof answer === 'function' ? answer() : answer);
  });
  return calls;
}
