import { describe, expect, it } from 'vitest';
import { ApiError } from '../../src/lib/api/error';
import type { Job, TaxonomyEditReply, TaxonomyView } from '../../src/lib/api/types';
import { TaxonomyEditor } from '../../src/lib/settings/editor.svelte';
import {
  NEW_FAMILY,
  addedFamily,
  canAddGenre,
  changed,
  familyBody,
  genreBody,
  genreSummary,
  genreValues,
  labelDeleteNote,
  labelMeta,
  newLabelBody,
  ownLabelBody,
  ownStyleBody,
  replacements,
  retagJob,
  standardLabelBody,
  stylesBody,
  stylesButton,
  usePhrase
} from '../../src/lib/settings/edits';
import { isOwnCode } from '../../src/lib/settings/fields';
import { fixtureTaxonomy } from './taxonomy-fixture';

const tax = fixtureTaxonomy();
const dnb = tax.genres.find((g) => g.code === 'DNB')!;
const withOwn = { ...dnb, styles: [...dnb.styles, { code: 'XLT', name: 'Late', hidden: false, private: true }] };

describe('genre request bodies', () => {
  it('sends every style, the toggled one with hidden', () => {
    expect(stylesBody(dnb, { code: 'NEU', hidden: true })).toEqual([
      { code: 'LIQ', name: 'Liquid' },
      { code: 'NEU', name: 'Neurofunk', hidden: true },
      { code: 'OLD', name: 'Oldschool' }
    ]);
  });

  it.each([
    ['renames', 'XLT', 'Later', ['LIQ', 'NEU', 'OLD', 'XLT Later']],
    ['removes', 'XLT', null, ['LIQ', 'NEU', 'OLD']],
    ['adds at the end', 'XMC', 'MC', ['LIQ', 'NEU', 'OLD', 'XLT Late', 'XMC MC']]
  ])('an own style: %s', (_, code, name, expected) => {
    const sent = ownStyleBody(withOwn, code, name).map((s) => (s.code.startsWith('X') ? `${s.code} ${s.name}` : s.code));
    expect(sent).toEqual(expected);
  });

  it.each([
    [dnb, '3 styles'],
    [withOwn, '4 styles · 1 yours'],
    [tax.genres[0]!, 'Styles']
  ])('styles button of %#', (genre, text) => {
    expect(stylesButton(genre)).toBe(text);
  });

  it('changes an own genre with the styles text read back', () => {
    const own = { ...dnb, code: 'XAB', name: 'Sunday', short: null, styles: [], private: true };
    const draft = { ...genreValues(own), code: 'xab ', name: ' Sunday Edits ', styles: 'XLT Late, xmc mc,' };
    expect(genreBody(draft)).toEqual({
      code: 'XAB',
      name: 'Sunday Edits',
      short: '',
      family: 'Bass',
      styles: [
        { code: 'XLT', name: 'Late' },
        { code: 'XMC', name: 'mc' }
      ]
    });
    expect(changed(draft, genreValues(own))).toBe(true);
    expect(changed(genreValues(own), genreValues(own))).toBe(false);
    expect(genreSummary(withOwn)).toEqual({
      lead: 'DNB',
      title: 'Drum & Bass',
      detail: 'Styles: Liquid, Neurofunk, Oldschool, Late',
      meta: 'Bass · D&B'
    });
  });

  it('offers every other genre, then none, for the tracks of a deleted genre', () => {
    const options = replacements(tax.genres, 'DNB');
    expect(options[0]).toEqual({ value: 'DH', label: 'DH Deep House' });
    expect(options.some((o) => o.value === 'DNB')).toBe(false);
    expect(options.at(-1)).toEqual({ value: '', label: 'no genre (back to To tag)' });
  });

  it.each([
    [{ code: 'XAB', name: 'Sunday', family: 'House', newFamily: '' }, true],
    [{ code: 'X', name: 'Sunday', family: 'House', newFamily: '' }, false],
    [{ code: 'XAB', name: '  ', family: 'House', newFamily: '' }, false],
    [{ code: 'XAB', name: 'Sunday', family: '', newFamily: '' }, false],
    [{ code: 'XAB', name: 'Sunday', family: NEW_FAMILY, newFamily: ' ' }, false],
    [{ code: 'XAB', name: 'Sunday', family: NEW_FAMILY, newFamily: 'Edits' }, true]
  ])('Add genre for %o: %s', (draft, enabled) => {
    expect(canAddGenre(draft, isOwnCode)).toBe(enabled);
  });

  it('finds the family a reply added', () => {
    const made = { number: 90, name: 'Edits', bpm: null, hex: null, private: true };
    expect(addedFamily(tax.families, [...tax.families, made])).toBe(made);
    expect(addedFamily(tax.families, tax.families)).toBeNull();
    expect(familyBody({ number: '91', name: ' Edits ' })).toEqual({ number: 91, name: 'Edits' });
  });
});

