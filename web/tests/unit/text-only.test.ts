// Every text from the server or from files is shown as text: no markup is ever built from it.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const src = join(__dirname, '..', '..', 'src');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

describe('client sources', () => {
  const sources = files(src).filter((f) => /\.(svelte|ts|js|html)$/.test(f));
  it.each([
    ['{@html', /\{@html/],
    ['innerHTML', /\.(inner|outer)HTML\b/],
    ['insertAdjacentHTML', /insertAdjacentHTML/],
    ['document.write', /document\.write/]
  ])('never use %s', (_name, pattern) => {
    expect(sources.length).toBeGreaterThan(10);
    expect(sources.filter((f) => pattern.test(readFileSync(f, 'utf8')))).toEqual([]);
  });
});
