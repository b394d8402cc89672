import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../src/lib/api';
import type { Track } from '../../src/lib/api/types';
import { defaultConfig } from '../../src/lib/stores/defaults';
import { Triage, removalQuestion, type TriageApi, type TriagePlayer } from '../../src/lib/triage';
import { track } from './player-fakes';

describe('removal confirmation', () => {
  const release = { folder: 'Inbox', key: 'Ann - <b>Bus</b> & Co' };
  const cases: [boolean, string, number, boolean, string][] = [
    [true, 'TO_DELETE', 1, false, 'It leaves the Inbox, and the file stays in the torrent folder so you can keep seeding. You can undo for 10 seconds.'],
    [true, 'TO_DELETE', 3, true, 'They leave the Inbox, and unless you tick the box below, the files stay in the torrent folder so you can keep seeding. You can undo for 10 seconds.'],
    [false, 'permanently', 1, true, 'It is deleted for good after 10 seconds, and you can undo until then.'],
    [false, 'permanently', 2, false, 'They are deleted for good after 10 seconds, and you can undo until then.'],
    [false, 'Trash', 1, false, 'It moves to Trash after 10 seconds, and you can undo until then.'],
    [false, 'Trash', 4, true, 'They move to Trash after 10 seconds, and you can undo until then.']
  ];
  it.each(cases)('left alone %s, delete to %s, %i tracks, release %s', (alone, to, count, withRelease, message) => {
    const config = { ...defaultConfig(), inbox_left_alone: alone, delete_to: to };
    const q = removalQuestion(config, count, 'Discard', count === 1 ? '<i>Night</i>' : null, withRelease ? release : null);
    expect(q.message).toBe(message);
    expect(q.title).toBe(count === 1 ? 'Discard \u201c<i>Night</i>\u201d?' : `Discard ${count} tracks?`);
    const deleted = to === 'permanently';
    expect(q.option?.confirmLabel).toBe(withRelease ? (deleted ? 'Discard and delete folder' : 'Discard and move folder') : undefined);
    // The folder goes where the delete mode sends the files.
    const gone = deleted ? 'is deleted for good' : `moves to ${to}`;
    if (withRelease) expect(q.option?.note).toMatch(new RegExp(`^\u201cAnn - <b>Bus</b> & Co\u201d and everything in it .* ${gone} when`));
    if (withRelease) expect(q.option?.label).toBe(deleted ? 'Also delete the folder' : `Also move the folder to ${to}`);
  });

  it('a delete is never "left alone"', () => {
    expect(removalQuestion(defaultConfig(), 1, 'Delete', 'x', null).message).toBe(
      'It moves to TO_DELETE after 10 seconds, and you can undo until then.'
    );
  });
});

