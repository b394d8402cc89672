import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../src/lib/api';
import { ClientStore, type ClientApi } from '../../src/lib/stores/client.svelte';
import { storage as browserStorage } from '../../src/lib/storage';
import { fakeApi, folder, gateError, memoryStorage } from './fakes';

function store(api = fakeApi(), opts: { visible?: boolean; storage?: Record<string, string> } = {}) {
  const log = vi.fn();
  const s = new ClientStore({
    api,
    storage: memoryStorage(opts.storage),
    visible: () => opts.visible ?? true,
    log
  });
  return { s, api, log };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('start-up', () => {
  it('stores the four documents, runs, and loads batches and destinations', async () => {
    const { s } = store();
    await s.boot();
    await settle();
    expect(s.ready).toBe(true);
    expect(s.config.undo_seconds).toBe(7);
    expect(s.me?.login).toBe('local');
    expect(s.batchesLoaded).toBe(true);
    expect(s.untagged).toBe(3);
    expect(s.destinations.today).toBe('20261019');
    expect(s.hasInbox).toBe(true);
    expect([s.count('inbox'), s.count('library')]).toEqual([3, 6]);
  });

  it('runs only once the event stream is open (or start-up stopped waiting for it)', async () => {
    let open!: () => void;
    const streamOpen = vi.fn(() => new Promise<void>((r) => (open = r)));
    const s = new ClientStore({ api: fakeApi(), storage: memoryStorage(), visible: () => true, streamOpen });
    const booting = s.boot();
    await settle();
    expect(streamOpen).toHaveBeenCalledTimes(1);
    expect(s.ready).toBe(false);
    open();
    await booting;
    expect(s.ready).toBe(true);
  });

  it.each([
    ['unreachable', 'unreachable'],
    ['not_signed_in', 'not_signed_in'],
    ['login_not_allowed', 'login_not_allowed'],
    // Any other failure shows "Something went wrong" with "Try again" instead of "Loading…" for ever.
    ['internal', 'internal']
  ])('a %s failure of one request shows the gate with that error', async (code, fatal) => {
    const { s } = store(fakeApi({ taxonomy: vi.fn(async () => Promise.reject(gateError(code))) }));
    await s.boot();
    expect(s.ready).toBe(false);
    expect(s.fatal?.code).toBe(fatal);
  });

  it('a second start-up clears the gate, and an older answer never overrides a newer one', async () => {
    let rejectFirst: (e: unknown) => void = () => {};
    const me = vi
      .fn<ClientApi['me']>()
      .mockImplementationOnce(() => new Promise((_, reject) => (rejectFirst = reject)))
      .mockResolvedValue({ login: 'local', name: 'x', profile_pic: null, auth_mode: 'local' });
    const { s } = store(fakeApi({ me }));
    s.fatal = gateError('unreachable');
    const first = s.boot();
    expect(s.fatal).toBeNull();
    await s.boot();
    rejectFirst(gateError('unreachable'));
    await first;
    expect(s.fatal).toBeNull();
    expect(s.ready).toBe(true);
  });
});

describe('refresh', () => {
  it.each([
    ['before start-up', { ready: false }, false, 0],
    ['behind the gate', { fatal: true }, true, 0],
    ['while hidden', { hidden: true }, false, 0],
    ['while hidden, forced', { hidden: true }, true, 1],
    ['while visible', {}, false, 1]
  ])('%s', async (_name, state: { ready?: boolean; fatal?: boolean; hidden?: boolean }, force, calls) => {
    const { s, api } = store(fakeApi(), { visible: !state.hidden });
    if (state.ready !== false) await s.boot();
    if (state.fatal) s.fatal = gateError('unreachable');
    api.folders.mockClear();
    await s.refresh(force);
    expect(api.folders).toHaveBeenCalledTimes(calls);
  });

  it.each([
    ['the computer answers: nothing changes', null, null],
    ['it is gone: the gate says so', gateError('unreachable'), 'unreachable']
  ])('a lost event stream asks whether the computer still answers; %s', async (_name, failure, gate) => {
    const { s, api } = store();
    await s.boot();
    api.me.mockClear();
    if (failure) api.me.mockRejectedValueOnce(failure);
    await s.probe();
    expect(api.me).toHaveBeenCalledTimes(1);
    expect(s.fatal?.code ?? null).toBe(gate);
  });

  it('keeps only the latest folder list when answers arrive out of order', async () => {
    const { s, api } = store();
    await s.boot();
    const answers: ((v: unknown) => void)[] = [];
    api.folders.mockImplementation(() => new Promise((resolve) => answers.push(resolve as (v: unknown) => void)));
    const older = s.refresh();
    const newer = s.refresh();
    answers[1]!([folder('New', 'library')]);
    await newer;
    answers[0]!([folder('Old', 'library')]);
    await older;
    expect(s.folders.map((f) => f.name)).toEqual(['New']);
  });

  it('a gate code from any load shows the gate; other failures are only logged', async () => {
    const { s, api, log } = store();
    await s.boot();
    api.batches.mockRejectedValueOnce(new ApiError(500, 'internal', 'database is locked'));
    await s.loadBatches();
    expect(s.fatal).toBeNull();
    expect(log).toHaveBeenCalledWith('internal: database is locked', expect.any(ApiError));
    api.folders.mockRejectedValueOnce(gateError('login_not_allowed'));
    await s.refresh();
    expect(s.fatal?.code).toBe('login_not_allowed');
  });
});

describe('settings kept in the browser', () => {
  it('reads the flags and writes "1" or "0"', () => {
    const storage = memoryStorage({ 'morvel.skipIntro': '1', 'morvel.genreDetails': '0' });
    const s = new ClientStore({ api: fakeApi(), storage });
    expect([s.skipIntro, s.genreDetails]).toEqual([true, false]);
    s.setSkipIntro(false);
    s.setGenreDetails(true);
    expect(storage.data).toEqual({ 'morvel.skipIntro': '0', 'morvel.genreDetails': '1' });
  });

  it('a storage that throws reads as absent and ignores writes', () => {
    const throwing = {
      getItem: () => {
        throw new DOMException('denied', 'SecurityError');
      },
      setItem: () => {
        throw new DOMException('denied', 'SecurityError');
      }
    };
    vi.stubGlobal('localStorage', throwing);
    try {
      const s = new ClientStore({ api: fakeApi(), storage: browserStorage });
      expect([s.skipIntro, s.genreDetails]).toEqual([false, false]);
      expect(() => s.setSkipIntro(true)).not.toThrow();
      expect(s.skipIntro).toBe(true);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
