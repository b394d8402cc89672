import { describe, expect, it } from 'vitest';
import { assignSlots, drawnCells, type Cell, type Slot } from '../../src/lib/library/slots';

const rows = Array.from({ length: 100 }, (_, i) => `t${i}`);
const key = (t: string) => t;
const byKey = (slots: Slot[]) => new Map(slots.map((s) => [s.key, s]));
/** The rows drawn, in the list's order. */
const ats = (slots: Slot[]) => slots.map((s) => s.at).sort((a, b) => a - b);

describe('the elements of a windowed table', () => {
  it('hands the elements of rows scrolled out to rows scrolled in, keeping the rest as they were', () => {
    const first = assignSlots([], rows, key, [0, 10], null);
    expect(first.map((s) => s.at)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(new Set(first.map((s) => s.id)).size).toBe(10);

    const next = assignSlots(first, rows, key, [3, 13], null);
    expect(ats(next)).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    // The same ten elements, the stayers untouched, no new one made.
    expect(new Set(next.map((s) => s.id))).toEqual(new Set(first.map((s) => s.id)));
    for (const s of next.filter((s) => s.at < 10)) expect(s).toBe(byKey(first).get(s.key));
    const gone = new Set(first.filter((s) => s.at < 3).map((s) => s.id));
    expect(new Set(next.filter((s) => s.at >= 10).map((s) => s.id))).toEqual(gone);
  });

  it('keeps the focused row in its element wherever the view goes, and never gives that element to another row', () => {
    const first = assignSlots([], rows, key, [0, 10], 't2');
    const focusedId = byKey(first).get('t2')!.id;

    const far = assignSlots(first, rows, key, [50, 60], 't2');
    expect(ats(far)).toEqual([2, ...Array.from({ length: 10 }, (_, i) => 50 + i)]);
    expect(byKey(far).get('t2')!.id).toBe(focusedId);

    // The list is sorted anew: the focused track moved to index 70.
    const sorted = [...rows.filter((t) => t !== 't2').slice(0, 70), 't2', ...rows.filter((t) => t !== 't2').slice(70)];
    const moved = assignSlots(far, sorted, key, [50, 60], 't2');
    expect(byKey(moved).get('t2')).toEqual({ id: focusedId, key: 't2', at: 70 });

    // The focused track left the list: its element goes with it, the others are drawn by other elements.
    const without = rows.filter((t) => t !== 't2');
    const after = assignSlots(moved, without, key, [50, 61], 't2');
    expect(ats(after)).toEqual(Array.from({ length: 11 }, (_, i) => 50 + i));
    expect(after.some((s) => s.id === focusedId)).toBe(false);
  });

  it('keeps every element in its place among its siblings, a freed element drawing its new row where it stands', () => {
    let slots = assignSlots([], rows, key, [0, 10], null);
    const order = slots.map((s) => s.id);
    // Down a row at a time, then a jump, then back up, a focused row pinned on the way.
    for (const [from, focused] of [[1, null], [2, null], [5, 't6'], [40, 't6'], [38, null], [0, null]] as const) {
      slots = assignSlots(slots, rows, key, [from, from + 10], focused);
      const ids = slots.map((s) => s.id);
      expect(ids.filter((id) => order.includes(id))).toEqual(order.filter((id) => ids.includes(id)));
      expect(new Set(slots.map((s) => s.key)).size).toBe(slots.length);
      for (const s of slots) expect(s.key).toBe(rows[s.at]);
    }
    // Back at the top with no focus: the same elements, in the same order.
    expect(slots.map((s) => s.id)).toEqual(order);
  });

  it('puts the elements in the rows\' order for a new list, each kept row in its element', () => {
    let slots = assignSlots([], rows, key, [0, 10], null);
    slots = assignSlots(slots, rows, key, [4, 14], null);
    expect(slots.map((s) => s.at)).not.toEqual(ats(slots));
    // A row comes in at the top: the view now shows one row earlier of the old ones.
    const added = ['new', ...rows];
    const next = assignSlots(slots, added, key, [4, 14], 't12', true);
    expect(next.map((s) => s.at)).toEqual([4, 5, 6, 7, 8, 9, 10, 11, 12, 13]);
    for (const s of next) expect(s.key).toBe(added[s.at]);
    const before = byKey(slots);
    for (const s of next) if (before.has(s.key)) expect(s.id).toBe(before.get(s.key)!.id);
    expect(new Set(next.map((s) => s.id))).toEqual(new Set(slots.map((s) => s.id)));
  });
});

describe('what the elements of a windowed table draw', () => {
  it('draws a new list in view at once and out of view a frame later, the focused row at once, and keeps cells that draw the same', () => {
    const first = assignSlots([], rows, key, [0, 20], null);
    const drawn = drawnCells([], first, rows, null, null);
    expect(drawn.map((c) => c.item)).toEqual(rows.slice(0, 20));
    // The same list again: every cell as it was.
    expect(drawnCells(drawn, first, rows, null, null)).toEqual(drawn);
    for (const [i, c] of drawnCells(drawn, first, rows, null, null).entries()) expect(c).toBe(drawn[i]);

    // Sorted anew, rows 0-7 in view, the row at 15 focused.
    const sorted = [...rows].reverse();
    const focused = rows[15]!;
    const slots = assignSlots(first, sorted, key, [0, 20], focused);
    const late = drawnCells(drawn, slots, sorted, [0, 8], focused);
    const by = (cells: Cell<string>[]) => new Map(cells.map((c) => [c.id, c]));
    // Out of view, an element keeps what it drew; one made for the new list has nothing to keep.
    for (const c of late) {
      const before = by(drawn).get(c.id);
      if (c.at < 8 || c.key === focused || !before) expect(c.item).toBe(sorted[c.at]);
      else expect(c).toBe(before);
    }
    expect(late.filter((c) => c.at >= 8 && c.key !== focused && c.item === sorted[c.at]).length).toBe(1);
    // The next frame: every cell draws the new list.
    expect(drawnCells(late, slots, sorted, null, focused).every((c) => c.item === sorted[c.at] && c.key === c.item)).toBe(true);
  });
});
