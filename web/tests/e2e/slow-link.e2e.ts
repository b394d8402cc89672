// A phone on a slow link (600 ms a request) with a Library of 3,000 tracks, while another client
// keeps changing things: a reload of the list in pages finishes and is shown however often news
// comes meanwhile, and what came meanwhile is asked for once after it, by id.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, closeAll, open, useServer } from './fixture';
import { largeLibrary } from './server.js';

const TRACKS = 3000;
const LATENCY_MS = 600;
const env = useServer(largeLibrary(TRACKS, 10), [], 300_000);
afterEach(closeAll);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function send(path: string, body: unknown): Promise<Response> {
  return fetch(`${env.server.url}${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

async function newest(count: number, offset = 0): Promise<string[]> {
  const reply = await fetch(`${env.server.url}/api/tracks?role=library&sort=added&limit=${count}&offset=${offset}`);
  return ((await reply.json()) as { tracks: { id: string }[] }).tracks.map((t) => t.id);
}

/** The drawn rows, and how many of them show a like. */
async function hearts(page: Page): Promise<[number, number]> {
  const drawn = page.locator('.table .row:not(.headrow) .col-rating');
  return [await drawn.filter({ hasText: '♥' }).count(), await drawn.count()];
}

describe('a phone on a slow link', () => {
  it('shows a reload of its list while another client changes tracks every second, then catches up by id', { timeout: 240_000 }, async () => {
    const { page } = await open(env.browser, env.server, 'phone', { expected: [NO_COVER] });
    // The whole lists asked for (not rows by id).
    const lists: string[] = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/tracks' && !url.searchParams.has('ids')) lists.push(url.search);
    });
    await page.route(
      (url) => url.pathname.startsWith('/api/') && url.pathname !== '/api/events',
      async (route) => {
        await sleep(LATENCY_MS);
        await route.continue().catch(() => {});
      }
    );
    await page.goto('/library');
    await expect.poll(() => page.locator('.head .total').textContent(), { timeout: 60_000 }).toBe(`${TRACKS} tracks`);
    await expect.poll(async () => (await hearts(page))[1]).toBeGreaterThan(10);

    // Another client likes the newest 1,500 (past the ids an event names: the phone asks for its
    // whole list again, in pages), then deletes and brings back one old track every second.
    const liked = await newest(1500);
    const old = await newest(30, 2500);
    lists.length = 0;
    expect((await send('/api/tracks/bulk', { ids: liked, patch: { liked: true } })).ok).toBe(true);
    let churning = true;
    let stop = false;
    const churn = (async () => {
      for (const id of old) {
        if (stop) break;
        const deleted = await send('/api/tracks/delete', { ids: [id] });
        expect(deleted.ok).toBe(true);
        const token = ((await deleted.json()) as { undo_token: string }).undo_token;
        expect((await send('/api/tracks/undo-delete', { undo_token: token })).ok).toBe(true);
        await sleep(1000);
      }
      churning = false;
    })();
    try {
      // Every drawn row shows its like while the changes go on (a reload started over at each
      // change once showed none until they stopped).
      await expect
        .poll(async () => {
          const [liked, drawn] = await hearts(page);
          return drawn > 10 && liked === drawn;
        }, { timeout: 60_000 })
        .toBe(true);
      expect(churning).toBe(true);
    } finally {
      stop = true;
      await churn;
    }
    // The whole list was asked for once (its pages), not again at each change: the changes that
    // came meanwhile were asked for by id.
    await expect.poll(() => page.locator('.head .total').textContent()).toBe(`${TRACKS} tracks`);
    expect(lists.length).toBeLessThanOrEqual(Math.ceil(TRACKS / 1200) * 2);
  });
});
