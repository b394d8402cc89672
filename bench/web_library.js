#!/usr/bin/env node
// The Library page with 100,000 library tracks (hard links to one short tone, given varied titles,
// genres, energies, BPMs and keys in the database), in headless Chromium against a real
// `morvel serve`. Never a test: it only reports.
//   1. first load of /library: the first screen (rows and code counts drawn), then all 5,000 rows;
//      the first screen beside the anchor, the same page of a second server with 4 library tracks,
//      loaded in turn with it;
//   2. scrolling at 390x844 and 1440x900: frames per second and the longest task, with the page's
//      5,000 rows and with the table fed 100,000 rows (the track list answered here);
//   3. the longest task of a sort, a filter, clearing the filters and a selection change (100,000 rows),
//      and the click's time to the next paint (Event Timing; 0 when under 16 ms);
//   4. picking an energy and a genre by key on the track page: keypress to the next frame.
//   node bench/web_library.js                 # release build, 5 runs of the first load
//   RUNS=3 MORVEL_BIN=build/dev/bin/morvel node bench/web_library.js
//   STEP_PAUSE_MS=27 node bench/web_library.js   # a slower scroll
// Two built clients (`vite build` output folders) side by side, against the same server: each is
// served by a small front of its own that passes /api to the server; only step 3 and a bulk like and
// unlike of the 5,000 rows loaded (in one tab, another watching) run, ROUNDS times, the clients
// taking turns (A B, B A, …). TRACE=folder saves a trace of each change there (for
// Chromium's DevTools, Performance panel).
//   CLIENTS=main=/tmp/main/web/build,new=web/build ROUNDS=5 node bench/web_library.js
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.MORVEL_BIN ??= resolve(root, 'build/release/bin/morvel');
const { VIEWPORTS, launchBrowser } = await import('../web/scripts/browser.js');
const { libraryTones, startServer } = await import('../web/tests/e2e/server.js');

const runs = Number(process.env.RUNS ?? 5);
// The pause after each wheel step is awaited (a longer one compares builds at the same scroll pace).
const STEP_PAUSE_MS = Number(process.env.STEP_PAUSE_MS ?? 16);
const TRACKS = 100_000;
const BATCHES = 100;
const ANCHOR_TRACKS = 4;
const ROUNDS = Number(process.env.ROUNDS ?? 5);
const TRACE = process.env.TRACE ? resolve(process.env.TRACE) : null;
/** @type {[string, string][]} name and folder of each client to compare */
const CLIENTS = (process.env.CLIENTS ?? '')
  .split(',')
  .filter(Boolean)
  .map((c) => /** @type {[string, string]} */ ([c.slice(0, c.indexOf('=')), resolve(c.slice(c.indexOf('=') + 1))]));

/** `tracks` library tracks in `batches` batches. @param {number} tracks @param {number} batches */
const fill = (tracks, batches) => (/** @type {string} */ dir) => libraryTones(dir, tracks, batches);

// Varied tags, straight into the database (tag writes of 100,000 hard links would copy them all).
const CODES = ['DNB', 'DNB.LIQ', 'HSE', 'THS', 'MIN', 'BRK', 'UKG', 'DWN', 'AMB', 'PRG', ''];
const UPDATE = `PRAGMA busy_timeout = 20000;
UPDATE tracks SET
  title = 'Track ' || (rowid * 7919 % 100003),
  artist = 'Artist ' || (rowid % 997),
  genre_code = NULLIF(CASE rowid % ${CODES.length} ${CODES.map((c, i) => `WHEN ${i} THEN '${c}'`).join(' ')} END, ''),
  energy = rowid % 6,
  bpm = 110 + rowid % 70,
  musical_key = (1 + rowid % 12) || CASE rowid % 2 WHEN 0 THEN 'A' ELSE 'B' END,
  rating = rowid % 6,
  liked = (rowid % 7 = 0),
  duration_ms = 180000 + rowid % 240000;`;

/** @param {number[]} xs */
function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (/** @type {number} */ q) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? NaN;
  return `median ${at(0.5).toFixed(0)} ms, p95 ${at(0.95).toFixed(0)} ms, max ${s.at(-1)?.toFixed(0)} ms`;
}

