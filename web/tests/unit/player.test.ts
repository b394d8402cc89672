import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Track } from '../../src/lib/api/types';
import { GAVE_UP, TAP_TO_START, COULD_NOT_PLAY } from '../../src/lib/player/audio.svelte';
import { makePlayer, track } from './player-fakes';

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

const streamOf = (t: Track) => `/api/tracks/${t.id}/stream`;

describe('starting a track', () => {
  it.each([
    [0.3, 200_000, '#t=60'],
    [0.3, null, ''],
    [0, 200_000, ''],
    [0.3, 1_000, ''],
    [0.5, 181_999, '#t=90']
  ])('startAt %s of %s ms starts at "%s"', (startAt, duration_ms, suffix) => {
    const { player, audio } = makePlayer();
    const t = track({ duration_ms });
    player.play([t], 0, { startAt });
    expect(audio.src).toBe(streamOf(t) + suffix);
    expect(player.duration).toBe(duration_ms ? duration_ms / 1000 : 0);
    expect(player.loading).toBe(true);
    expect(player.playing).toBe(true);
  });

  it.each([
    ['NotAllowedError', TAP_TO_START],
    ['NotSupportedError', COULD_NOT_PLAY],
    ['AbortError', null]
  ])('a refusal %s shows %s and leaves nothing unhandled', async (name, message) => {
    const { player, audio, flush } = makePlayer();
    audio.refuse = name;
    player.play([track()], 0);
    await flush();
    expect(player.error).toBe(message);
    expect(player.loading).toBe(message === null);
  });

  it('fills the system controls and skips an action the browser refuses', () => {
    const { player, session } = makePlayer();
    const t = track({ title: '<b>Night</b>', mix: 'Dub', artist: null });
    player.play([t], 0, { context: 'Rel & Co' });
    expect(session.metadata).toMatchObject({ title: '<b>Night</b> \u2013 Dub', artist: 'Unknown artist', album: 'Rel & Co' });
    expect([...session.actions.keys()]).toEqual(['play', 'pause', 'nexttrack', 'previoustrack', 'seekforward', 'seekbackward']);
    player.stop();
    expect(session.metadata).toBeNull();
  });

  it('pre-warms the next playable track only when the server converts it', () => {
    const { player, warmed } = makePlayer();
    const aiff = track({ format: 'aiff' });
    const mp3 = track();
    const bad = track({ state: 'unreadable', format: 'aiff' });
    player.play([mp3, bad, aiff, mp3], 0);
    expect(warmed).toEqual([streamOf(aiff)]);
    player.next();
    expect(warmed).toHaveLength(1);
  });
});

describe('stalls and failures', () => {
  it('reloads three times at the reached second, 700, 1400 and 2100 ms apart, then gives up', async () => {
    const { player, audio } = makePlayer();
    const t = track();
    player.play([t], 0);
    audio.at(42.7);
    // No progress for over 8 s: the watchdog (every 2 s) runs the failure step; later failures come
    // from the element.
    await vi.advanceTimersByTimeAsync(9_999);
    expect(audio.sources).toHaveLength(1);
    for (const wait of [700, 1400, 2100]) {
      if (wait === 700) await vi.advanceTimersByTimeAsync(1);
      else audio.emit('error');
      const before = audio.sources.length;
      expect(player.loading).toBe(true);
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(audio.sources.length).toBe(before);
      const at = Date.now() + 1;
      await vi.advanceTimersByTimeAsync(1);
      expect(audio.src).toBe(`${streamOf(t)}?r=${at}#t=42`);
    }
    expect(player.retries).toBe(3);
    audio.emit('error');
    expect(player.error).toBe(GAVE_UP);
    expect([player.loading, player.playing]).toEqual([false, false]);
    // Play tries again from the same second, though the element still says it plays (as a browser's
    // does after a load error); so do Space (toggle) and the lock screen's play.
    expect(audio.paused).toBe(false);
    player.toggle();
    expect(audio.src).toMatch(new RegExp(`\\?r=\\d+#t=42$`));
    expect(player.error).toBeNull();
  });

  it.each(['toggle', 'lock screen'])('after giving up, the first play by %s reloads', async (how) => {
    const { player, audio, session } = makePlayer();
    player.play([track()], 0);
    for (let i = 0; i < 3; i++) {
      audio.emit('error');
      await vi.advanceTimersByTimeAsync(2100);
    }
    audio.emit('error');
    expect(player.error).toBe(GAVE_UP);
    const before = audio.sources.length;
    if (how === 'toggle') player.toggle();
    else (session.actions.get('play') as () => void)();
    expect(audio.sources.length).toBe(before + 1);
    expect(audio.src).toMatch(/\?r=\d+$/);
    expect(player.error).toBeNull();
  });

  it('30 s of good playback after a reload resets the count; an element error is a failure too', async () => {
    const { player, audio } = makePlayer();
    player.play([track()], 0);
    audio.emit('error');
    await vi.advanceTimersByTimeAsync(700);
    expect(player.retries).toBe(1);
    audio.at(20);
    expect(player.retries).toBe(1);
    audio.at(30.5);
    expect(player.retries).toBe(0);
  });

  it('a reload for a track that is no longer current never happens', async () => {
    const { player, audio } = makePlayer();
    const [a, b] = [track(), track()];
    player.play([a, b], 0);
    audio.emit('error');
    player.next();
    await vi.advanceTimersByTimeAsync(5000);
    expect(audio.src).toBe(streamOf(b));
  });
});

