import { describe, expect, it } from 'vitest';
import { tagPanelKey, type TagKeyState } from '../../src/lib/track/keys';

const el = (matches: string[]) => ({ closest: (sel: string) => (sel.split(', ').some((s) => matches.includes(s)) ? {} : null) });
const body = el([]);
const input = el(['input']);
const button = el(['button']);
const state: TagKeyState = {
  dialogOpen: false,
  mode: 'queue',
  editing: true,
  levels: [1, 2, 3, 4, 5],
  labels: [
    { tag: 'vocal', key: 'v' },
    { tag: 'dub', key: null }
  ]
};
const key = (k: string, over: Partial<{ target: unknown; shiftKey: boolean; ctrlKey: boolean }> = {}) => ({
  key: k,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  target: body,
  ...over
});

describe('tag panel keys', () => {
  it.each([
    ['3', state, { kind: 'energy', level: 3 }],
    ['6', state, null],
    ['g', state, { kind: 'genres' }],
    ['Enter', state, { kind: 'save' }],
    ['Enter', { ...state, mode: 'inbox' as const }, null],
    ['Enter', { ...state, editing: false }, null],
    ['v', state, { kind: 'label', tag: 'vocal' }],
    ['V', state, { kind: 'label', tag: 'vocal' }],
    ['d', state, null],
    ['3', { ...state, dialogOpen: true }, null]
  ])('%s gives %j', (k, s, want) => {
    expect(tagPanelKey(key(k), s)).toEqual(want);
  });

  it('leaves text fields, buttons (for Enter) and modified keys alone', () => {
    expect(tagPanelKey(key('3', { target: input }), state)).toBeNull();
    expect(tagPanelKey(key('Enter', { target: button }), state)).toBeNull();
    expect(tagPanelKey(key('3', { target: button }), state)).toEqual({ kind: 'energy', level: 3 });
    expect(tagPanelKey(key('3', { shiftKey: true }), state)).toBeNull();
    expect(tagPanelKey(key('g', { ctrlKey: true }), state)).toBeNull();
  });
});
