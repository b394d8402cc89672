import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, GET_TIMEOUT_MS, api, isGate, request } from '../../src/lib/api';
import { endEarlyAnswers, takeEarlyStream } from '../../src/lib/early-page';
import { installFetch, json, type Answer } from './fake-fetch';
import { FakeSource } from './fakes';

afterEach(() => vi.useRealTimers());

async function failureOf(answer: Answer): Promise<ApiError> {
  installFetch(() => answer);
  try {
    await request('GET', '/x');
  } catch (e) {
    return e as ApiError;
  }
  throw new Error('the request succeeded');
}

describe('error model', () => {
  it.each([
    ['500 with an error body', () => json({ error: { code: 'internal', message: 'x' } }, 500), 500, 'internal', 'x', false],
    ['502 with an HTML body', () => new Response('<html>Bad gateway</html>', { status: 502, statusText: 'Bad Gateway' }), 502, 'unreachable', 'Bad Gateway', true],
    ['404 without a body', () => new Response(null, { status: 404, statusText: 'Not Found' }), 404, 'http_error', 'Not Found', false],
    ['403 login refused', () => json({ error: { code: 'login_not_allowed', message: 'a@b isn\u2019t allowed yet.' } }, 403), 403, 'login_not_allowed', 'a@b isn\u2019t allowed yet.', true],
    ['400 plain-text refusal', () => new Response('Failed to deserialize query string: limit: invalid digit', { status: 400, statusText: 'Bad Request' }), 400, 'http_error', 'Bad Request', false],
    ['503 with an error member that is not an object', () => json({ error: 'down' }, 503, 'Service Unavailable'), 503, 'unreachable', 'Service Unavailable', true],
    ['no network', () => new TypeError('Failed to fetch'), 0, 'unreachable', 'Tavernel is unreachable.', true]
  ] as const)('%s', async (_name, make, status, code, message, gate) => {
    const answer = make();
    const error = await failureOf(answer);
    expect(error).toBeInstanceOf(ApiError);
    expect({ status: error.status, code: error.code, message: error.message }).toEqual({ status, code, message });
    expect(isGate(error)).toBe(gate);
  });

  it.each([
    ['204', () => new Response(null, { status: 204 }), false],
    ['200 with an empty body', () => new Response('', { status: 200 }), false],
    ['an answer not wanted, which is never parsed', () => new Response('[{"id":', { status: 200 }), true]
  ])('%s resolves with no value', async (_name, make, minimal) => {
    installFetch(make);
    await expect(request('POST', '/x', { body: {}, minimal })).resolves.toBeUndefined();
  });

  it('asks for a minimal answer and reads the one granted (the connection is then kept), or leaves a full one unread', async () => {
    let pulled = 0;
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      pull: (c) => {
        pulled += 1;
        if (pulled < 100) c.enqueue(new TextEncoder().encode('{"id":"a"},'));
        else c.close();
      },
      cancel: () => void (cancelled = true)
    });
    const calls = installFetch(() => new Response(body, { status: 200 }));
    await expect(request('POST', '/tracks/bulk', { body: {}, minimal: true })).resolves.toBeUndefined();
    expect((calls[0]!.init.headers as Record<string, string>).prefer).toBe('return=minimal');
    expect(cancelled).toBe(true);
    // A stream pulls ahead of its reader once (to fill its queue), never on.
    expect(pulled).toBeLessThanOrEqual(1);

    const granted = new Response('{"count":2}', { status: 200, headers: { 'preference-applied': 'return=minimal' } });
    const read = vi.spyOn(granted, 'text');
    installFetch(() => granted);
    await expect(request('POST', '/tracks/bulk', { body: {}, minimal: true })).resolves.toBeUndefined();
    expect(read).toHaveBeenCalled();
  });

  it('a request its caller cancels fails as cancelled, never as unreachable (which would show the gate)', async () => {
    installFetch(() => 'hang');
    const abort = new AbortController();
    const get = request('GET', '/tracks', { signal: abort.signal });
    abort.abort();
    const error = await get.catch((e: unknown) => e);
    expect(error).not.toBeInstanceOf(ApiError);
    expect((error as DOMException).name).toBe('AbortError');
    await expect(request('GET', '/tracks', { signal: abort.signal })).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('a caller\u2019s signal that outlives its requests holds none of them once each has ended', async () => {
    installFetch(() => json([]));
    const abort = new AbortController();
    const added = vi.spyOn(abort.signal, 'addEventListener');
    const removed = vi.spyOn(abort.signal, 'removeEventListener');
    for (let i = 0; i < 3; i++) await request('GET', '/tracks', { signal: abort.signal });
    expect(added).toHaveBeenCalledTimes(3);
    expect(removed.mock.calls.map((c) => c[1])).toEqual(added.mock.calls.map((c) => c[1]));
  });

  it('a GET unanswered for 30 s counts as unreachable; other methods wait', async () => {
    vi.useFakeTimers();
    installFetch(() => 'hang');
    const get = request('GET', '/slow');
    const post = request('POST', '/slow', { body: {} });
    const settled = vi.fn();
    post.then(settled, settled);
    const expectation = expect(get).rejects.toMatchObject({ status: 0, code: 'unreachable' });
    await vi.advanceTimersByTimeAsync(29_999);
    await vi.advanceTimersByTimeAsync(1);
    await expectation;
    expect(settled).not.toHaveBeenCalled();
  });
});

