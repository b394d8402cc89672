import { describe, expect, it } from 'vitest';
import { Latest } from '../../src/lib/latest';

/** A promise settled by hand. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('only the latest reply', () => {
  it.each([
    ['the older answers last', [1, 0], ['ok b', 'settled']],
    ['the newer answers last', [0, 1], ['ok b', 'settled']],
    ['the older fails after the newer answered', [1, 0], ['ok b', 'settled'], 'older fails'],
    ['the newer fails', [0, 1], ['fail b', 'settled'], 'newer fails']
  ])('%s', async (_, order, expected, failing?: string) => {
    const latest = new Latest();
    const seen: string[] = [];
    const asks = [deferred<string>(), deferred<string>()];
    const runs = asks.map((d) =>
      latest.run(d.promise, {
        ok: (v) => seen.push(`ok ${v}`),
        fail: (e) => seen.push(`fail ${String(e)}`),
        settled: () => seen.push('settled')
      })
    );
    for (const i of order) {
      const fail = (failing === 'older fails' && i === 0) || (failing === 'newer fails' && i === 1);
      if (fail) asks[i]!.reject(['a', 'b'][i]);
      else asks[i]!.resolve(['a', 'b'][i]!);
    }
    await Promise.all(runs);
    expect(seen).toEqual(expected);
  });

  it('drop() discards the answer still under way', async () => {
    const latest = new Latest();
    const seen: string[] = [];
    const run = latest.run(Promise.resolve('x'), { ok: (v) => seen.push(v), settled: () => seen.push('settled') });
    latest.drop();
    await run;
    expect(seen).toEqual([]);
  });
});
