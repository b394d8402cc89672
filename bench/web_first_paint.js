#!/usr/bin/env node
// First paint of the web client at phone size (390 x 844, touch), in headless Chromium against a
// real `morvel serve` (release build by default): cold (empty cache, no worker) and with the service
// worker installed (modules from its cache). Never a test: it only reports.
//   node bench/web_first_paint.js             # 15 runs of each
//   RUNS=30 MORVEL_BIN=build/dev/bin/morvel node bench/web_first_paint.js
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.MORVEL_BIN ??= resolve(root, 'build/release/bin/morvel');
const { VIEWPORTS, launchBrowser } = await import('../web/scripts/browser.js');
const { startServer } = await import('../web/tests/e2e/server.js');

const runs = Number(process.env.RUNS ?? 15);

/** @param {import('playwright-core').Page} page */
async function paints(page) {
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  return page.evaluate(() => ({
    fp: performance.getEntriesByName('first-paint')[0]?.startTime ?? NaN,
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN
  }));
}

/** @param {number[]} xs */
function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (/** @type {number} */ q) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? NaN;
  return `median ${at(0.5).toFixed(0)} ms, p90 ${at(0.9).toFixed(0)} ms, min ${s[0]?.toFixed(0)} ms`;
}

const server = await startServer({ music: false });
const browser = await launchBrowser();
try {
  const cold = { fp: [], fcp: [] };
  const warm = { fp: [], fcp: [] };
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ ...VIEWPORTS.phone, baseURL: server.url });
    const page = await context.newPage();
    await page.goto('/');
    const first = await paints(page);
    cold.fp.push(first.fp);
    cold.fcp.push(first.fcp);
    await page.evaluate(async () => {
      await navigator.serviceWorker.ready;
      if (!navigator.serviceWorker.controller) {
        await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));
      }
    });
    await page.goto('/tag');
    const again = await paints(page);
    warm.fp.push(again.fp);
    warm.fcp.push(again.fcp);
    await context.close();
  }
  console.log(`web client first paint at 390x844, ${runs} runs, server ${process.env.MORVEL_BIN}`);
  console.log(`  cold:        first paint ${summary(cold.fp)}; first contentful paint ${summary(cold.fcp)}`);
  console.log(`  with worker: first paint ${summary(warm.fp)}; first contentful paint ${summary(warm.fcp)}`);
} finally {
  await browser.close();
  await server.stop();
}