describe('moving around', () => {
  it('takes a longer queue in for the track playing without starting it again, and only then has a next track', () => {
    const { player, audio } = makePlayer();
    const [a, b, c] = [track(), track(), track()];
    player.play([b], 0, { context: 'B' });
    expect(player.hasNext).toBe(false);
    audio.at(12);
    const src = audio.src;
    // Another track at that place: nothing changes.
    player.requeue([a, c], 1, { context: 'Batch' });
    expect(player.queue).toEqual([b]);
    player.requeue([a, b, c], 1, { context: 'Batch' });
    expect([player.index, player.context, player.hasNext, audio.src, player.time]).toEqual([1, 'Batch', true, src, 12]);
    player.next();
    expect(player.current).toBe(c);
    expect(player.hasNext).toBe(false);
  });

  it.each([
    [181, 179.5],
    [-3, 0],
    [90, 90]
  ])('seek(%s) on a 180 s track lands at %s', (s, landed) => {
    const { player, audio } = makePlayer();
    player.play([track({ duration_ms: 180_000 })], 0);
    player.seek(s);
    expect([audio.currentTime, player.time]).toEqual([landed, landed]);
  });

  it.each([
    [6, 'restarts the track', 2, 0],
    [4, 'goes to the previous playable track', 0, 4]
  ])('prev() at %s s %s', (at, _what, index, position) => {
    const { player, audio } = makePlayer();
    const queue = [track(), track({ state: 'unreadable' }), track()];
    player.play(queue, 2);
    audio.at(at);
    player.prev();
    expect(player.index).toBe(index);
    expect(audio.currentTime).toBe(position);
  });

  it('next(filter) skips what the filter refuses; the end pauses', () => {
    const { player, audio } = makePlayer();
    const queue = [track(), track(), track({ format: 'alac' }), track()];
    player.play(queue, 0);
    player.next((t) => t.id !== queue[1]!.id);
    expect(player.index).toBe(3);
    player.next();
    expect(audio.paused).toBe(true);
    expect(player.index).toBe(3);
  });
});

describe('running on', () => {
  it('fetches the continuation ahead once, then starts its first playable track with the same startAt', async () => {
    const { player, audio, flush } = makePlayer();
    const next = [track({ state: 'unreadable' }), track()];
    const after = vi.fn(async () => null);
    const continuation = vi.fn(async () => ({ queue: next, context: 'Next release', after }));
    player.play([track(), track()], 0, { startAt: 0.3, after: continuation });
    expect(continuation).not.toHaveBeenCalled();
    player.next();
    expect(continuation).toHaveBeenCalledTimes(1);
    audio.emit('ended');
    await flush();
    expect(continuation).toHaveBeenCalledTimes(1);
    expect([player.current?.id, player.context, player.continuation]).toEqual([next[1]!.id, 'Next release', after]);
    expect(audio.src).toBe(`${streamOf(next[1]!)}#t=60`);
    // The new queue's last track: the next continuation answers none, the player stops there.
    audio.emit('ended');
    await flush();
    expect([player.loading, player.continuation, player.index]).toEqual([false, null, 1]);
  });

  it('a continuation replaced while it was fetched is dropped; a failed one counts as the end', async () => {
    const { player, audio, flush } = makePlayer();
    let release!: (v: null) => void;
    const slow = () => new Promise<null>((r) => (release = r));
    const first = track();
    player.play([first], 0, { after: slow });
    audio.emit('ended');
    const other = [track(), track()];
    player.play(other, 0, { after: async () => { throw new Error('offline'); } });
    release(null);
    await flush();
    expect(player.current?.id).toBe(other[0]!.id);
    player.next();
    audio.emit('ended');
    await flush();
    expect([player.continuation, player.loading]).toEqual([null, false]);
  });
});

describe('runOn', () => {
  it('leaves the queue for the continuation, or stops without one', async () => {
    const { player, flush } = makePlayer();
    const next = [track()];
    player.play([track(), track()], 0, { after: async () => ({ queue: next, context: 'B', after: null }) });
    player.runOn();
    await flush();
    expect(player.current?.id).toBe(next[0]!.id);
    player.runOn();
    expect([player.current, player.queue]).toEqual([null, []]);
  });
});

describe('stop and update', () => {
  it('stop releases the stream and empties the queue; update keeps the position', () => {
    const { player, audio } = makePlayer();
    const t = track();
    player.play([track(), t], 1);
    audio.at(12);
    player.update({ ...t, title: 'Renamed' });
    expect([player.current?.title, player.index, player.time]).toEqual(['Renamed', 1, 12]);
    player.stop();
    expect([player.current, player.queue.length, audio.src, audio.paused]).toEqual([null, 0, '', true]);
  });
});
