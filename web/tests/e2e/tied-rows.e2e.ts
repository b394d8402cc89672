// A Library of 3,000 tracks all found in the same second (a first scan of an imported library), so
// that only the path orders them, while another client changes it: a row removed while the list
// loads in pages over a slow link loses or repeats no row, and each change costs the open Library
// one request of its rows, however many rows share its added second; in both the list drawn is a
// fresh tab's.
import { execFileSync } from 'node:child_process';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, closeAll, open, quiet, useServer } from './fixture';
import { largeLibrary } from './server.js';

const TRACKS = 3000;
const library = largeLibrary(TRACKS, 10);
const env = useServer(
  {
    ...library,
    // Deletes stay undoable for the whole file.
    configure: (config: string) => config.replace(/^undo_seconds = \d+/m, 'undo_seconds = 900'),
    database: (file: string, root: string) => {
      library.database(file, root);
      execFileSync('sqlite3', [file], { input: 'UPDATE tracks SET first_seen_at = 1767225600;' });
    }
  },
  [],
  300_000
);
afterEach(closeAll);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function send(path: string, body: unknown): Promise<Response> {
  return fetch(`${env.server.url}${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

/** The ids of the server's list from `offset` on, in its order. */
async function listed(count: number, offset: number): Promise<string[]> {
  const reply = await fetch(`${env.server.url}/api/tracks?role=library&sort=added&limit=${count}&offset=${offset}`);
  return ((await reply.json()) as { tracks: { id: string }[] }).tracks.map((t) => t.id);
}

/** The Library, loaded whole; `asked` collects its track list requests from then on. */
async function openLibrary(size: 'phone' | 'desktop', slow = 0) {
  const opened = await open(env.browser, env.server, size, { expected: [NO_COVER] });
  const { page } = opened;
  if (slow > 0) {
    await page.route(
      (url) => url.pathname.startsWith('/api/') && url.pathname !== '/api/events',
      async (route) => {
        await sleep(slow);
        await route.continue().catch(() => {});
      }
    );
  }
  const asked: string[] = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/api/tracks') asked.push(url.search);
  });
  await page.goto('/library');
  await whole(page, TRACKS);
  await quiet(page, asked);
  asked.length = 0;
  return { ...opened, asked };
}

async function whole(page: Page, tracks: number) {
  await expect.poll(() => page.locator('.head .total').textContent(), { timeout: 60_000 }).toBe(`${tracks} tracks`);
  await expect.poll(() => page.locator('.table').getAttribute('aria-rowcount')).toBe(String(tracks + 1));
}

/** The tracks drawn at rows `from` to `to` of the list (from 0), scrolled there. */
async function rowsAt(page: Page, from: number, to: number): Promise<string[]> {
  await page.evaluate((from) => {
    const body = document.querySelector('.table .body')!;
    const height = body.querySelector('[role="row"]')!.getBoundingClientRect().height;
    scrollTo(0, body.getBoundingClientRect().top + scrollY + from * height - 50);
  }, from);
  await page.locator(`.table [role="row"][aria-rowindex="${to + 2}"]`).waitFor();
  return page.evaluate(
    ([from, to]) =>
      [...document.querySelectorAll('.table .body [role="row"]')]
        .map((r) => [Number(r.getAttribute('aria-rowindex')) - 2, r.querySelector('a.details')!.getAttribute('href')] as const)
        .filter(([i]) => i >= from! && i <= to!)
        .sort((a, b) => a[0] - b[0])
        .map(([i, href]) => `${i} ${href}`),
    [from, to]
  );
}

/** The list drawn in `page` at each of `places` (a row and those after it) is a fresh tab's. */
async function sameAsFresh(page: Page, tracks: number, places: number[]) {
  const fresh = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
  await fresh.page.goto('/library');
  await whole(fresh.page, tracks);
  await whole(page, tracks);
  for (const at of places) expect(await rowsAt(page, at, at + 8), `rows from ${at}`).toEqual(await rowsAt(fresh.page, at, at + 8));
}

describe('a Library of rows that share their added second', () => {
  it('loses no row when another client removes one while it loads in pages over a slow link', { timeout: 240_000 }, async () => {
    const { page } = await openLibrary('phone', 300);
    // Another client likes 1,001 far tracks (past the ids an event names: the list is asked for
    // again, in pages) and deletes the 10th track once the first page has been read.
    const tenth = (await listed(1, 9))[0]!;
    const liked = await listed(1001, 1990);
    let deleted: Promise<Response> | null = null;
    await page.route(
      (url) => url.pathname === '/api/tracks' && url.searchParams.get('limit') === '1200' && !url.searchParams.has('ids') && !url.searchParams.has('after') && !url.searchParams.has('offset'),
      async (route) => {
        const first = await route.fetch();
        deleted ??= send('/api/tracks/delete', { ids: [tenth] });
        expect((await deleted).ok).toBe(true);
        await route.fulfill({ response: first });
      }
    );
    expect((await send('/api/tracks/bulk', { ids: liked, patch: { liked: true } })).ok).toBe(true);
    await expect.poll(() => deleted !== null, { timeout: 60_000 }).toBe(true);
    const reply = await deleted!;
    try {
      // Rows 1,195 to 1,203 straddle the pages' edge; the removed row's place too.
      await sameAsFresh(page, TRACKS - 1, [5, 1195]);
    } finally {
      const token = ((await reply.json()) as { undo_token: string }).undo_token;
      expect((await send('/api/tracks/undo-delete', { undo_token: token })).ok).toBe(true);
    }
  });

  it('costs one request of its rows per change, each row placed where a fresh tab has it', { timeout: 240_000 }, async () => {
    const { page, asked } = await openLibrary('desktop');
    const rows = () => asked.filter((q) => new URLSearchParams(q).has('ids'));
    // A delete and its undo, five times: the row leaves the 3,000 of its second and comes back among them.
    const places = [7, 611, 1499, 2222, 2990];
    for (const at of places) {
      const id = (await listed(1, at))[0]!;
      const reply = await send('/api/tracks/delete', { ids: [id] });
      expect(reply.ok).toBe(true);
      await whole(page, TRACKS - 1);
      await quiet(page, asked);
      const undone = await send('/api/tracks/undo-delete', { undo_token: ((await reply.json()) as { undo_token: string }).undo_token });
      expect(undone.ok).toBe(true);
      await whole(page, TRACKS);
      await quiet(page, asked);
      expect(asked, `the delete and undo of row ${at}`).toEqual(rows());
      expect(rows().length, `the delete and undo of row ${at}`).toBe(2);
      asked.length = 0;
    }
    await sameAsFresh(page, TRACKS, places.map((at) => at - 3));
  });

  it('keeps the crate counts a fresh tab shows when another client gives tied rows a genre', { timeout: 240_000 }, async () => {
    const { page, asked } = await openLibrary('desktop');
    const counts = (p: Page) => p.locator('.crates .families .count').allTextContents();
    await expect.poll(async () => (await counts(page)).includes('')).toBe(false);
    const before = await counts(page);
    const edits: [number, string][] = [
      [401, 'DNB'],
      [2403, 'DNB.LIQ']
    ];
    for (const [at, genre] of edits) {
      const id = (await listed(1, at))[0]!;
      const reply = await fetch(`${env.server.url}/api/tracks/${encodeURIComponent(id)}`, {
        method: 'PATCH',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ genre_code: genre, energy: 4 })
      });
      expect(reply.ok).toBe(true);
    }
    const fresh = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await fresh.page.goto('/library');
    await whole(fresh.page, TRACKS);
    await expect.poll(async () => (await counts(fresh.page)).includes('')).toBe(false);
    const wanted = await counts(fresh.page);
    expect(wanted).not.toEqual(before);
    await expect.poll(() => counts(page), { timeout: 30_000 }).toEqual(wanted);
    await quiet(page, asked);
    // Neither change reloaded the list: each asked for its row (with the counts) alone.
    expect(asked.every((q) => new URLSearchParams(q).has('ids')), asked.join('\n')).toBe(true);
  });
});
