// Reads what the built entry page loads: its module preloads and style sheets.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

/** @param {string} html */
export function preloads(html) {
  return [...html.matchAll(/<link href="([^"]+)" rel="modulepreload">/g)].map((m) => /** @type {string} */ (m[1]));
}

/** @param {string} html */
export function stylesheets(html) {
  return [...html.matchAll(/<link href="(\/_app\/[^"]+\.css)" rel="stylesheet">/g)].map((m) => /** @type {string} */ (m[1]));
}

/** @param {string} html */
export function fontPreloads(html) {
  return [...html.matchAll(/<link href="([^"]+)" rel="preload" as="font"/g)].map((m) => /** @type {string} */ (m[1]));
}

/** @param {string} buildDir */
export function entryPage(buildDir) {
  return readFileSync(join(buildDir, 'index.html'), 'utf8');
}