// Long tasks and frames, recorded from the page's start.
const WATCH = () => {
  const w = /** @type {any} */ (window);
  w.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.__long.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
  // Event Timing: a click's time from the press to the next paint (entries of 16 ms and more).
  w.__clicks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.name === 'click') w.__clicks.push(e.duration);
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
  w.__frames = [];
  const frame = (/** @type {number} */ t) => {
    w.__frames.push(t);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
};

/** @param {import('playwright-core').Page} page */
const reset = (page) =>
  page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__long = [];
    w.__frames = [];
    w.__clicks = [];
  });
/** @param {import('playwright-core').Page} page */
const longest = (page) => page.evaluate(() => Math.max(0, ...(/** @type {any} */ (window)).__long));
/** The longest click to paint since the last reset (0: under 16 ms). @param {import('playwright-core').Page} page */
const clickToPaint = (page) => page.evaluate(() => Math.max(0, ...(/** @type {any} */ (window)).__clicks));

/** Waits until a second and a half passed without a long task (the list parsed and drawn). */
async function settle(/** @type {import('playwright-core').Page} */ page) {
  for (let i = 0; i < 40; i++) {
    await reset(page);
    await page.waitForTimeout(1500);
    if ((await longest(page)) === 0) return;
  }
}

/** @param {import('playwright-core').Page} page */
async function scroll(page) {
  await page.mouse.move(700, 500);
  await reset(page);
  const started = await page.evaluate(() => performance.now());
  for (let i = 0; i < 60; i++) {
    await page.mouse.wheel(0, 600);
    await page.waitForTimeout(STEP_PAUSE_MS);
  }
  await page.waitForTimeout(300);
  return page.evaluate((from) => {
    const w = /** @type {any} */ (window);
    const frames = w.__frames.filter((/** @type {number} */ t) => t >= from);
    const gaps = frames.slice(1).map((/** @type {number} */ t, /** @type {number} */ i) => t - frames[i]);
    const seconds = (frames.at(-1) - frames[0]) / 1000;
    const reloads = performance.getEntriesByType('resource').filter((e) => e.startTime >= from && /\/api\/(tracks|library\/counts)\?/.test(e.name)).length;
    return { fps: (frames.length - 1) / seconds, seconds, worstFrame: Math.max(0, ...gaps), long: Math.max(0, ...w.__long), rows: document.querySelectorAll('.table .row').length, reloads };
  }, started);
}

/** The tracks list answered with `count` made-up tracks. */
function fakeTracks(/** @type {number} */ count) {
  const tracks = [];
  for (let i = 0; i < count; i++) {
    tracks.push({
      id: `fake-${i}`, file_name: `Track ${i}.mp3`, size: 8_000_000, format: 'mp3', folder: 'Library', role: 'library',
      batch: `2026${String(1 + (i % 12)).padStart(2, '0')}01`, release_dir: null, track_no: null, first_seen_at: 1_790_000_000 + i,
      kept_at: null, duration_ms: 180_000 + (i % 240_000), artist: `Artist ${i % 997}`, title: `Track ${(i * 7919) % 100_003}`,
      mix: null, label: null, year: null, bpm: 110 + (i % 70), musical_key: `${1 + (i % 12)}${i % 2 ? 'B' : 'A'}`,
      genre_code: CODES[i % CODES.length] || null, energy: i % 6, rating: i % 6, liked: i % 7 === 0, original_album: null,
      state: 'ok', labels: [], to_confirm: false, foreign_code: null
    });
  }
  return JSON.stringify({ tracks, total: count });
}

const TYPES = /** @type {Record<string, string>} */ ({ '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.webmanifest': 'application/manifest+json' });

/**
 * A front that serves a built client from `folder` and passes /api to the server at `target`.
 * @param {string} folder @param {string} target
 * @returns {Promise<{ url: string, close: () => void }>}
 */
async function clientFront(folder, target) {
  const to = new URL(target);
  const front = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://front').pathname;
    if (!path.startsWith('/api/')) {
      let file = join(folder, decodeURIComponent(path));
      const isFile = () => {
        try {
          return statSync(file).isFile();
        } catch {
          return false;
        }
      };
      if (!file.startsWith(folder) || !isFile()) file = join(folder, 'index.html');
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-cache' });
      res.end(readFileSync(file));
      return;
    }
    const ahead = request({ host: to.hostname, port: to.port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      res.flushHeaders();
      answer.pipe(res);
    });
    ahead.on('error', () => res.destroy());
    req.pipe(ahead);
  });
  await new Promise((r) => front.listen(0, '127.0.0.1', () => r(undefined)));
  const address = /** @type {import('node:net').AddressInfo} */ (front.address());
  return {
    url: `http://127.0.0.1:${address.port}`,
    close: () => {
      front.closeAllConnections();
      front.close();
    }
  };
}