function setup(over: Partial<TriageApi> = {}, player: TriagePlayer | null = null) {
  let undoToken = 0;
  const api: TriageApi = {
    keep: vi.fn(async (ids: string[], batch?: string) => ({
      undo_token: 'k1',
      batch: batch ?? '20261019',
      kept: ids.map((id) => ({ id, dest: `/lib/${id}` })),
      failed: []
    })),
    undoKeep: vi.fn(async () => ({ restored: 1, failed: [] })),
    discard: vi.fn(async (ids: string[]) => ({ undo_token: `d${++undoToken}`, count: ids.length, undo_seconds: 10 })),
    deleteTracks: vi.fn(async (ids: string[]) => ({ undo_token: `x${++undoToken}`, count: ids.length, undo_seconds: 10 })),
    undoDelete: vi.fn(async () => ({ restored: 1, failed: [] })),
    skip: vi.fn(async () => undefined),
    unskip: vi.fn(async () => undefined),
    patchTrack: vi.fn(async (id: string) => ({ ...track(), id })),
    ...over
  };
  const toasts: { message: string; key?: string; tone?: string; seconds?: number; run?: () => void }[] = [];
  const gates: unknown[] = [];
  const asked: string[] = [];
  const refresh = vi.fn();
  let tick = true;
  const triage = new Triage({
    api,
    config: () => ({ ...defaultConfig(), undo_seconds: 5 }),
    toast: (message, o = {}) => toasts.push({ message, key: o.key, tone: o.tone, seconds: o.seconds, run: o.action?.run }),
    showing: (key) => toasts.some((t) => t.key === key),
    ask: async (title) => (asked.push(title), true),
    askWithOption: async (title) => (asked.push(title), { ok: true, option: tick }),
    handleError: (e) => gates.push(e),
    refresh,
    player: () => player,
    playable: (t) => t.state === 'ok'
  });
  return { api, triage, toasts, gates, asked, refresh, untick: () => (tick = false) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('keep', () => {
  it('toasts the kept tracks for at least 8 s with Undo, and the failures apart', async () => {
    const { triage, toasts, api } = setup({
      keep: vi.fn(async () => ({ undo_token: 'k', batch: '20261019', kept: [{ id: 'a', dest: '' }, { id: 'b', dest: '' }], failed: [{ id: 'c', error: 'disk <full>' }] }))
    });
    await triage.keepTracks(['a', 'b', 'c'], null);
    expect(api.keep).toHaveBeenCalledWith(['a', 'b', 'c'], undefined);
    expect(toasts.map((t) => [t.message, t.tone, t.seconds])).toEqual([
      ['Kept 2 tracks \u2192 19 Oct 2026', undefined, 8],
      ["1 track couldn't be kept: disk <full>", 'error', 8]
    ]);
    toasts[0]!.run!();
    await settle();
    expect(api.undoKeep).toHaveBeenCalledWith('k');
    expect(toasts.at(-1)?.message).toBe('Put 1 track back in the Inbox');
  });

  it.each([
    [new ApiError(500, 'internal', 'disk I/O error'), "Couldn't keep: disk I/O error", 0],
    [new ApiError(0, 'unreachable', 'Tavernel is unreachable.'), null, 1]
  ])('a failed request (%s) toasts with the prefix or goes to the gate', async (error, message, gated) => {
    const { triage, toasts, gates, refresh } = setup({ keep: vi.fn(async () => Promise.reject(error)) });
    await triage.keepTracks(['a'], '20260901');
    expect(toasts.map((t) => t.message)).toEqual(message ? [message] : []);
    expect(gates).toHaveLength(gated);
    expect(refresh).not.toHaveBeenCalled();
  });

  it('moves the player to the next playable track not being kept, or on past the queue', async () => {
    const queue = [track(), track(), track({ state: 'unreadable' }), track()];
    const player = { current: queue[0]! as Track | null, queue, next: vi.fn(), runOn: vi.fn(), stop: vi.fn() };
    const { triage } = setup({}, player);
    await triage.keepTracks([queue[0]!.id, queue[1]!.id], null);
    const filter = player.next.mock.calls[0]![0] as (t: Track) => boolean;
    expect(queue.map(filter)).toEqual([false, false, true, true]);
    await triage.keepTracks([queue[0]!.id, queue[3]!.id], null);
    expect([player.next.mock.calls.length, player.runOn.mock.calls.length]).toEqual([2, 0]);
    player.current = queue[3]!;
    await triage.keepTracks([queue[3]!.id], null);
    expect(player.runOn).toHaveBeenCalledTimes(1);
    player.current = null;
    await triage.keepTracks([queue[3]!.id], null);
    expect([player.next.mock.calls.length, player.runOn.mock.calls.length]).toEqual([2, 1]);
  });
});

describe('discard and delete', () => {
  it('groups discards under one Undo that restores them all; a partly expired group says so', async () => {
    const undoDelete = vi.fn(async (token: string) =>
      token === 'd1' ? Promise.reject(new ApiError(410, 'undo_expired', 'too late')) : { restored: 1, failed: [] }
    );
    const { triage, toasts, api, asked } = setup({ undoDelete });
    expect(await triage.discardTracks(['a'], 'One', { folder: 'Inbox', key: '' })).toBe(true);
    expect(await triage.discardTracks(['b'], 'Two')).toBe(true);
    expect(asked).toEqual(['Discard \u201cOne\u201d?', 'Discard \u201cTwo\u201d?']);
    expect(api.discard).toHaveBeenCalledWith(['a'], undefined);
    expect(toasts.map((t) => [t.message, t.key])).toEqual([
      ['Discarded 1 track', 'remove:Discarded'],
      ['Discarded 2 tracks', 'remove:Discarded']
    ]);
    toasts[1]!.run!();
    await settle();
    expect(undoDelete.mock.calls.map(([t]) => t)).toEqual(['d1', 'd2']);
    expect(toasts.at(-1)?.message).toBe('Brought back 1 track; the rest were already final');
  });

  it('moves the release folder only when the box was ticked', async () => {
    const ticked = setup();
    await ticked.triage.discardTracks(['a', 'b'], 'Rel, all 2 tracks', { folder: 'Inbox', key: 'Rel #1' });
    expect(ticked.api.discard).toHaveBeenCalledWith(['a', 'b'], { folder: 'Inbox', key: 'Rel #1' });
    const plain = setup();
    plain.untick();
    await plain.triage.discardTracks(['a'], null, { folder: 'Inbox', key: 'Rel' });
    expect(plain.api.discard).toHaveBeenCalledWith(['a'], undefined);
  });

  it('a failed delete toasts "Couldn\'t delete"; an undo that fails entirely says "Undo failed"', async () => {
    const { triage, toasts } = setup({
      deleteTracks: vi.fn(async () => Promise.reject(new ApiError(500, 'internal', 'boom')))
    });
    expect(await triage.deleteLibraryTracks(['a'], 'x')).toBe(false);
    expect(toasts.at(-1)?.message).toBe("Couldn't delete: boom");
    const other = setup({ undoDelete: vi.fn(async () => Promise.reject(new ApiError(410, 'undo_expired', 'gone'))) });
    await other.triage.deleteLibraryTracks(['a'], null);
    other.toasts[0]!.run!();
    await settle();
    expect(other.toasts.at(-1)?.message).toBe('Undo failed: gone');
  });

  it('afterLastWrite waits for the last write, failed or not', async () => {
    let fail!: (e: Error) => void;
    const { triage } = setup({ discard: vi.fn(() => new Promise<never>((_, r) => (fail = r))) });
    const done = triage.discardTracks(['a'], null);
    await settle();
    let settled = false;
    void triage.afterLastWrite().then(() => (settled = true));
    await settle();
    expect(settled).toBe(false);
    fail(new Error('x'));
    await done;
    await settle();
    expect(settled).toBe(true);
  });
});

describe('skip and edits', () => {
  it('skip offers Undo that unskips; failures carry their prefix', async () => {
    const { triage, toasts, api } = setup();
    expect(await triage.skipRelease('Inbox', 'R', '<b>R</b>')).toBe(true);
    expect(toasts[0]?.message).toBe("Skipped \u201c<b>R</b>\u201d. It's hidden from the Inbox; its files are untouched.");
    toasts[0]!.run!();
    await settle();
    expect(api.unskip).toHaveBeenCalledWith({ folder: 'Inbox', key: 'R' });
    expect(toasts.at(-1)?.message).toBe('\u201c<b>R</b>\u201d is back in the Inbox');
    const failing = setup({ skip: vi.fn(async () => Promise.reject(new ApiError(500, 'internal', 'x'))) });
    expect(await failing.triage.skipRelease('Inbox', 'R', 'R')).toBe(false);
    expect(failing.toasts[0]?.message).toBe("Couldn't skip: x");
  });

  it.each([
    ['like', { liked: false }, { liked: true }],
    ['rate 3 of 2', { rating: 2 }, { rating: 3 }],
    ['rate 3 of 3', { rating: 3 }, { rating: 0 }],
    ['add label', { labels: [] }, { add_labels: ['vocal'] }],
    ['remove label', { labels: ['vocal'] }, { remove_labels: ['vocal'] }]
  ] as const)('%s sends %j', async (what, state, patch) => {
    const { triage, api } = setup();
    const t = track({ ...state, labels: [...('labels' in state ? state.labels : [])] });
    if (what === 'like') await triage.toggleLike(t);
    else if (what.startsWith('rate')) await triage.rateTrack(t, 3);
    else await triage.toggleLabel(t, 'vocal');
    expect(api.patchTrack).toHaveBeenCalledWith(t.id, patch);
  });
});

describe('a second tap while the request runs', () => {
  type Act = (t: Triage) => Promise<unknown>;
  it.each<[string, keyof TriageApi, Act, string[]]>([
    ['keep', 'keep', (t) => t.keepTracks(['a', 'b'], null), ['a', 'b']],
    ['discard', 'discard', (t) => t.discardTracks(['a'], 'A'), ['a']],
    ['delete', 'deleteTracks', (t) => t.deleteLibraryTracks(['a'], 'A'), ['a']],
    ['skip', 'skip', (t) => t.skipRelease('Inbox', 'r', 'R'), []],
    ['an edit', 'patchTrack', (t) => t.rateTrack(track({ id: 'a' }), 3), ['a']]
  ])('%s: sends nothing more, and its ids are busy until the answer', async (_name, method, act, ids) => {
    let answer!: () => void;
    const held = vi.fn(() => new Promise<never>((_, reject) => (answer = () => reject(new ApiError(500, 'internal', 'x')))));
    const { triage } = setup({ [method]: held });
    const first = act(triage);
    await settle();
    const second = act(triage);
    // A keep of another track goes on meanwhile.
    expect(triage.busy('other')).toBe(false);
    await second;
    expect(held).toHaveBeenCalledTimes(1);
    for (const id of ids) expect(triage.busy(id)).toBe(true);
    expect(triage.busyAmong(new Set(['other', ...ids]))).toBe(ids.length > 0);
    expect(triage.busyAmong(new Set(['other']))).toBe(false);
    answer();
    await first;
    expect(triage.busy(...ids)).toBe(false);
    expect(triage.busyAmong(new Set(ids))).toBe(false);
    void act(triage);
    await settle();
    expect(held).toHaveBeenCalledTimes(2);
    answer();
  });

  it('an edit made while the track is being kept follows the keep, never lost', async () => {
    let answer!: () => void;
    const keep = vi.fn(
      (ids: string[]) =>
        new Promise<Awaited<ReturnType<TriageApi['keep']>>>((resolve) => {
          answer = () => resolve({ undo_token: 'k1', batch: '20261019', kept: ids.map((id) => ({ id, dest: `/lib/${id}` })), failed: [] });
        })
    );
    const { triage, api } = setup({ keep });
    const kept = triage.keepTracks(['a'], null);
    await settle();
    const edit = triage.saveTrack(track({ id: 'a' }), { energy: 3 });
    await settle();
    expect(api.patchTrack).not.toHaveBeenCalled();
    answer();
    await kept;
    expect((await edit)?.id).toBe('a');
    expect(api.patchTrack).toHaveBeenCalledWith('a', { energy: 3 });
  });

  it('another edit of the track made meanwhile follows the one on its way, never lost', async () => {
    const answers: (() => void)[] = [];
    const sent: unknown[] = [];
    const patchTrack = vi.fn(
      (id: string, patch: unknown) =>
        new Promise<Track>((resolve) => {
          sent.push(patch);
          answers.push(() => resolve({ ...track(), id }));
        })
    );
    const { triage } = setup({ patchTrack });
    const t = track({ id: 'a' });
    const energy = triage.saveTrack(t, { energy: 2 });
    await settle();
    const genre = triage.saveTrack(t, { genre_code: 'HSE' });
    const again = triage.saveTrack(t, { genre_code: 'HSE' });
    expect(await again).toBeNull();
    await settle();
    expect(sent).toEqual([{ energy: 2 }]);
    expect(triage.busy('a')).toBe(true);
    answers[0]!();
    expect((await energy)?.id).toBe('a');
    await settle();
    expect(sent).toEqual([{ energy: 2 }, { genre_code: 'HSE' }]);
    answers[1]!();
    expect((await genre)?.id).toBe('a');
    expect(triage.busy('a')).toBe(false);
  });
});
