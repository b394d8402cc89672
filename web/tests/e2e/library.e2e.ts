import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, quiet, screenshot, trackId, useServer } from './fixture';

const env = useServer();
afterEach(closeAll);

// The bodies of the bulk edits, which go on to the server.
function bulkBodies(page: Page) {
  const bulk: unknown[] = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/tracks/bulk') bulk.push(r.postDataJSON());
  });
  return bulk;
}

const params = (page: Page) => Object.fromEntries(new URL(page.url()).searchParams);

describe.each(SIZES)('the Library at %s size', (size) => {
  it('shows the crates, filters into a family with energies and gives the Rekordbox text', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/library');
    await expect.poll(() => page.locator('.head .total').textContent()).toBe('3 tracks');
    expect(await page.locator('.head h1').textContent()).toBe('All tracks · any energy');
    expect(await page.getByRole('row').count()).toBe(4);
    await expectNoSideScroll(page);
    await screenshot(page, `library-crates-${size}`);

    await page.locator('.families button', { hasText: 'Bass' }).click();
    await page.getByRole('group', { name: 'Energy' }).getByRole('button', { name: /^E5/ }).click();
    await page.getByRole('group', { name: 'Energy' }).getByRole('button', { name: /^E4/ }).click();
    await page.waitForURL((url) => url.searchParams.get('energies') === '4,5');
    expect(params(page)).toMatchObject({ family: 'Bass', energies: '4,5' });
    await page.getByText('No tracks match.').waitFor();
    expect(await page.locator('.rb').textContent()).toBe('Album contains \u201c09\u201d · E4 or E5');
    expect(await page.locator('.head h1').textContent()).toBe('Bass · E4 E5');
    await screenshot(page, `library-filtered-${size}`);

    // Select mode: the bulk bar stays on screen.
    await page.goto('/library?sort=title');
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await page.getByRole('checkbox', { name: 'Select Phase' }).click();
    const bar = page.getByRole('toolbar', { name: 'Selected tracks' });
    await bar.waitFor();
    // Its lower corner is on screen and not under the tabs or the player.
    const reachable = await bar.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.bottom <= innerHeight && el.contains(document.elementFromPoint(r.left + 4, r.bottom - 4));
    });
    expect(reachable).toBe(true);
    await expectNoSideScroll(page);
    await screenshot(page, `library-bulk-${size}`);
  });
});

