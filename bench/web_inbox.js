#!/usr/bin/env node
// The Inbox page with 1,000 releases of 10 tracks each (hard links to a few generated tones), at
// phone size in headless Chromium against a real `morvel serve`. Never a test: it only reports.
//   1. first load of /inbox until interactive (list drawn, no long task running, ↓ moves the focus),
//      cold and with the service worker, then cold on a phone with a 4x slower CPU and on a desktop,
//      and the JavaScript bytes as sent; each beside the anchor, the same page of a second server
//      with 4 releases, loaded in turn with it;
//   2. audio start: from the keypress on a play button to the element's "playing", 20 tries;
//   3. the longest task while scrolling the list and while keeping track after track by keyboard.
//   node bench/web_inbox.js                 # release build, 10 runs of the first load
//   RUNS=5 MORVEL_BIN=build/dev/bin/morvel node bench/web_inbox.js
import { execFileSync } from 'node:child_process';
import { linkSync, mkdirSync, utimesSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.MORVEL_BIN ??= resolve(root, 'build/release/bin/morvel');
const { VIEWPORTS, launchBrowser } = await import('../web/scripts/browser.js');
const { startServer, tone } = await import('../web/tests/e2e/server.js');

const runs = Number(process.env.RUNS ?? 10);
const RELEASES = 1000;
const ANCHOR_RELEASES = 4;
const TRACKS = 10;

/** @param {number} releases @returns {(dir: string) => void} */
const fill = (releases) => (dir) => {
  const sources = join(dir, 'tones');
  mkdirSync(sources);
  const files = ['mp3', 'flac'].map((ext, i) => {
    const file = join(sources, `tone.${ext}`);
    tone(file, { artist: 'Bench', title: `Tone ${ext}` }, 300 + 100 * i, 20);
    const hourAgo = new Date(Date.now() - 3600_000);
    utimesSync(file, hourAgo, hourAgo);
    return file;
  });
  for (let r = 0; r < releases; r++) {
    const folder = join(dir, 'Inbox', `Artist ${r} - Release ${r} (2026) [WEB]`);
    mkdirSync(folder, { recursive: true });
    for (let t = 1; t <= TRACKS; t++) {
      const source = files[t % files.length];
      linkSync(source, join(folder, `${String(t).padStart(2, '0')} Artist ${r} - Track ${t}.${source.split('.').pop()}`));
    }
  }
};

/** A context whose start-up documents that this server lacks get a minimal answer. */
async function newContext(
  /** @type {import('playwright-core').Browser} */ browser,
  /** @type {string} */ url,
  /** @type {'phone' | 'desktop'} */ size = 'phone'
) {
  const context = await browser.newContext({ ...VIEWPORTS[size], baseURL: url });
  await context.addInitScript(WATCH);
  // Routing passes every request of the page through this script (~100 ms each at a phone's first
  // load), so it is set up only for a server that lacks those documents.
  if (!(await serverHasStartDocuments(url))) await routeStartDocuments(context);
  return context;
}

/** Whether this server answers the start-up documents an older one lacked. */
async function serverHasStartDocuments(/** @type {string} */ url) {
  const answers = await Promise.all(['/api/taxonomy', '/api/inbox/destinations'].map((path) => fetch(url + path)));
  return answers.every((a) => a.status !== 404);
}

async function routeStartDocuments(/** @type {import('playwright-core').BrowserContext} */ context) {
  await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.fulfill({ status: 200, contentType: 'text/css', body: '' }));
  await context.route(/\/api\/(taxonomy|inbox\/destinations)$/, async (route) => {
    const response = await route.fetch();
    if (response.status() !== 404) return route.fulfill({ response });
    const body = route.request().url().endsWith('/taxonomy')
      ? { standard: { name: '', version: '' }, energies: [], families: [], genres: [], labels: [] }
      : { today: '', recent: [] };
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
}

/** @param {number[]} xs */
function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (/** @type {number} */ q) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? NaN;
  return `median ${at(0.5).toFixed(0)} ms, p95 ${at(0.95).toFixed(0)} ms, max ${s.at(-1)?.toFixed(0)} ms`;
}

// Long tasks and the audio element, recorded from the page's start.
const WATCH = () => {
  const w = /** @type {any} */ (window);
  w.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.__long.push({ start: e.startTime, end: e.startTime + e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (!w.__audio) {
      w.__audio = this;
      this.addEventListener('playing', () => (w.__playing = performance.now()));
    }
    return play.call(this);
  };
  addEventListener('keydown', () => (w.__key = performance.now()), true);
};


/** A page whose CPU runs `rate` times slower (1: as it is). */
async function slowed(/** @type {import('playwright-core').BrowserContext} */ context, /** @type {number} */ rate) {
  const page = await context.newPage();
  if (rate > 1) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate });
  }
  return page;
}

