import { describe, expect, it, vi } from 'vitest';
import type { Release, ReleaseDetail } from '../../src/lib/api/types';
import { inboxHref, rememberInboxFilter, releaseContinuation } from '../../src/lib/player/inbox-memory';
import { track } from './player-fakes';

describe('inboxHref', () => {
  it.each([
    [{ q: null, sort: 'newest', folder: null, skipped: false }, null, '/inbox'],
    [{ q: 'a&b', sort: 'year', folder: 'In #2', skipped: true }, null, '/inbox?q=a%26b&sort=year&in=In+%232&skipped=1'],
    [{ q: null, sort: 'newest', folder: null, skipped: false }, { folder: 'Inbox', key: ' 50% + More/?' }, '/inbox?f=Inbox&r=+50%25+%2B+More%2F%3F'],
    [{ q: null, sort: 'name', folder: null, skipped: false }, { folder: 'Inbox', key: '' }, '/inbox?sort=name&f=Inbox&r=']
  ] as const)('%j with %j gives %s', (filter, release, href) => {
    rememberInboxFilter({ ...filter });
    expect(inboxHref(release)).toBe(href);
    // And the address reads back to the same names.
    if (release) expect(new URL(href, 'http://x').searchParams.get('r')).toBe(release.key);
  });
});

const rel = (key: string): Release => ({
  folder: 'Inbox', key, artist: null, title: `T ${key}`, year: null, tags: [], formats: ['mp3'],
  track_count: 1, unreadable: 0, duration_ms: 1, added_at: 0, matches: 0, skipped: false
});

describe('releaseContinuation', () => {
  it('asks with the remembered filter, passes releases without playable tracks and looks at no more than 5', async () => {
    rememberInboxFilter({ q: 'x', sort: 'name', folder: null, skipped: false });
    const keys = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'];
    const releases = vi.fn(async () => ({ releases: keys.map(rel), settling: 0, skipped_count: 0 }));
    const playableIn = new Set(['e', 'h']);
    const release = vi.fn(async ({ key }: { key: string }): Promise<ReleaseDetail> => {
      if (key === 'c') throw new Error('gone');
      return { release: rel(key), groups: [{ name: null, tracks: [track({ release_dir: key, state: playableIn.has(key) ? 'ok' : 'unreadable' })] }] };
    });
    const deps = { releases, release, playable: (t: { state: string }) => t.state === 'ok' };
    const next = await releaseContinuation(deps, 'Inbox', 'b')();
    expect(releases).toHaveBeenCalledWith({ q: 'x', sort: 'name' });
    expect(next?.context).toBe('T e');
    expect(release.mock.calls.map(([r]) => r.key)).toEqual(['c', 'd', 'e']);
    release.mockClear();
    // From e on: f and g have nothing, h is the 3rd: found. From a: b..f, five without h: none.
    expect((await next!.after!())?.context).toBe('T h');
    expect(await releaseContinuation(deps, 'Inbox', 'nowhere-but-starts-at-a')().then((r) => r?.context)).toBe('T e');
    playableIn.clear();
    expect(await releaseContinuation(deps, 'Inbox', 'a')()).toBeNull();
    expect(release.mock.calls.slice(-5).map(([r]) => r.key)).toEqual(['b', 'c', 'd', 'e', 'f']);
  });
});
