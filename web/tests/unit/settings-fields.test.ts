import { describe, expect, it } from 'vitest';
import { codeInput, codeInvalid, isOwnCode, labelKey, parseStyles, retagText, rewriteQuestion, stylesText } from '../../src/lib/settings/fields';

describe('own codes', () => {
  it.each([
    ['X', false, false],
    ['XA', true, false],
    ['XAB', true, false],
    ['XAB1', true, false],
    ['XA-', false, true],
    ['XABCD', false, true],
    ['AB', false, true],
    ['Xab', false, true],
    ['', false, false]
  ])('%j: own %s, marked invalid %s', (code, own, invalid) => {
    expect(isOwnCode(code)).toBe(own);
    expect(codeInvalid(code)).toBe(invalid);
  });

  it.each([
    ['xab', 'XAB'],
    ['xabcd', 'XABC'],
    ['xa-', 'XA-']
  ])('the field turns %j into %j', (typed, held) => {
    expect(codeInput(typed)).toBe(held);
  });
});

describe('styles text', () => {
  it.each([
    ['XLT Late, xmc mc,', [{ code: 'XLT', name: 'Late' }, { code: 'XMC', name: 'mc' }]],
    ['  XLT   Late   Night  ,, ', [{ code: 'XLT', name: 'Late Night' }]],
    ['XNO', [{ code: 'XNO', name: '' }]],
    ['', []]
  ])('%j', (text, styles) => {
    expect(parseStyles(text)).toEqual(styles);
  });

  it('writes the styles back as the field shows them', () => {
    expect(stylesText([{ code: 'XLT', name: 'Late' }, { code: 'XMC', name: 'MC' }])).toBe('XLT Late, XMC MC');
    expect(parseStyles(stylesText([{ code: 'XLT', name: 'Late Night' }]))).toEqual([{ code: 'XLT', name: 'Late Night' }]);
  });
});

describe('labels, rewrites and retag jobs', () => {
  it.each([
    ['V', 'v'],
    [' q ', 'q'],
    ['  ', null]
  ])('key %j is sent as %j', (typed, key) => {
    expect(labelKey(typed)).toBe(key);
  });

  it('asks before rewriting files', () => {
    expect(rewriteQuestion(12)).toEqual({
      title: 'Rewrite 12 library files?',
      message: "This changes what's written into 12 library files. Tavernel rewrites their tags in the background.",
      confirmLabel: 'Rewrite 12 library files'
    });
    expect(rewriteQuestion(1).title).toBe('Rewrite 1 library file?');
  });

  it.each([
    [{ status: 'running', done: 3, total: 10, failed: 0, message: null }, '3 of 10 files'],
    [{ status: 'done', done: 8, total: 10, failed: 2, message: "2 files couldn't be written" }, "2 files couldn't be written"],
    [{ status: 'failed', done: 0, total: 4, failed: 0, message: 'taxonomy.toml is locked' }, 'taxonomy.toml is locked'],
    [{ status: 'done', done: 1, total: 1, failed: 0, message: null }, 'Done: 1 file updated.']
  ])('%o', (job, text) => {
    expect(retagText(job)).toBe(text);
  });
});