/** When the page became interactive, and what its list request took and its scripts weighed. */
async function interactive(/** @type {import('playwright-core').Page} */ page) {
  const started = Date.now();
  await page.goto('/inbox');
  try {
    await page.locator('a.release').first().waitFor();
  } catch (e) {
    console.log(await page.evaluate(() => document.body.innerText.slice(0, 500)));
    throw e;
  }
  await page.locator('a.release').first().focus();
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.activeElement === document.querySelectorAll('a.release')[1]);
  // Interactive once no long task runs at that moment; the list request's own time is reported apart.
  const { at, list, sent } = await page.evaluate(() => {
    const now = performance.now();
    const w = /** @type {any} */ (window);
    const busyUntil = Math.max(0, ...w.__long.filter((/** @type {any} */ t) => t.end > now - 50).map((/** @type {any} */ t) => t.end));
    const request = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/inbox/releases'));
    const sent = performance
      .getEntriesByType('resource')
      .filter((e) => e.name.endsWith('.js'))
      .reduce((n, e) => n + /** @type {PerformanceResourceTiming} */ (e).transferSize, 0);
    return { at: Math.max(now, busyUntil), list: request ? request.duration : NaN, sent };
  });
  return { at: Number.isFinite(at) ? at : Date.now() - started, list, sent };
}

// The first loads, each name's times for the full page and for the anchor.
/** @type {Record<string, { full: number[], anchor: number[] }>} */
const loads = {};
/** @type {number[]} */
const lists = [];
/** @type {number[]} */
const scriptBytes = [];
/** Records one first load of the full page or of the anchor under `name`. */
async function record(/** @type {string} */ name, /** @type {boolean} */ full, /** @type {import('playwright-core').Page} */ page) {
  const { at, list, sent } = await interactive(page);
  loads[name] ??= { full: [], anchor: [] };
  loads[name][full ? 'full' : 'anchor'].push(at);
  if (full) {
    lists.push(list);
    if (sent > 0) scriptBytes.push(sent);
  }
}

console.log(`Making ${RELEASES} releases of ${TRACKS} tracks and scanning them, and the anchor's ${ANCHOR_RELEASES}…`);
const server = await startServer({ music: false, prepare: fill(RELEASES) });
const anchor = await startServer({ music: false, prepare: fill(ANCHOR_RELEASES) });
const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
try {
  // Cold and with the service worker at 390x844, then a phone with its CPU 4x slower and a desktop
  // as it is (cold loads); the full page and the anchor in turn.
  for (let i = 0; i < runs; i++) {
    for (const [full, url] of /** @type {[boolean, string][]} */ ([[true, server.url], [false, anchor.url]])) {
      const context = await newContext(browser, url);
      const page = await context.newPage();
      await record('390x844, cold', full, page);
      await page.evaluate(async () => {
        await navigator.serviceWorker.ready;
        if (!navigator.serviceWorker.controller) {
          await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));
        }
      });
      await record('390x844, with the service worker', full, page);
      await context.close();
      for (const [name, size, rate] of /** @type {[string, 'phone' | 'desktop', number][]} */ ([
        ['phone 390x844, 4x CPU slowdown (cold)', 'phone', 4],
        ['desktop 1440x900 (cold)', 'desktop', 1]
      ])) {
        const c = await newContext(browser, url, size);
        await record(name, full, await slowed(c, rate));
        await c.close();
      }
    }
  }

  const context = await newContext(browser, server.url);
  const page = await context.newPage();
  await page.goto('/inbox?f=Inbox&r=' + encodeURIComponent('Artist 5 - Release 5 (2026) [WEB]'));
  await page.locator('.view .tracks .play').first().waitFor();
  const starts = [];
  for (let i = 0; i < 20; i++) {
    await page.evaluate(() => ((/** @type {any} */ (window)).__playing = 0));
    const button = page.locator('.view .tracks .play').nth(i % TRACKS);
    await button.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => (/** @type {any} */ (window)).__playing > 0);
    starts.push(await page.evaluate(() => (/** @type {any} */ (window)).__playing - (/** @type {any} */ (window)).__key));
  }

  await page.goto('/inbox');
  await page.locator('a.release').first().waitFor();
  await page.evaluate(() => ((/** @type {any} */ (window)).__long = []));
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 800);
  await page.waitForTimeout(500);
  const scrollLong = await page.evaluate(() => Math.max(0, ...(/** @type {any} */ (window)).__long.map((/** @type {any} */ t) => t.end - t.start)));

  await page.locator('a.release').first().click();
  await page.locator('.view .tracks .play').first().click();
  await page.evaluate(() => ((/** @type {any} */ (window)).__long = []));
  for (let i = 0; i < 8; i++) {
    await page.locator('.view').focus();
    await page.keyboard.press('Enter');
    await page.waitForTimeout(400);
  }
  const keepLong = await page.evaluate(() => Math.max(0, ...(/** @type {any} */ (window)).__long.map((/** @type {any} */ t) => t.end - t.start)));

  console.log(`/inbox with ${RELEASES} releases, ${runs} runs, server ${process.env.MORVEL_BIN}`);
  for (const [name, { full, anchor: small }] of Object.entries(loads)) {
    console.log(`  interactive, ${name}: ${summary(full)}; anchor (${ANCHOR_RELEASES} releases): ${summary(small)}`);
  }
  console.log(`  of which the list request (GET /api/inbox/releases): ${summary(lists)}`);
  console.log(`  JavaScript as sent on a cold load: ${(Math.max(...scriptBytes) / 1024).toFixed(1)} KiB`);
  console.log(`  audio start after the keypress, 20 tries: ${summary(starts)}`);
  console.log(`  longest task while scrolling: ${scrollLong.toFixed(0)} ms; while keeping 8 tracks: ${keepLong.toFixed(0)} ms`);
} finally {
  await browser.close();
  await server.stop();
  await anchor.stop();
}