describe('label request bodies', () => {
  it.each([
    ['V', 'v'],
    ['  ', '']
  ])('a standard label key %j is sent alone as %j', (key, sent) => {
    expect(standardLabelBody({ tag: 'vox', name: 'Vocal', group: 'vocals', description: '', key })).toEqual({
      tag: null,
      name: null,
      group: null,
      key: sent
    });
  });

  it.each([
    [{ tag: ' dub ', name: ' Dub ', group: ' ', key: 'B' }, { tag: 'dub', name: 'Dub', group: null, key: 'b' }],
    [{ tag: 'dub', name: 'Dub', group: 'mood', key: '' }, { tag: 'dub', name: 'Dub', group: 'mood', key: null }]
  ])('a new label %o', (draft, body) => {
    expect(newLabelBody(draft)).toEqual(body);
  });

  it('changes an own label with blank group and key removing them', () => {
    expect(ownLabelBody({ tag: 'dub', name: 'Dub', group: '', description: '', key: 'D' })).toEqual({
      tag: 'dub',
      name: 'Dub',
      group: '',
      key: 'd'
    });
    expect(labelMeta({ tag: 'dub', name: 'Dub', description: null, group: 'mood', key: 'd', private: true })).toBe('Group: mood · Key: D');
    expect(labelDeleteNote(1)).toBe('1 library track has this label. Deleting it takes it off them and rewrites their comments.');
    expect(usePhrase(5)).toBe('5 tracks use');
  });
});

describe('retag job shown', () => {
  const job = (id: string, kind: string, status: string): Job => ({ id, kind, status, done: 0, total: 1, failed: 0, message: null });
  it.each([
    [{}, null],
    [{ a: job('a', 'retag', 'done'), b: job('b', 'scan', 'running') }, 'a'],
    [{ a: job('a', 'retag', 'running'), b: job('b', 'retag', 'done') }, 'a'],
    [{ a: job('a', 'retag', 'done'), b: job('b', 'retag', 'failed') }, 'b']
  ])('%#', (jobs, id) => {
    expect(retagJob(jobs)?.id ?? null).toBe(id);
  });
});

describe('taxonomy editor', () => {
  function setup(answer: boolean) {
    const seen = { taxonomy: null as TaxonomyView | null, jobs: [] as Job[], asked: [] as string[], gated: 0 };
    const editor = new TaxonomyEditor({
      setTaxonomy: (t) => (seen.taxonomy = t),
      addJob: (j) => seen.jobs.push(j),
      ask: async (title) => {
        seen.asked.push(title);
        return answer;
      },
      gate: () => (seen.gated += 1)
    });
    return { editor, seen };
  }
  const reply = (affected: number, job: Job | null = null): TaxonomyEditReply => ({ taxonomy: tax, affected, job });
  const retag: Job = { id: '7', kind: 'retag', status: 'running', done: 0, total: 12, failed: 0, message: null };

  it('asks before rewriting files; a no sends no edit', async () => {
    const { editor, seen } = setup(false);
    let sent = 0;
    const ok = await editor.applyAsking(
      async () => reply(12),
      async () => {
        sent += 1;
        return reply(12, retag);
      }
    );
    expect([ok, sent, seen.asked]).toEqual([false, 0, ['Rewrite 12 library files?']]);
    expect(seen.taxonomy).toBeNull();
  });

  it('applies after a yes, or at once when no file changes, and keeps the job', async () => {
    for (const [affected, asked] of [
      [12, 1],
      [0, 0]
    ] as const) {
      const { editor, seen } = setup(true);
      expect(await editor.applyAsking(async () => reply(affected), async () => reply(affected, retag))).toBe(true);
      expect([seen.asked.length, seen.taxonomy, seen.jobs]).toEqual([asked, tax, [retag]]);
    }
  });

  it('shows the server message of a refused preview or edit and stores nothing', async () => {
    const { editor, seen } = setup(true);
    const refused = new ApiError(400, 'invalid', 'family 90 still has genres');
    expect(await editor.applyAsking(async () => Promise.reject(refused), async () => reply(0))).toBe(false);
    expect(editor.error).toBe('family 90 still has genres');
    expect(await editor.apply(async () => reply(0))).not.toBeNull();
    expect(editor.error).toBeNull();
    expect(await editor.apply(() => Promise.reject(new ApiError(0, 'unreachable', 'Tavernel is unreachable.')))).toBeNull();
    expect([seen.gated, editor.error]).toEqual([1, 'Tavernel is unreachable.']);
  });
});
