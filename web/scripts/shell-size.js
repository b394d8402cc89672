// The shell's JavaScript (every module the entry page preloads), gzipped, against its budget.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { entryPage, preloads } from './entry.js';

export const BUDGET_BYTES = 150 * 1024;

const build = join(dirname(fileURLToPath(import.meta.url)), '..', 'build');
const modules = preloads(entryPage(build));
let total = 0;
for (const path of modules) total += gzipSync(readFileSync(join(build, path))).length;
const kb = (n) => (n / 1024).toFixed(1);
console.log(`shell JavaScript: ${modules.length} modules, ${kb(total)} KB gzipped (budget ${kb(BUDGET_BYTES)} KB)`);
if (modules.length === 0 || total > BUDGET_BYTES) {
  console.error(modules.length === 0 ? 'index.html preloads no module' : 'over budget');
  process.exit(1);
}