describe('requests', () => {
  it('sends JSON with accept and content-type, and only a body when there is one', async () => {
    const calls = installFetch(() => json({ id: 'a' }));
    await api.patchTrack('a', { rating: 3 });
    await api.me();
    const [patch, me] = calls;
    expect(patch!.url).toBe('/api/tracks/a');
    expect(patch!.init.method).toBe('PATCH');
    expect(patch!.init.headers).toEqual({ accept: 'application/json', 'content-type': 'application/json' });
    expect(JSON.parse(String(patch!.init.body))).toEqual({ rating: 3 });
    expect(me!.init.headers).toEqual({ accept: 'application/json' });
    expect(me!.init.body).toBeUndefined();
  });

  it.each([
    ['a track id with & # % + / and spaces', () => api.trackDetail('a&b#c%d+e/f g'), '/api/tracks/a%26b%23c%25d%2Be%2Ff%20g/detail'],
    ['a genre code', () => api.references('DNB.LIQ/x'), '/api/taxonomy/genres/DNB.LIQ%2Fx/references'],
    ['a track query, nulls and absent left out', () => api.tracks({ q: 'a&b #1 50% c+d/e', liked: true, genre: undefined, limit: 50 }), '/api/tracks?q=a%26b+%231+50%25+c%2Bd%2Fe&liked=true&limit=50'],
    ['an empty query adds nothing', () => api.tracks({}), '/api/tracks'],
    ['a release reference', () => api.release({ folder: 'In box', key: 'A & B / C' }), '/api/inbox/release?folder=In+box&key=A+%26+B+%2F+C'],
    ['the tag queue', () => api.batchTracks(''), '/api/tag-queue?batch=&all=true'],
    ['a family number as it is', () => api.editTaxonomy('families', 12, {}, true), '/api/taxonomy/families/12?dry_run=true'],
    ['a label tag, no preview', () => api.deleteTaxonomy('labels', 'a#b'), '/api/taxonomy/labels/a%23b'],
    ['a genre delete with its replacement', () => api.deleteTaxonomy('genres', 'X', { replaceWith: '' }), '/api/taxonomy/genres/X?replace_with=']
  ])('encodes %s', async (_name, call, url) => {
    const calls = installFetch(() => new Response(null, { status: 204 }));
    await call();
    expect(calls[0]!.url).toBe(url);
  });
});

describe('answers the page asked before the client loaded', () => {
  const early = (documents: Record<string, Promise<unknown>>) => {
    (globalThis as { tavernelEarly?: unknown }).tavernelEarly = {
      source: Object.assign(new FakeSource(), { readyState: 1 }),
      heard: [],
      failed: false,
      documents,
      answers: {},
      done: false
    };
    takeEarlyStream('/api/events');
  };
  afterEach(() => endEarlyAnswers());

  it.each([
    ['a document', { ok: true, status: 200, statusText: 'OK', body: '{"name":"Ann"}' }, { name: 'Ann' }],
    ['an error the server gave', { ok: false, status: 403, statusText: 'Forbidden', body: '{"error":{"code":"login_not_allowed","message":"no"}}' }, 'login_not_allowed'],
    ['a body that isn\u2019t JSON', { ok: true, status: 200, statusText: 'OK', body: '<html>' }, 'http_error'],
    ['no network', new TypeError('Failed to fetch'), 'unreachable']
  ] as const)('are taken once for their GET: %s', async (_name, answer, expected) => {
    const calls = installFetch(() => json({ name: 'asked again' }));
    early({ '/api/me': answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer) });
    const first = request('GET', '/me').catch((e: ApiError) => e.code);
    expect(await first).toEqual(expected);
    expect(calls).toHaveLength(0);
    // Only once: the next ask goes to the server.
    expect(await request('GET', '/me')).toEqual({ name: 'asked again' });
  });

  it('still give up when the GET\u2019s time is up', async () => {
    vi.useFakeTimers();
    installFetch(() => json({}));
    early({ '/api/me': new Promise(() => {}) });
    const expectation = expect(request('GET', '/me')).rejects.toMatchObject({ code: 'unreachable' });
    await vi.advanceTimersByTimeAsync(GET_TIMEOUT_MS);
    await expectation;
  });
});
