import { describe, expect, it } from 'vitest';
import { api, freshTracks } from '../../src/lib/api';
import { FreshTracks } from '../../src/lib/api/fresh';
import { withTrack } from '../../src/lib/data/news.svelte';
import { EventStore } from '../../src/lib/stores/events.svelte';
import { installFetch, json } from './fake-fetch';
import { FakeSource } from './fakes';
import { track as trackFixture } from './player-fakes';

const doc = (labels: string[]) => trackFixture({ id: 'fresh-1', labels });

/** A fetch whose answers the test releases by hand, in any order. */
function heldFetch() {
  const held: { url: string; release: (body: unknown) => void }[] = [];
  installFetch((url) => () => new Promise<Response>((resolve) => held.push({ url, release: (body) => resolve(json(body)) })));
  return held;
}

describe('track documents: the newest one stands', () => {
  it.each([
    ['news', (t: ReturnType<typeof doc>) => newsOf(t)],
    ['an edit\u2019s answer', (t: ReturnType<typeof doc>) => freshTracks.heard(t)]
  ])('a detail, list, batch and release asked before %s arrived show the newer document; asked after, their own', async (_name, hear) => {
    const held = heldFetch();
    const old = doc(['a']);
    const asked = [
      api.trackDetail(old.id).then((d) => d.track),
      api.tracks({ role: 'library' }).then((p) => p.tracks[1]),
      api.batchTracks('b').then((l) => l[0]),
      api.release({ folder: 'Inbox', key: 'r' }).then((r) => r.groups[0]!.tracks[0])
    ];
    const newer = doc(['a', 'b']);
    hear(newer);
    const answers = [
      { track: old, path: 'p', source_path: null, tags_written_at: null, play_count: 0, last_played_at: null },
      { tracks: [trackFixture({ id: 'other' }), old], total: 2 },
      [old],
      { release: {}, groups: [{ tracks: [old] }] }
    ];
    // Answered after the news, in reverse order.
    for (let i = held.length - 1; i >= 0; i--) held[i]!.release(answers[i]);
    expect(await Promise.all(asked)).toEqual([newer, newer, newer, newer]);

    // Asked after the news: the server's word then is at least as new; another change shows.
    const later = api.trackDetail(old.id).then((d) => d.track);
    const latest = doc(['c']);
    held.at(-1)!.release({ ...answers[0], track: latest });
    expect(await later).toEqual(latest);
  });

  it('keeps a list as it was when none of its tracks has newer news, and forgets news once no older answer can come', async () => {
    let now = 0;
    const fresh = new FreshTracks(() => now);
    const list = [doc(['a']), trackFixture({ id: 'other' })];
    const asked = fresh.asked();
    fresh.heard(trackFixture({ id: 'elsewhere' }));
    expect(fresh.pickAll(list, asked)).toBe(list);
    fresh.heard(doc(['b']));
    expect(fresh.pickAll(list, asked)[0]!.labels).toEqual(['b']);
    // A minute and more later every older request has given up: the news is dropped at the next one.
    now = 10 * 60_000;
    fresh.heard(trackFixture({ id: 'elsewhere' }));
    expect(fresh.pickAll(list, asked)).toBe(list);
  });
});

function newsOf(track: ReturnType<typeof doc>) {
  const store = new EventStore({ invalidate: () => {}, loadTaxonomy: () => {}, open: () => new FakeSource() });
  store.handle(JSON.stringify({ type: 'track.updated', data: track }));
}

describe('track documents with revisions: the higher one stands, whatever came first', () => {
  const rev = (labels: string[], revision?: number) => ({ ...doc(labels), ...(revision === undefined ? {} : { revision }) });
  it.each([
    ['news of an older revision, heard after the answer was asked', 5, 4, true, 5],
    ['news of a newer revision', 4, 5, true, 5],
    ['an answer asked after older news', 5, 4, false, 5],
    ['an answer asked after newer news', 4, 5, false, 5],
    ['no revisions: the order of asking decides', undefined, undefined, true, 'news']
  ])('%s', (_name, answerRev, newsRev, newsAfterAsking, shown) => {
    const fresh = new FreshTracks();
    const answer = rev(['answer'], answerRev);
    const heard = rev(['news'], newsRev);
    let asked: number;
    if (newsAfterAsking) {
      asked = fresh.asked();
      fresh.heard(heard);
    } else {
      fresh.heard(heard);
      asked = fresh.asked();
    }
    const picked = fresh.pick(answer, asked);
    expect(shown === 'news' ? picked.labels : picked.revision).toEqual(shown === 'news' ? ['news'] : shown);
  });

  it('older news never replaces a newer edit held by a view or the news it knows', () => {
    const fresh = new FreshTracks();
    fresh.heard(rev(['picked'], 7));
    fresh.heard(rev(['stale'], 6));
    expect(fresh.pick(rev(['old'], 3), fresh.asked() - 10).labels).toEqual(['picked']);
    const list = [rev(['picked'], 7)];
    expect(withTrack(list, rev(['stale'], 6))).toBe(list);
    expect(withTrack(list, rev(['later'], 8))[0]!.labels).toEqual(['later']);
  });
});