console.log(`Making ${TRACKS} library tracks and scanning them, and the anchor's ${ANCHOR_TRACKS}…`);
const server = await startServer({ music: false, prepare: fill(TRACKS, BATCHES) });
const anchor = await startServer({ music: false, prepare: fill(ANCHOR_TRACKS, 1) });
for (const s of [server, anchor]) execFileSync('sqlite3', [join(s.root, 'data', 'morvel.db')], { input: UPDATE });
const browser = await launchBrowser();
try {
  /** @param {keyof typeof VIEWPORTS} size */
  const newPage = async (size, url = server.url) => {
    const context = await browser.newContext({ ...VIEWPORTS[size], baseURL: url, serviceWorkers: 'block' });
    await context.addInitScript(WATCH);
    await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.fulfill({ status: 200, contentType: 'text/css', body: '' }));
    return { context, page: await context.newPage() };
  };

  /**
   * The longest task and the click's time to the next paint of each change of the table, in turn on
   * one page; the table fed `fed` rows when not 0. With TRACE, each change's trace is saved as
   * `<label>-<rows>-<change>.json`.
   * @param {import('playwright-core').Page} page @param {number} fed @param {string} label
   * @returns {Promise<[string, number, number][]>}
   */
  const changes = async (page, fed, label) => {
    const list = /** @type {[string, () => Promise<void>][]} */ ([
      ['sort by BPM', () => page.getByRole('button', { name: /^BPM/ }).click()],
      ['sort by key', () => page.getByRole('button', { name: /^Key/ }).click()],
      ['filter: a family', () => page.locator('.families button').nth(9).click()],
      ['filter: liked', () => page.getByRole('button', { name: 'Liked' }).click()],
      ['clear the filters', () => page.getByRole('button', { name: 'Clear filters' }).click()],
      ['select one row', () => page.locator('.table .row:not(.headrow) input[type=checkbox]').first().click()],
      ['select all', () => page.getByRole('checkbox', { name: 'Select all' }).click()]
    ]);
    if (TRACE) mkdirSync(TRACE, { recursive: true });
    /** @type {[string, number, number][]} */
    const out = [];
    // With the table fed here, a filter's new request would be this script's own 100,000 rows again.
    for (const [name, run] of list.filter(([n]) => !fed || !/^(filter|clear)/.test(n))) {
      await settle(page);
      await reset(page);
      const path = TRACE && join(TRACE, `${label}-${fed || 5000}-${name.replace(/\W+/g, '-')}.json`);
      if (path) await browser.startTracing(page, { path, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'disabled-by-default-v8.cpu_profiler'] });
      await run();
      await page.waitForTimeout(600);
      if (path) await browser.stopTracing();
      out.push([name, await longest(page), await clickToPaint(page)]);
    }
    return out;
  };

  /**
   * A bulk like, then unlike, of the 5,000 rows loaded, made in one tab while another watches: the
   * longest task of each tab from the press until both have asked for their list again and drawn it.
   * @param {string} url @returns {Promise<[string, string, number][]>}
   */
  const bulkEdit = async (url) => {
    const tabs = [await newPage('desktop', url), await newPage('desktop', url)];
    /** @type {[string, string, number][]} */
    const out = [];
    try {
      for (const { page } of tabs) {
        await page.goto('/library');
        await page.locator('.head .total').filter({ hasText: `${TRACKS} tracks, showing the first 5000` }).waitFor({ timeout: 120_000 });
      }
      const editing = tabs[0].page;
      await editing.getByRole('checkbox', { name: 'Select all' }).click();
      const bar = editing.getByRole('toolbar', { name: 'Selected tracks' });
      for (const [button, hearts] of /** @type {const} */ ([['Like', true], ['Unlike', false]])) {
        for (const { page } of tabs) await settle(page);
        for (const { page } of tabs) await reset(page);
        await bar.getByRole('button', { name: button, exact: true }).click();
        for (const { page } of tabs) {
          const drawn = page.locator('.table .row:not(.headrow) .col-rating');
          for (let i = 0; i < 600; i++) {
            const liked = await drawn.filter({ hasText: '\u2665' }).count();
            if ((hearts ? liked === (await drawn.count()) : liked === 0) && (await drawn.count()) > 0) break;
            await page.waitForTimeout(100);
          }
        }
        // The drawing that follows the list, and anything after it.
        await editing.waitForTimeout(1500);
        out.push([`bulk ${button.toLowerCase()} of the 5,000 rows`, 'editing', await longest(editing)]);
        out.push([`bulk ${button.toLowerCase()} of the 5,000 rows`, 'watching', await longest(tabs[1].page)]);
      }
    } finally {
      for (const { context } of tabs) await context.close();
    }
    return out;
  };

  if (CLIENTS.length > 0) {
    // Step 3 and a bulk edit only, for each client in turn.
    const fronts = await Promise.all(CLIENTS.map(([, folder]) => clientFront(folder, server.url)));
    /** @type {Map<string, number[]>} */
    const figures = new Map();
    try {
      for (let round = 0; round < ROUNDS; round++) {
        const order = CLIENTS.map((c, i) => /** @type {const} */ ([c[0], fronts[i]]));
        if (round % 2) order.reverse();
        for (const [name, front] of order) {
          for (const fed of [0, TRACKS]) {
            const { context, page } = await newPage('desktop', front.url);
            if (fed) {
              const body = fakeTracks(fed);
              await context.route(/\/api\/tracks\?/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body }));
            }
            await page.goto('/library');
            await page.locator('.table .row:not(.headrow)').first().waitFor({ timeout: 60_000 });
            for (const [change, ms, paint] of await changes(page, fed, `${name}-${round}`)) {
              const what = `${change} with ${fed ? '100,000' : 'the page\u2019s 5,000'} rows`;
              for (const [key, value] of [[`${what}\u0000${name}`, ms], [`${what}, click to paint\u0000${name}`, paint]]) {
                figures.set(key, [...(figures.get(key) ?? []), value]);
              }
            }
            await context.close();
          }
          for (const [change, tab, ms] of await bulkEdit(front.url)) {
            const key = `${change}, ${tab} tab\u0000${name}`;
            figures.set(key, [...(figures.get(key) ?? []), ms]);
          }
        }
        console.log(`  round ${round + 1} of ${ROUNDS} done`);
      }
    } finally {
      for (const f of fronts) f.close();
    }
    console.log(`The longest task (and the click's time to the next paint) of each change, desktop, ${ROUNDS} rounds, clients in turn (ms, in run order; median):`);
    for (const [key, values] of figures) {
      const [change, name] = key.split('\u0000');
      const median = [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;
      console.log(`  ${change}, ${name}: ${values.map((v) => v.toFixed(0)).join(' ')}; median ${median.toFixed(0)}`);
    }
  } else {
    const firstScreens = [];
    const anchorScreens = [];
    const loads = [];
    const firstPages = [];
    const trackRequests = [];
    const countRequests = [];
    /** The first screen: its rows and the family counts drawn, timed from the navigation's start. */
    const firstScreen = async (/** @type {import('playwright-core').Page} */ page) => {
      await page.goto('/library');
      await page.waitForFunction(
        () => document.querySelector('.table .row:not(.headrow)') && document.querySelectorAll('.families .count').length > 1,
        null,
        { timeout: 60_000, polling: 'raf' }
      );
      return page.evaluate(() => performance.now());
    };
    for (let i = 0; i < runs; i++) {
      const small = await newPage('desktop', anchor.url);
      anchorScreens.push(await firstScreen(small.page));
      await small.context.close();
      const { context, page } = await newPage('desktop');
      firstScreens.push(await firstScreen(page));
      await page.waitForFunction(() => /showing the first 5000/.test(document.querySelector('.head .total')?.textContent ?? ''), null, { timeout: 60_000, polling: 'raf' });
      loads.push(await page.evaluate(() => performance.now()));
      const times = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => [e.name, e.duration]));
      const path = (/** @type {unknown} */ name) => new URL(String(name)).pathname;
      for (const [name, duration] of times) {
        if (path(name) === '/api/tracks') (/[?&](offset|after)=/.test(String(name)) ? trackRequests : firstPages).push(Number(duration));
        if (path(name) === '/api/library/counts') countRequests.push(Number(duration));
      }
      await context.close();
    }
    console.log(`/library with ${TRACKS} library tracks at 1440x900, ${runs} runs, server ${process.env.MORVEL_BIN}`);
    console.log(`  first screen (its rows and the counts drawn): ${summary(firstScreens)}; anchor (${ANCHOR_TRACKS} tracks): ${summary(anchorScreens)}`);
    console.log(`  all 5,000 rows loaded: ${summary(loads)}`);
    console.log(`  GET /api/tracks, first page: ${summary(firstPages)}; each further page: ${summary(trackRequests)}; GET /api/library/counts: ${summary(countRequests)}`);

    for (const size of /** @type {const} */ (['phone', 'desktop'])) {
      for (const fed of [0, TRACKS]) {
        const { context, page } = await newPage(size);
        if (fed) {
          const body = fakeTracks(fed);
          await context.route(/\/api\/tracks\?/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body }));
        }
        await page.goto('/library');
        await page.locator('.table .row:not(.headrow)').first().waitFor({ timeout: 60_000 });
        await settle(page);
        const s = await scroll(page);
        console.log(
          `  scroll at ${size} with ${fed ? `the table fed ${fed}` : 'the page\u2019s 5,000'} rows: ${s.fps.toFixed(1)} fps over ${s.seconds.toFixed(2)} s, worst frame ${s.worstFrame.toFixed(0)} ms, longest task ${s.long.toFixed(0)} ms, ${s.rows} rows drawn, ${s.reloads} list or count requests meanwhile`
        );
        if (size === 'desktop') {
          await page.evaluate(() => window.scrollTo(0, 0));
          for (const [name, ms, paint] of await changes(page, fed, 'server')) {
            console.log(`  ${name} with ${fed ? '100,000' : 'the page\u2019s 5,000'} rows: longest task ${ms.toFixed(0)} ms, click to paint ${paint.toFixed(0)} ms`);
          }
        }
        await context.close();
      }
    }

    // Energy and genre by key on a library track that isn't tagged yet.
    const { page } = await newPage('desktop');
    const list = await (await page.request.get(`${server.url}/api/tracks?role=library&untagged=true&limit=1000`)).json();
    const energyKeys = [];
    const genreKeys = [];
    for (const t of list.tracks.filter((/** @type {any} */ x) => !x.genre_code && x.energy === 0).slice(0, 10)) {
      await page.goto(`/track/${encodeURIComponent(t.id)}`);
      await page.getByRole('radiogroup', { name: 'Energy' }).waitFor();
      await page.evaluate(() => {
        const w = /** @type {any} */ (window);
        w.__shown = 0;
        addEventListener('keydown', () => (w.__key = performance.now()), true);
        new MutationObserver(() => {
          if (!w.__shown && document.querySelector('[role=radio][aria-checked=true]')) requestAnimationFrame((t) => (w.__shown = t));
        }).observe(document.body, { subtree: true, attributes: true });
      });
      await page.keyboard.press('3');
      await page.waitForFunction(() => (/** @type {any} */ (window)).__shown > 0);
      energyKeys.push(await page.evaluate(() => (/** @type {any} */ (window)).__shown - (/** @type {any} */ (window)).__key));
      await page.keyboard.press('g');
      await page.keyboard.type('dnb');
      await page.evaluate(() => {
        const w = /** @type {any} */ (window);
        w.__shown = 0;
        new MutationObserver(() => {
          if (!w.__shown && document.querySelector('.picked, .card[aria-pressed=true]')) requestAnimationFrame((t) => (w.__shown = t));
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
      });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => (/** @type {any} */ (window)).__shown > 0);
      genreKeys.push(await page.evaluate(() => (/** @type {any} */ (window)).__shown - (/** @type {any} */ (window)).__key));
    }
    console.log(`  energy by key to the next frame: ${summary(energyKeys)}; genre by Enter in the list: ${summary(genreKeys)}`);
  }
} finally {
  await browser.close();
  await server.stop();
  await anchor.stop();
}
