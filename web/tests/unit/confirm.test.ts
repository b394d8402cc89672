import { describe, expect, it } from 'vitest';
import { ConfirmDialog } from '../../src/lib/stores/confirm.svelte';

describe('confirm dialog', () => {
  it('answers the question; a new question answers the open one with no', async () => {
    const d = new ConfirmDialog();
    const first = d.ask('Delete?', 'Gone for good.', 'Delete');
    expect(d.isOpen).toBe(true);
    const second = d.ask('Discard?', 'x', 'Discard');
    expect(await first).toBe(false);
    expect(d.confirmLabel).toBe('Discard');
    d.answer(true);
    expect(await second).toBe(true);
    expect(d.isOpen).toBe(false);
  });

  it.each([
    [true, true, { ok: true, option: true }, 'Move folder'],
    [true, false, { ok: false, option: false }, 'Move folder'],
    [false, true, { ok: true, option: false }, 'Discard']
  ])('with the box ticked %s and answer %s gives %j', async (ticked, ok, result, label) => {
    const d = new ConfirmDialog();
    const answer = d.askWithOption('Discard?', 'x', 'Discard', { label: 'Also the folder', note: 'n', confirmLabel: 'Move folder' });
    expect(d.ticked).toBe(false);
    d.ticked = ticked;
    expect(d.confirmLabel).toBe(label);
    d.answer(ok);
    expect(await answer).toEqual(result);
  });
});
