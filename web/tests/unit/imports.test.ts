// The client's modules stand in one direction: none imports, through any chain, one that imports it.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../src');
const LIB = join(SRC, 'lib');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path);
    return /\.(ts|svelte)$/.test(name) ? [path] : [];
  });
}

/** The module file an import names, or null for a package's. */
function target(from: string, spec: string): string | null {
  const base = spec.startsWith('$lib/') || spec === '$lib' ? join(LIB, spec.slice(4)) : spec.startsWith('.') ? resolve(dirname(from), spec) : null;
  if (base === null) return null;
  for (const candidate of [base, `${base}.ts`, `${base}.svelte.ts`, join(base, 'index.ts')]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

/** Every module each module imports (type-only imports included: they tie the files as much). */
function graph(): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const file of files(LIB)) {
    const text = readFileSync(file, 'utf8');
    const specs = [...text.matchAll(/^\s*(?:import|export)\b[^'"]*?\bfrom\s+['"]([^'"]+)['"]/gm)].map((m) => m[1]!);
    out.set(file, specs.map((s) => target(file, s)).filter((t): t is string => t !== null));
  }
  return out;
}

/** The circles of imports, each as its files from its first in path order. */
function circles(edges: Map<string, string[]>): string[][] {
  const found = new Map<string, string[]>();
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (file: string) => {
    state.set(file, 'open');
    path.push(file);
    for (const next of edges.get(file) ?? []) {
      if (state.get(next) === 'open') {
        const circle = path.slice(path.indexOf(next)).map((f) => relative(LIB, f));
        const first = circle.indexOf([...circle].sort()[0]!);
        const key = [...circle.slice(first), ...circle.slice(0, first)];
        found.set(key.join(' -> '), key);
      } else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, 'done');
  };
  for (const file of [...edges.keys()].sort()) if (!state.has(file)) visit(file);
  return [...found.values()];
}

describe('the modules of src/lib', () => {
  it('import each other in one direction only', () => {
    const edges = graph();
    // The reader finds imports at all: the data layer's stores import its news.
    expect(edges.get(join(LIB, 'stores/events.svelte.ts'))).toContain(join(LIB, 'data/news.svelte.ts'));
    expect(circles(edges)).toEqual([]);
  });
});
