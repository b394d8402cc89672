import { describe, expect, it, vi } from 'vitest';
import { handleGlobalKey, type KeyTarget } from '../../src/lib/keys';
import type { PlayerKeys } from '../../src/lib/stores/player';
import type { Track } from '../../src/lib/api/types';

/** An element found by `closest` when the selector names its tag or one of its marks. */
function element(tagName: string, opts: { editable?: boolean; marks?: string[] } = {}): KeyTarget & { blur: () => void } {
  const names = [tagName.toLowerCase(), ...(opts.marks ?? [])];
  return {
    tagName,
    isContentEditable: opts.editable ?? false,
    closest: (selector: string) => (selector.split(',').some((s) => names.some((n) => s.trim().startsWith(n))) ? {} : null),
    blur: vi.fn()
  };
}

function player(withTrack = true) {
  return {
    track: withTrack ? ({ id: 't' } as Track) : null,
    togglePlay: vi.fn(),
    seekBy: vi.fn(),
    previous: vi.fn(),
    next: vi.fn(),
    toggleLike: vi.fn(),
    rate: vi.fn()
  } satisfies PlayerKeys;
}

type Press = { key: string; code?: string; shift?: boolean; ctrl?: boolean; target?: KeyTarget; prevented?: boolean };

function press(
  p: Press,
  ctx: { dialogOpen?: boolean; player?: PlayerKeys | null; focusSearch?: () => boolean; undo?: () => boolean } = {}
) {
  const preventDefault = vi.fn();
  const handled = handleGlobalKey(
    {
      key: p.key,
      code: p.code ?? '',
      shiftKey: p.shift ?? false,
      metaKey: false,
      ctrlKey: p.ctrl ?? false,
      altKey: false,
      defaultPrevented: p.prevented ?? false,
      preventDefault,
      target: p.target ?? element('BODY')
    },
    { dialogOpen: ctx.dialogOpen ?? false, player: ctx.player === undefined ? player() : ctx.player, focusSearch: ctx.focusSearch, undo: ctx.undo }
  );
  return { handled, prevented: preventDefault.mock.calls.length > 0 };
}

describe('global keys', () => {
  it.each([
    ['Space plays or pauses', { key: ' ' }, 'togglePlay', []],
    ['ArrowLeft goes 15 s back', { key: 'ArrowLeft' }, 'seekBy', [-15]],
    ['ArrowRight goes 15 s forward', { key: 'ArrowRight' }, 'seekBy', [15]],
    ['ArrowUp goes to the previous track', { key: 'ArrowUp' }, 'previous', []],
    ['ArrowDown goes to the next track', { key: 'ArrowDown' }, 'next', []],
    ['l toggles the like', { key: 'l' }, 'toggleLike', []],
    ['Shift+3 rates 3', { key: '#', code: 'Digit3', shift: true }, 'rate', [3]]
  ] as const)('%s', (_name, p: Press, method, args) => {
    const pl = player();
    expect(press(p, { player: pl })).toEqual({ handled: true, prevented: true });
    expect(pl[method]).toHaveBeenCalledWith(...args);
  });

  it.each([
    ['Space on a focused button', { key: ' ', target: element('BUTTON') }],
    ['Enter on a focused link', { key: 'Enter', target: element('A', { marks: ['a[href]'] }) }],
    ['Space on a role=button element', { key: ' ', target: element('DIV', { marks: ['[role="button"]'] }) }],
    ['Space while typing', { key: ' ', target: element('INPUT') }],
    ['l in a text area', { key: 'l', target: element('TEXTAREA') }],
    ['a digit in an editable element', { key: '!', code: 'Digit1', shift: true, target: element('DIV', { editable: true }) }],
    ['Ctrl+l', { key: 'l', ctrl: true }],
    ['a key an element already handled', { key: ' ', prevented: true }],
    ['ArrowDown in a list with its own arrows', { key: 'ArrowDown', target: element('LI', { marks: ['[data-own-arrows]'] }) }],
    ['Shift+6', { key: '^', code: 'Digit6', shift: true }],
    ['an ordinary letter', { key: 'x' }]
  ] as const)('%s is left alone', (_name, p: Press) => {
    const pl = player();
    expect(press(p, { player: pl })).toEqual({ handled: false, prevented: false });
    for (const fn of Object.values(pl)) if (typeof fn === 'function') expect(fn).not.toHaveBeenCalled();
  });

  it('does nothing while the confirm dialog is open', () => {
    const pl = player();
    expect(press({ key: ' ' }, { dialogOpen: true, player: pl }).handled).toBe(false);
    expect(pl.togglePlay).not.toHaveBeenCalled();
  });

  it('without a track, Space, l and ratings keep their browser meaning', () => {
    const pl = player(false);
    for (const p of [{ key: ' ' }, { key: 'l' }, { key: '!', code: 'Digit1', shift: true }]) {
      expect(press(p, { player: pl }).prevented).toBe(false);
    }
    expect(press({ key: 'ArrowLeft' }, { player: null }).prevented).toBe(false);
  });

  it('Escape leaves a text field; "/" focuses the search field when the page has one', () => {
    const input = element('INPUT');
    expect(press({ key: 'Escape', target: input }).handled).toBe(true);
    expect(input.blur).toHaveBeenCalled();
    expect(press({ key: '/' }, { focusSearch: () => true })).toEqual({ handled: true, prevented: true });
    expect(press({ key: '/' }, { focusSearch: () => false })).toEqual({ handled: false, prevented: false });
  });

  it('Control+Z runs the showing Undo, also from a button, but not in a field or under the dialog', () => {
    const undo = vi.fn(() => true);
    expect(press({ key: 'z', ctrl: true, target: element('BUTTON') }, { undo })).toEqual({ handled: true, prevented: true });
    expect(press({ key: 'Z', ctrl: true }, { undo })).toEqual({ handled: true, prevented: true });
    expect(undo).toHaveBeenCalledTimes(2);
    expect(press({ key: 'z', ctrl: true }, { undo: () => false })).toEqual({ handled: false, prevented: false });
    expect(press({ key: 'z', ctrl: true, target: element('INPUT') }, { undo }).handled).toBe(false);
    expect(press({ key: 'z', ctrl: true }, { undo, dialogOpen: true }).handled).toBe(false);
    expect(undo).toHaveBeenCalledTimes(2);
  });
});