describe('the Library page', () => {
  // The Library sorted by title at desktop size, its bulk edits recorded, and its rows' ids in order.
  async function libraryByTitle() {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const bulk = bulkBodies(page);
    await page.goto('/library?sort=title');
    const titles = page.locator('.col-title .t');
    await expect.poll(() => titles.allTextContents()).toEqual(['Low End', 'Phase', 'Still Here']);
    const ids = await page.locator('a[aria-label^="Details for"]').evaluateAll((as) =>
      as.map((a) => decodeURIComponent(a.getAttribute('href')!.slice('/track/'.length)))
    );
    return { page, bulk, titles, ids };
  }

  it('keeps the search and the sort when the filters are cleared', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/library?q=e&sort=title&dir=desc&family=Bass&liked&rating=3');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await page.waitForURL((url) => !url.searchParams.has('family'));
    expect(params(page)).toEqual({ q: 'e', sort: 'title', dir: 'desc' });
    expect(await page.getByRole('button', { name: 'Clear filters' }).count()).toBe(0);
  });

  it('sorts by a pressed header, keeps that sort in the address through a filter and a reload, and asks nothing for it', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const asked: string[] = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/tracks')) asked.push(r.url());
    });
    await page.goto('/library');
    const titles = page.locator('.col-title .t');
    await expect.poll(() => titles.allTextContents()).toEqual(['Still Here', 'Low End', 'Phase']);
    // The first paint's covers answered (these tracks have none): on a busy machine they come after
    // the rows, and a row drawing another track before then asks for that track's cover anew.
    await expect.poll(() => page.locator('.table .body .cover img:not([hidden])').count()).toBe(0);
    asked.length = 0;
    const header = page.getByRole('columnheader', { name: /^Title/ });
    await header.getByRole('button').click();
    await expect.poll(() => titles.allTextContents()).toEqual(['Low End', 'Phase', 'Still Here']);
    expect(await header.getAttribute('aria-sort')).toBe('ascending');
    await header.getByRole('button').click();
    await expect.poll(() => titles.allTextContents()).toEqual(['Still Here', 'Phase', 'Low End']);
    expect(params(page)).toEqual({ sort: 'title', dir: 'desc' });
    expect(asked).toEqual([]);
    // A filter keeps it, and so does the address opened again.
    await page.getByRole('button', { name: 'Liked' }).click();
    await page.waitForURL((url) => url.searchParams.has('liked'));
    expect(params(page)).toMatchObject({ sort: 'title', dir: 'desc' });
    await page.getByRole('button', { name: 'Liked' }).click();
    await page.waitForURL((url) => !url.searchParams.has('liked'));
    await expect.poll(() => titles.allTextContents()).toEqual(['Still Here', 'Phase', 'Low End']);
    await page.reload();
    await expect.poll(() => titles.allTextContents()).toEqual(['Still Here', 'Phase', 'Low End']);
    expect(await page.getByRole('columnheader', { name: /^Title/ }).getAttribute('aria-sort')).toBe('descending');
  });

  it('selects a Shift range and rates it in bulk by keyboard and mouse', async () => {
    const { page, bulk, titles, ids } = await libraryByTitle();

    await page.getByRole('checkbox', { name: 'Select Low End' }).click();
    await page.getByRole('checkbox', { name: 'Select Still Here' }).click({ modifiers: ['Shift'] });
    await page.getByText('3 selected').waitFor();
    await screenshot(page, 'library-select-desktop');

    const rating = page.getByRole('toolbar', { name: 'Selected tracks' }).getByRole('combobox', { name: 'Rating…' });
    await rating.focus();
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/tracks/bulk');
    await rating.selectOption({ label: '★★★★' });
    await expect.poll(() => bulk.length).toBe(1);
    expect(bulk[0]).toEqual({ ids, patch: { rating: 4 } });
    // The page reads the tracks from the edit's news: it asks for the count alone, and gets it.
    const answer = await answered;
    expect(await answer.request().headerValue('prefer')).toBe('return=minimal');
    expect(await answer.json()).toEqual({ count: 3 });
    await page.getByText('Updated 3 tracks').waitFor();
    const stored = await (await page.request.get(`${env.server.url}/api/tracks?role=library&limit=10`)).json();
    expect(stored.tracks.map((t: { rating: number }) => t.rating)).toEqual([4, 4, 4]);
    expect(await rating.inputValue()).toBe('');

    // Shift from the last row back to the middle one on a selected row clears those two.
    await page.getByRole('checkbox', { name: 'Select Phase' }).click({ modifiers: ['Shift'] });
    await page.getByText('1 selected').waitFor();
    await page.getByRole('button', { name: 'Clear selection' }).click();
    expect(await page.getByRole('toolbar', { name: 'Selected tracks' }).count()).toBe(0);

    // Every row, one cleared, then a search that leaves one of the others out: the rows left out
    // stay out when the search is cleared, and only the one left is sent.
    const all = page.getByRole('checkbox', { name: 'Select all' });
    await all.click();
    await page.getByText('3 selected').waitFor();
    expect(await all.isChecked()).toBe(true);
    await page.getByRole('checkbox', { name: 'Select Phase' }).click();
    await page.getByText('2 selected').waitFor();
    expect(await all.isChecked()).toBe(false);
    const search = page.getByRole('searchbox');
    await search.fill('Low');
    await expect.poll(() => titles.allTextContents()).toEqual(['Low End']);
    await page.getByText('1 selected').waitFor();
    await search.fill('');
    await expect.poll(() => titles.allTextContents()).toEqual(['Low End', 'Phase', 'Still Here']);
    expect(await page.getByRole('checkbox', { name: 'Select Low End' }).isChecked()).toBe(true);
    expect(await page.getByRole('checkbox', { name: 'Select Still Here' }).isChecked()).toBe(false);
    await page.getByRole('toolbar', { name: 'Selected tracks' }).getByRole('button', { name: 'Like', exact: true }).click();
    await expect.poll(() => bulk.length).toBe(2);
    expect(bulk[1]).toEqual({ ids: [ids[0]], patch: { liked: true } });
  });

  it("keeps every chosen row when a search is cleared before its list came (the list no longer asked for)", async () => {
    const { page, bulk, titles, ids } = await libraryByTitle();
    await page.getByRole('checkbox', { name: 'Select all' }).click();
    await page.getByText('3 selected').waitFor();

    // The search's list is held back until the search has been cleared again: nobody will read
    // it then, and the page cancels it.
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    let asked = false;
    await page.route(
      (url) => url.pathname === '/api/tracks' && url.searchParams.get('q') === 'Low',
      async (route) => {
        asked = true;
        await held;
        await route.continue().catch(() => {});
      }
    );
    const search = page.getByRole('searchbox');
    await search.fill('Low');
    await expect.poll(() => asked).toBe(true);
    // (Well before a GET's own 30 s time runs out.)
    const cancelled = page.waitForEvent('requestfailed', {
      predicate: (r) => new URL(r.url()).searchParams.get('q') === 'Low',
      timeout: 20_000
    });
    await search.fill('');
    await page.waitForURL((url) => !url.searchParams.has('q'));
    await cancelled;
    release();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));

    await page.getByText('3 selected').waitFor();
    await page.getByRole('toolbar', { name: 'Selected tracks' }).getByRole('button', { name: 'Like', exact: true }).click();
    await expect.poll(() => bulk.length).toBe(1);
    const sent = bulk[0] as { ids: string[]; patch: unknown };
    expect([...sent.ids].sort()).toEqual([...ids].sort());
    expect(sent.patch).toEqual({ liked: true });
  });

  it("puts tracks kept elsewhere in their place of the table's order, newest added first or by title", async () => {
    // Rows as the page holds them (as a screen reader meets them) and where each is drawn.
    const rows = (page: Page) =>
      page.locator('.table .body [role="row"]').evaluateAll((rs) =>
        rs.map((r) => ({ title: r.querySelector('.t')!.textContent, at: Number(r.getAttribute('aria-rowindex')), top: r.getBoundingClientRect().top }))
      );
    const inOrder = (list: { at: number; top: number }[]) => list.every((r, i) => i === 0 || (r.at === list[i - 1]!.at + 1 && r.top > list[i - 1]!.top));
    const added = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await added.page.goto('/library');
    const { page: byTitle } = await libraryByTitle();
    await expect.poll(async () => (await rows(added.page)).length).toBe(3);
    // The keyboard focus stays on its row's control while the rows take their places.
    await byTitle.getByRole('checkbox', { name: 'Select Phase' }).focus();

    const post = (path: string, body: unknown) => added.page.request.post(`${env.server.url}${path}`, { data: body });
    const ids = [await trackId(added.page, env.server, 'inbox', 'Night Bus'), await trackId(added.page, env.server, 'inbox', '50% + More')];
    const kept = await post('/api/inbox/keep', { ids, batch: '20261019' });
    expect(kept.ok()).toBe(true);
    try {
      await expect.poll(async () => (await rows(added.page)).map((r) => r.title)).toEqual(
        expect.arrayContaining(['Night Bus', '50% + More'])
      );
      const newest = await rows(added.page);
      expect(newest.slice(0, 2).map((r) => r.title).sort()).toEqual(['50% + More', 'Night Bus']);
      expect(newest.slice(2).map((r) => r.title)).toEqual(['Still Here', 'Low End', 'Phase']);
      expect(inOrder(newest)).toBe(true);

      await expect.poll(async () => (await rows(byTitle)).map((r) => r.title)).toEqual(['50% + More', 'Low End', 'Night Bus', 'Phase', 'Still Here']);
      expect(inOrder(await rows(byTitle))).toBe(true);
      expect(await byTitle.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Select Phase');
    } finally {
      const token = ((await kept.json()) as { undo_token: string }).undo_token;
      expect((await post('/api/inbox/undo-keep', { undo_token: token })).ok()).toBe(true);
    }
  });

  it('asks once for a track an edit elsewhere takes into the list, and puts it among the rows it ties with', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const asked: string[] = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/tracks' && url.searchParams.has('ids')) asked.push(url.searchParams.get('ids')!);
    });
    const rows = () => page.locator('.table .body [role="row"] .t').allTextContents();
    // Every library track below 4 stars at first (as the tests before left them, put back after).
    const ids = await Promise.all(['Phase', 'Low End', 'Still Here'].map((title) => trackId(page, env.server, 'library', title)));
    const rating = async (id: string) => ((await (await page.request.get(`${env.server.url}/api/tracks/${id}/detail`)).json()) as { track: { rating: number } }).track.rating;
    const before = await Promise.all(ids.map(rating));
    const rate = async (id: string, stars: number) => expect((await page.request.patch(`${env.server.url}/api/tracks/${id}`, { data: { rating: stars } })).ok()).toBe(true);
    try {
      for (const id of ids) await rate(id, 3);
      await page.goto('/library?rating=4');
      await page.getByText('No tracks match.').waitFor();
      // Found by one scan, the two tie on the time added: each row is asked for alone, and its key
      // in the server's order puts the second where the server has it.
      await rate(ids[0]!, 4);
      await expect.poll(rows).toEqual(['Phase']);
      await rate(ids[1]!, 5);
      await expect.poll(async () => (await rows()).length).toBe(2);
      await quiet(page, asked);
      expect(asked.map((named) => named.split(',').length)).toEqual([1, 1]);
      const listed = (await (await page.request.get(`${env.server.url}/api/tracks?role=library&rating_gte=4&sort=added`)).json()) as { tracks: { title: string }[] };
      const inOrder = await page
        .locator('.table .body [role="row"]')
        .evaluateAll((rs) => rs.sort((a, b) => Number(a.getAttribute('aria-rowindex')) - Number(b.getAttribute('aria-rowindex'))).map((r) => r.querySelector('.t')!.textContent));
      expect(inOrder).toEqual(listed.tracks.map((t) => t.title));
    } finally {
      for (const [i, id] of ids.entries()) await rate(id, before[i]!);
    }
  });

  it('puts a track brought back by an undone delete where a fresh tab has it', async () => {
    // Rows as the table orders them (their place in the table, not in the page).
    const titles = (page: Page) =>
      page
        .locator('.table .body [role="row"]')
        .evaluateAll((rs) =>
          rs
            .map((r) => [Number(r.getAttribute('aria-rowindex')), r.querySelector('.t')!.textContent] as const)
            .sort((a, b) => a[0] - b[0])
            .map(([, t]) => t)
        );
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/library');
    // Found by one scan, the three tie on the time added: the server orders them by path.
    await expect.poll(() => titles(page)).toEqual(['Still Here', 'Low End', 'Phase']);

    const post = (path: string, body: unknown) => page.request.post(`${env.server.url}${path}`, { data: body });
    const deleted = await post('/api/tracks/delete', { ids: [await trackId(page, env.server, 'library', 'Low End')] });
    expect(deleted.ok()).toBe(true);
    await expect.poll(() => titles(page)).toEqual(['Still Here', 'Phase']);
    // Its row alone, placed among the rows it ties with by its key: one request.
    const asked: string[] = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/tracks') asked.push(url.searchParams.get('ids') ?? 'the list');
    });
    expect((await post('/api/tracks/undo-delete', { undo_token: ((await deleted.json()) as { undo_token: string }).undo_token })).ok()).toBe(true);
    await expect.poll(async () => (await titles(page)).length).toBe(3);
    await quiet(page, asked);
    expect(asked.map((ids) => ids.split(',').length)).toEqual([1]);
    const fresh = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await fresh.page.goto('/library');
    await expect.poll(async () => (await titles(fresh.page)).length).toBe(3);
    expect(await titles(page)).toEqual(await titles(fresh.page));
    expect(await titles(page)).toEqual(['Still Here', 'Low End', 'Phase']);
  });
});
