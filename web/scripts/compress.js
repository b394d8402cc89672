// Precompressed copies of the client's text files, made once at build and embedded beside the
// originals: "x.js.gz" (gzip) and "x.js.br" (brotli), each only when it saves at least a tenth.
// The server picks one by the browser's Accept-Encoding; pictures and fonts are compressed already.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const TEXT = new Set(['.js', '.css', '.html', '.json', '.svg', '.webmanifest', '.txt', '.xml']);
const MIN_BYTES = 256;

/** @param {string} dir @returns {string[]} */
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name)) : [join(dir, e.name)]
  );
}

/** @param {Buffer} bytes */
export function compressions(bytes) {
  return {
    gz: gzipSync(bytes, { level: 9 }),
    br: brotliCompressSync(bytes, {
      params: {
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length
      }
    })
  };
}

/**
 * Writes the compressed copies for every text file under `dir`.
 * @param {string} dir
 * @returns {{ files: number, before: number, gz: number, br: number }} the originals' and the copies' sizes
 */
export function compressFolder(dir) {
  const totals = { files: 0, before: 0, gz: 0, br: 0 };
  for (const file of filesUnder(dir)) {
    if (!TEXT.has(extname(file)) || statSync(file).size < MIN_BYTES) continue;
    const bytes = readFileSync(file);
    const made = compressions(bytes);
    totals.files += 1;
    totals.before += bytes.length;
    for (const [ext, data] of /** @type {['gz' | 'br', Buffer][]} */ (Object.entries(made))) {
      const worth = data.length <= bytes.length * 0.9;
      if (worth) writeFileSync(`${file}.${ext}`, data);
      totals[ext] += worth ? data.length : bytes.length;
    }
  }
  return totals;
}
