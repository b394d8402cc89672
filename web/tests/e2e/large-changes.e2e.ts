// An open Library of 100,000 tracks and large changes, made in it or elsewhere: each tab answers a
// bulk edit with one refresh after it (never one per track) and asks only for what it shows. Each
// tab's longest task is printed, not checked (a busy machine decides it; bench/ holds the figures):
// long tasks are those the browser reports (50 ms and longer, so none is 0).
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, closeAll, open, quiet, useServer } from './fixture';
import { largeLibrary } from './server.js';

const TRACKS = 100_000;
const PAGE = 5000;
// A tab asks for its shown list again in the pages of its first fill (1,200 rows each).
const RELOAD = Array<string>(Math.ceil(PAGE / 1200)).fill('/api/tracks');
const env = useServer(largeLibrary(TRACKS, 100), [], 300_000);
afterEach(closeAll);

interface Tab {
  page: Page;
  /** The API requests since the last `reset`, as "path" or "path ids=n" (n: the ids it names). */
  asked: string[];
  /** Statuses other than 200 and 204 of those requests. */
  refused: string[];
}

async function libraryTab(): Promise<Tab> {
  const { page, context } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
  await context.addInitScript(() => {
    const w = window as unknown as { __long: number[] };
    w.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__long.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  const tab: Tab = { page, asked: [], refused: [] };
  const named = (url: URL) => {
    const ids = url.searchParams.get('ids');
    return ids === null ? url.pathname : `${url.pathname} ids=${ids.split(',').length}`;
  };
  const api = (url: URL) => url.pathname.startsWith('/api/') && url.pathname !== '/api/events' && !url.pathname.endsWith('/art');
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (api(url)) tab.asked.push(named(url));
  });
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (api(url) && r.status() !== 200 && r.status() !== 204) tab.refused.push(`${r.status()} ${named(url)}`);
  });
  await page.goto('/library');
  await expect
    .poll(() => page.locator('.head .total').textContent(), { timeout: 90_000 })
    .toBe(`${TRACKS} tracks, showing the first ${PAGE}`);
  return tab;
}

/** Waits until the tabs ask nothing more, then forgets what they asked and their long tasks. */
async function reset(tabs: Tab[]) {
  // An event's requests go 250 ms after it: quiet twice, that long apart.
  for (const tab of tabs) await quiet(tab.page, tab.asked);
  await tabs[0]!.page.waitForTimeout(500);
  for (const tab of tabs) await quiet(tab.page, tab.asked);
  for (const tab of tabs) {
    tab.asked.length = 0;
    tab.refused.length = 0;
    await tab.page.evaluate(() => ((window as unknown as { __long: number[] }).__long = []));
  }
}

const longest = (tab: Tab) => tab.page.evaluate(() => Math.max(0, ...(window as unknown as { __long: number[] }).__long));

/** Waits for the server's first scan of every folder (its 100,000 files found unchanged). */
async function scanned(page: Page) {
  const folders = async () => (await (await page.request.get(`${env.server.url}/api/folders`)).json()) as { scan: unknown }[];
  await expect.poll(async () => (await folders()).every((f) => f.scan !== null), { timeout: 600_000, interval: 2000 }).toBe(true);
}

// A busy machine may take its time over a 5,000-track edit: what counts is what each tab asks and
// how long its tasks take, not when.
const SLOW = { timeout: 120_000 };

describe('a Library of 100,000 tracks open in two tabs', () => {
  it('follows a bulk edit, its own or another client\u2019s, with one short refresh per tab', { timeout: 1_200_000 }, async () => {
    const editing = await libraryTab();
    await scanned(editing.page);
    const other = await libraryTab();
    const tabs = [editing, other];
    await editing.page.getByRole('checkbox', { name: 'Select all' }).click();
    await editing.page.getByRole('toolbar', { name: 'Selected tracks' }).waitFor();

    // Like and unlike the 5,000 rows loaded: one event past the id limit, so each tab asks for its
    // list once (in pages), 250 ms after it; the batch and code counts don't move.
    for (const [button, hearts] of [['Like', true], ['Unlike', false]] as const) {
      await reset(tabs);
      const edited = editing.page.waitForResponse((r) => new URL(r.url()).pathname === '/api/tracks/bulk', SLOW);
      await editing.page.getByRole('toolbar', { name: 'Selected tracks' }).getByRole('button', { name: button, exact: true }).click();
      expect((await edited).status()).toBe(200);
      for (const tab of tabs) {
        await expect.poll(() => tab.asked.filter((a) => a === '/api/tracks').length, SLOW).toBe(RELOAD.length);
        await quiet(tab.page, tab.asked);
        // Every row drawn shows the edit.
        const drawn = tab.page.locator('.table .row:not(.headrow) .col-rating');
        await expect
          .poll(async () => {
            const all = await drawn.count();
            return [await drawn.filter({ hasText: '♥' }).count(), all > 0];
          }, SLOW)
          .toEqual([hearts ? await drawn.count() : 0, true]);
        console.log('longest task:', await longest(tab), 'ms');
      }
      expect(editing.asked).toEqual(['/api/tracks/bulk', ...RELOAD]);
      expect(other.asked).toEqual(RELOAD);
    }

    // Another client likes the newest 1,000: the event names them all, each tab asks for those it
    // holds (all of them) in requests that fit, and nothing else.
    const newest = (await (await other.page.request.get(`${env.server.url}/api/tracks?role=library&sort=added&limit=1000`)).json()) as {
      tracks: { id: string }[];
    };
    await reset(tabs);
    const reply = await other.page.request.post(`${env.server.url}/api/tracks/bulk`, {
      data: { ids: newest.tracks.map((t) => t.id), patch: { liked: true } }
    });
    expect(reply.ok()).toBe(true);
    for (const tab of tabs) {
      await expect.poll(() => tab.asked.length, SLOW).toBeGreaterThan(0);
      await quiet(tab.page, tab.asked);
      expect(tab.refused).toEqual([]);
      const pieces = tab.asked.map((a) => /^\/api\/tracks ids=(\d+)$/.exec(a)?.[1]);
      expect(pieces.every((n) => n !== undefined), tab.asked.join(', ')).toBe(true);
      expect(pieces.reduce((sum, n) => sum + Number(n), 0)).toBe(1000);
      expect(pieces.length).toBeLessThanOrEqual(3);
      console.log('longest task:', await longest(tab), 'ms');
    }
    const rows = await other.page.request.get(`${env.server.url}/api/tracks?role=library&liked=true&limit=1`);
    expect(((await rows.json()) as { total: number }).total).toBe(1000);

    // A genre set elsewhere on one track: each tab asks again for its code counts only (the
    // event brings the track and its batch's counts).
    await reset(tabs);
    const one = newest.tracks[0]!.id;
    expect((await other.page.request.patch(`${env.server.url}/api/tracks/${encodeURIComponent(one)}`, { data: { genre_code: 'DNB' } })).ok()).toBe(true);
    for (const tab of tabs) {
      await expect.poll(() => tab.asked.length, SLOW).toBeGreaterThan(0);
      await quiet(tab.page, tab.asked);
      expect(tab.asked).toEqual(['/api/library/counts']);
      console.log('longest task:', await longest(tab), 'ms');
    }
  });
});
