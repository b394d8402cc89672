// After `vite build`: makes sure the fallback entry page preloads the start-up modules, the layout
// and everything they import, the web font's Latin subset, and links the layout's styles, so the
// first screen needs no second wave of requests (adding whatever a split build left out); then
// makes the compressed copies.
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compressFolder } from './compress.js';
import { entryPage, fontPreloads, preloads, stylesheets } from './entry.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = join(root, 'build');
/** @type {Record<string, {file: string, isEntry?: boolean, imports?: string[], css?: string[]}>} */
const manifest = JSON.parse(readFileSync(join(root, '.svelte-kit/output/client/.vite/manifest.json'), 'utf8'));

const entries = Object.keys(manifest).filter(
  (key) => key.endsWith('/client/entry.js') || key.endsWith('client-optimized/app.js') || key.endsWith('client-optimized/nodes/0.js')
);
// The client is built as one bundle (svelte.config.js): the page links it and its styles already.
const oneBundle = entries.length === 0 && preloads(entryPage(build)).length === 1;
if (!oneBundle && entries.length !== 3) {
  throw new Error(`expected the start, app and layout entries in the build manifest, found ${entries.join(', ')}`);
}

/** @type {Set<string>} */
const modules = new Set();
/** @type {Set<string>} */
const styles = new Set();
/** @param {string} key */
function visit(key) {
  const chunk = manifest[key];
  if (!chunk) throw new Error(`the build manifest has no chunk ${key}`);
  if (modules.has(`/${chunk.file}`)) return;
  modules.add(`/${chunk.file}`);
  for (const css of chunk.css ?? []) styles.add(`/${css}`);
  for (const dep of chunk.imports ?? []) visit(dep);
}
if (!oneBundle) entries.forEach(visit);

// The web font's Latin subset is asked beside the script: without it the first layout shapes every
// text with fallback fonts (a system font lookup each, slow on Linux) and lays it all out again
// once the font arrives.
const assets = join(build, '_app/immutable/assets');
const fonts = readdirSync(assets)
  .filter((name) => /^archivo-latin-wdth-normal\.[^.]+\.woff2$/.test(name))
  .map((name) => `/_app/immutable/assets/${name}`);
if (fonts.length !== 1) throw new Error(`expected one Latin web font in ${assets}, found ${fonts.length}`);

let html = entryPage(build);
const have = new Set([...preloads(html), ...stylesheets(html), ...fontPreloads(html)]);
const missing = [
  ...[...modules].filter((m) => !have.has(m)).map((m) => `<link href="${m}" rel="modulepreload">`),
  ...[...styles].filter((s) => !have.has(s)).map((s) => `<link href="${s}" rel="stylesheet">`),
  ...fonts.filter((f) => !have.has(f)).map((f) => `<link href="${f}" rel="preload" as="font" type="font/woff2" crossorigin>`)
];
if (missing.length > 0) {
  html = html.replace('</head>', `\t\t${missing.join('\n\t\t')}\n  </head>`);
  writeFileSync(join(build, 'index.html'), html);
  console.log(`after-build: added ${missing.length} preloads to index.html`);
}

// Last, once every file is final: the compressed copies the server sends to browsers that take them.
const sizes = compressFolder(build);
const kib = (/** @type {number} */ n) => `${(n / 1024).toFixed(1)} KiB`;
console.log(`after-build: ${sizes.files} text files, ${kib(sizes.before)}; as gzip ${kib(sizes.gz)}, as brotli ${kib(sizes.br)}`);
