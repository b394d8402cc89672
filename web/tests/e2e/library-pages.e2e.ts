// A Library longer than its first page: the first screen comes from a first page asked beside
// start-up, the rest follows in the background, and a scan's event asks again for the rows it names.
import { appendFileSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, open, screenshot, useServer } from './fixture';
import { linkedTones } from './server.js';

const TRACKS = 450;

const env = useServer({
  music: false,
  prepare: (root) => {
    linkedTones(root, TRACKS, (t) =>
      join('Library', `2026010${1 + (t % 3)}`, `Artist ${t} - Track ${String(t).padStart(3, '0')}.mp3`)
    );
  }
});
afterEach(closeAll);

/**
 * Waits for the first page, then for the rest: each is one request and its drawing, which a busy
 * machine may take long over, and the first alone reads "450 tracks, showing the first 200".
 */
async function untilWhole(page: Page) {
  const total = () => page.locator('.head .total').textContent();
  await expect.poll(total).toMatch(new RegExp(`^${TRACKS} tracks`));
  await expect.poll(total).toBe(`${TRACKS} tracks`);
}

describe('a long Library', () => {
  it('draws its first page at once, fills in the rest, and asks again for the rows a scan names', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const asked: string[] = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname !== '/api/tracks') return;
      const ids = url.searchParams.get('ids');
      const from = url.searchParams.has('after') ? 'after the last row' : `offset=${url.searchParams.get('offset')}`;
      asked.push(`${from} limit=${url.searchParams.get('limit')}` + (ids === null ? '' : ` ids=${ids.split(',').length}`));
    });
    await page.goto('/library');
    await untilWhole(page);
    expect(await page.locator('.table').getAttribute('aria-rowcount')).toBe(String(TRACKS + 1));
    // The first page asked beside start-up is the one the page used: nothing asked twice. The
    // rest is the rows after the last one held; it comes short of a page, so the list is whole.
    expect(asked).toEqual(['offset=null limit=200', 'after the last row limit=1200']);

    // The end of the list is there, once, as the table scrolls to it.
    await page.evaluate(() => scrollTo(0, document.body.scrollHeight));
    await page.locator(`.table [role="row"][aria-rowindex="${TRACKS + 1}"]`).waitFor();
    const before = await page.evaluate(() => scrollY);
    const rows = () => page.locator('.table a.details').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
    const shown = await rows();
    expect(new Set(shown).size).toBe(shown.length);

    // A scan that finds every file changed (the tone they all link to grew) names the rows it
    // changed: the list asks for those rows only, by their ids, in pieces that each fit a request
    // line, and never shrinks to a first page. (A change naming no rows reloads it whole; a new time
    // alone on unchanged files is no change at all.)
    const named = () => asked.slice(2);
    const reloaded = page.waitForResponse((r) => {
      const url = new URL(r.url());
      return url.pathname === '/api/tracks' && url.searchParams.has('ids');
    });
    const settled = new Date(Date.now() - 3_700_000);
    const tone = join(env.server.root, 'Library', '20260101', 'Artist 0 - Track 000.mp3');
    appendFileSync(tone, Buffer.alloc(16));
    utimesSync(tone, settled, settled);
    expect((await page.request.post(`${env.server.url}/api/library/rescan`, { data: { folder: 'Library' } })).ok()).toBe(true);
    await expect.poll(() => named().reduce((n, a) => n + Number(a.split('ids=')[1] ?? 0), 0)).toBe(TRACKS);
    expect(named().every((a) => a.startsWith('offset=null limit=null ids='))).toBe(true);
    expect(named().length).toBeLessThanOrEqual(3);
    // A jump the reload caused would show once its answer is drawn: none does.
    await (await reloaded).finished();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.evaluate(() => scrollY)).toBe(before);
    expect(await rows()).toEqual(shown);
    await screenshot(page, 'library-long-end-desktop');
  });

  it('keeps the focus on its track while rows are redrawn by scrolling, each row showing its own track at its place', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/library');
    await untilWhole(page);
    const row = page.locator('.table [role="row"][aria-rowindex="3"]');
    const track = await row.locator('a.details').getAttribute('href');
    await row.locator('input[type=checkbox]').focus();
    const drawn = () =>
      page.evaluate(() => {
        // The rows in the list's order (their elements stay where they are in the page, so not in the page's order).
        const rows = [...document.querySelectorAll<HTMLElement>('.table .body [role="row"]')].sort(
          (a, b) => Number(a.getAttribute('aria-rowindex')) - Number(b.getAttribute('aria-rowindex'))
        );
        return {
          tops: rows.map((r) => r.getBoundingClientRect().top),
          tracks: rows.map((r) => r.querySelector('a.details')!.getAttribute('href')),
          focused: document.activeElement?.closest('[role="row"]')?.querySelector('a.details')?.getAttribute('href') ?? document.activeElement?.tagName
        };
      });
    const first = await drawn();
    for (const step of [600, 600, 600, 600, -600, -600, -600, -600]) {
      await page.evaluate((y) => new Promise((done) => (scrollBy(0, y), requestAnimationFrame(() => requestAnimationFrame(done)))), step);
      const now = await drawn();
      // Each row drawn below the one before it, each track once, the focused one kept.
      expect(now.tops.every((top, i) => i === 0 || top > now.tops[i - 1]!)).toBe(true);
      expect(new Set(now.tracks).size).toBe(now.tracks.length);
      expect(now.focused).toBe(track);
    }
    expect(await drawn()).toEqual(first);
    await page.keyboard.press('Space');
    await page.getByText('1 selected').waitFor();
    expect(await row.locator('input[type=checkbox]').isChecked()).toBe(true);
  });
  it('shows the select-all box mixed when rows came after a select-all, and clears on a click', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    // The rest of the list waits until "Select all" has been pressed on the first page.
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route(
      (url) => url.pathname === '/api/tracks' && url.searchParams.has('after'),
      async (route) => {
        await held;
        await route.continue();
      }
    );
    await page.goto('/library');
    await expect.poll(() => page.locator('.head .total').textContent()).toBe(`${TRACKS} tracks, showing the first 200`);
    const all = page.getByRole('checkbox', { name: 'Select all' });
    const box = () => all.evaluate((b: HTMLInputElement) => ({ checked: b.checked, mixed: b.indeterminate }));
    await all.click();
    await page.getByText('200 selected').waitFor();
    expect(await box()).toEqual({ checked: true, mixed: false });
    release();
    await untilWhole(page);
    await page.getByText('200 selected').waitFor();
    expect(await box()).toEqual({ checked: false, mixed: true });

    await all.click();
    await expect.poll(() => page.getByRole('toolbar', { name: 'Selected tracks' }).count()).toBe(0);
    expect(await box()).toEqual({ checked: false, mixed: false });
    await all.click();
    await page.getByText(`${TRACKS} selected`).waitFor();
    expect(await box()).toEqual({ checked: true, mixed: false });
    // A row cleared by hand: mixed, and a click clears.
    await page.locator('.table .body input[type=checkbox]').first().click();
    await page.getByText(`${TRACKS - 1} selected`).waitFor();
    expect(await box()).toEqual({ checked: false, mixed: true });
    await all.click();
    await expect.poll(() => page.getByRole('toolbar', { name: 'Selected tracks' }).count()).toBe(0);
    expect(await box()).toEqual({ checked: false, mixed: false });
  });

  it('puts its drawn rows back in the order of the table when the list changes after a scroll, the focus kept', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/library?sort=title');
    await untilWhole(page);
    // A jump to ten rows above the last drawn: the rows past it take the elements of rows that left,
    // which stand before the rest in the page.
    await page.evaluate(
      () =>
        new Promise((done) => {
          const rows = [...document.querySelectorAll('.table .body [role="row"]')];
          const last = rows.reduce((a, b) => (Number(b.getAttribute('aria-rowindex')) > Number(a.getAttribute('aria-rowindex')) ? b : a));
          scrollBy(0, last.getBoundingClientRect().top - 10 * last.getBoundingClientRect().height);
          requestAnimationFrame(() => requestAnimationFrame(done));
        })
    );
    const drawn = () =>
      page.evaluate(() => ({
        rows: [...document.querySelectorAll('.table .body [role="row"]')].map((r) => Number(r.getAttribute('aria-rowindex'))),
        focused: document.activeElement?.closest('[role="row"]')?.getAttribute('aria-rowindex')
      }));
    // A row in view that scrolled in, so that its element stands before the first row's: putting the
    // elements in order moves it.
    const moving = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('.table .body [role="row"]')];
      const at = (r: Element) => Number(r.getAttribute('aria-rowindex'));
      const first = rows.indexOf(rows.reduce((a, b) => (at(b) < at(a) ? b : a)));
      const row = rows.slice(0, first).find((r) => r.getBoundingClientRect().top >= 0 && r.getBoundingClientRect().bottom <= innerHeight);
      row?.querySelector('input')!.focus({ preventScroll: true });
      return row?.getAttribute('aria-rowindex');
    });
    expect(moving).toBeDefined();
    const rotated = (await drawn()).rows;
    expect((await drawn()).focused).toBe(moving);

    // Another client rates a track: the list is new, the rows in it the same.
    const { tracks } = (await (await page.request.get(`${env.server.url}/api/tracks?role=library&limit=1`)).json()) as { tracks: { id: string }[] };
    const rated = await page.request.patch(`${env.server.url}/api/tracks/${encodeURIComponent(tracks[0]!.id)}`, { data: { rating: 2 } });
    expect(rated.ok()).toBe(true);
    await expect.poll(async () => (await drawn()).rows).toEqual([...rotated].sort((a, b) => a - b));
    expect((await drawn()).focused).toBe(moving);
  });

  it.each(SIZES)('scrolls from the top at %s by handing rows over: no new or moved element, each picture its own row\'s', async (size) => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/library');
    await untilWhole(page);
    await page.evaluate(() => {
      const w = window as unknown as { drawnBefore: WeakSet<Element>; slotsBefore: Element[] };
      w.drawnBefore = new WeakSet(document.querySelectorAll('.table .body *'));
      w.slotsBefore = [...document.querySelectorAll('.table .body > [role="row"]')];
    });
    for (let i = 0; i < 8; i++) {
      await page.evaluate(() => new Promise((done) => (scrollBy(0, 600), requestAnimationFrame(() => requestAnimationFrame(done)))));
    }
    // Before the scroll rests, a picture not asked yet shows nothing over its initials (no broken-image sign).
    const shownUnasked = () =>
      page.evaluate(() => [...document.querySelectorAll('.table .body img:not([src])')].filter((i) => getComputedStyle(i).visibility !== 'hidden').length);
    expect(await shownUnasked()).toBe(0);
    // Once the scroll has rested, every row's picture is asked: its own track's.
    await expect
      .poll(() => page.evaluate(() => [...document.querySelectorAll('.table .body [role="row"]')].every((r) => r.querySelector('img[src]'))))
      .toBe(true);
    const seen = await page.evaluate(() => {
      const w = window as unknown as { drawnBefore: WeakSet<Element>; slotsBefore: Element[] };
      const rows = [...document.querySelectorAll<HTMLElement>('.table .body [role="row"]')];
      return {
        made: [...document.querySelectorAll('.table .body *')].filter((e) => !w.drawnBefore.has(e)).length,
        // No row element moved in the page (a moved element is styled and laid out whole again).
        moved: w.slotsBefore.some((e, i) => rows[i] !== e),
        first: Math.min(...rows.map((r) => Number(r.getAttribute('aria-rowindex')))),
        pictures: rows.map((r) => {
          const id = decodeURIComponent(r.querySelector('a.details')!.getAttribute('href')!.split('/').pop()!);
          const src = r.querySelector('img')?.getAttribute('src') ?? '';
          return src.includes(`/${encodeURIComponent(id)}/`);
        })
      };
    });
    expect(seen.first).toBeGreaterThan(40);
    expect(seen.made).toBe(0);
    expect(seen.moved).toBe(false);
    expect(seen.pictures.every(Boolean)).toBe(true);
  });

  it.each(SIZES)('is one stop in the Tab order at %s, its rows gone through in order by the arrow keys, Page Down, End and Home', async (size) => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/library');
    await untilWhole(page);
    const at = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const row = el?.closest('.table .body [role="row"]');
        const box = row?.getBoundingClientRect();
        return {
          row: row ? Number(row.getAttribute('aria-rowindex')) : null,
          what: el?.getAttribute('aria-label')?.split(' ')[0] ?? el?.tagName,
          track: row?.querySelector('a.details')?.getAttribute('href'),
          inView: !!box && box.top >= 0 && box.bottom <= innerHeight
        };
      });
    // From the last column's heading, Tab enters the first row and goes through its controls, then out of the table.
    await page.getByRole('button', { name: /^Time/ }).focus();
    const inRow = size === 'phone' ? ['Play', 'Details'] : ['Select', 'Play', 'Details'];
    for (const what of inRow) {
      await page.keyboard.press('Tab');
      expect(await at()).toMatchObject({ row: 2, what });
    }
    await page.keyboard.press('Tab');
    expect((await at()).row).toBeNull();
    await page.keyboard.press('Shift+Tab');
    expect(await at()).toMatchObject({ row: 2, what: 'Details' });

    // Down the rows in the same column, the focused row brought into view, past the rows drawn at first.
    for (const [key, row] of [['ArrowDown', 3], ['ArrowDown', 4], ['ArrowUp', 3]] as const) {
      await page.keyboard.press(key);
      await expect.poll(at).toMatchObject({ row, what: 'Details', inView: true });
    }
    await page.keyboard.press('PageDown');
    await expect.poll(async () => (await at()).row).toBeGreaterThan(8);
    expect(await at()).toMatchObject({ what: 'Details', inView: true });
    await page.keyboard.press('End');
    await expect.poll(at).toMatchObject({ row: TRACKS + 1, what: 'Details', inView: true });
    await screenshot(page, `library-keys-${size}`);
    await page.keyboard.press('Home');
    await expect.poll(at).toMatchObject({ row: 2, what: 'Details', inView: true });
    const first = (await at()).track!;
    await page.keyboard.press('Enter');
    await page.waitForURL(`**${first}`);
    await page.goBack();
    await untilWhole(page);

    // Scrolled away by the mouse, the table's one Tab stop is a row in view.
    await page.evaluate(() => scrollTo(0, 6000));
    await expect
      .poll(() =>
        page.evaluate(() => {
          const stops = [...document.querySelectorAll('.table .body [tabindex="0"]')];
          const rows = new Set(stops.map((e) => e.closest('[role="row"]')));
          const box = [...rows][0]?.getBoundingClientRect();
          return rows.size === 1 && !!box && box.top >= 0 && box.bottom <= innerHeight;
        })
      )
      .toBe(true);
  });
});
