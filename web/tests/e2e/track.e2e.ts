import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, screenshot, trackId as idOf, useServer } from './fixture';

const env = useServer({
  extra: [['Library/20261019', 'Odd - Markup.mp3', { artist: 'Odd <b>Markup</b>', title: '<img src=x onerror=alert(1)> Tag' }, 2]]
});
afterEach(closeAll);

const trackId = (page: Page, role: 'inbox' | 'library', title: string) => idOf(page, env.server, role, title);

describe.each(SIZES)('the track page at %s size', (size) => {
  it('shows a Library track with its facts as text, and its tabs on a phone', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    const id = await trackId(page, 'library', '<img src=x onerror=alert(1)> Tag');
    await page.goto(`/track/${encodeURIComponent(id)}`);
    await expect.poll(() => page.locator('h1').textContent()).toBe('<img src=x onerror=alert(1)> Tag');
    expect(await page.locator('.view img[src="x"], .artist b').count()).toBe(0);
    expect(await page.locator('.artist').textContent()).toBe('Odd <b>Markup</b>');
    expect(await page.locator('.eyebrow').textContent()).toBe('Library · 19 Oct 2026');
    if (size === 'phone') {
      await page.getByRole('tab', { name: 'Info' }).click();
      await page.getByRole('region', { name: 'Info' }).getByText(/^MP3, /).waitFor();
      expect(await page.getByRole('region', { name: 'Tag' }).isVisible()).toBe(false);
    }
    await expectNoSideScroll(page);
    await screenshot(page, `track-library-${size}`);

    await page.goto(`/track/${encodeURIComponent(await trackId(page, 'inbox', '50% + More'))}`);
    await expect.poll(() => page.locator('h1').textContent()).toBe('50% + More');
    await page.getByRole('button', { name: /^Keep to / }).waitFor({ state: size === 'phone' ? 'attached' : 'visible' });
    await expectNoSideScroll(page);
    await screenshot(page, `track-inbox-${size}`);
  });
});

describe('the track page', () => {
  it("moves on through the release after a keep, the kept track's answers arriving while the next one loads", async () => {
    const { page } = await open(env.browser, env.server, 'phone', { expected: [NO_COVER] });
    const first = await trackId(page, 'inbox', 'Night Bus');
    const second = await trackId(page, 'inbox', 'Day Tram');
    // The kept track's waveform is held back until the page shows no track (the next one's
    // detail held back too), then arrives there.
    const held = async (id: string, what: string) => {
      let release = () => {};
      let heard = () => {};
      const asked = new Promise<void>((r) => (heard = r));
      const go = new Promise<void>((r) => (release = r));
      await page.route(`**/api/tracks/${encodeURIComponent(id)}/${what}`, async (route) => {
        heard();
        await go;
        await route.continue();
      });
      return { asked, release };
    };
    const peaks = await held(first, 'peaks');
    const detail = await held(second, 'detail');
    await page.goto(`/track/${encodeURIComponent(first)}`);
    await expect.poll(() => page.locator('h1').textContent()).toBe('Night Bus');
    await peaks.asked;
    await page.getByRole('button', { name: /^Keep to / }).click();
    await page.waitForURL((url) => url.pathname === `/track/${encodeURIComponent(second)}`);
    await detail.asked;
    const answered = page.waitForResponse((r) => r.url().endsWith(`/${encodeURIComponent(first)}/peaks`));
    peaks.release();
    await answered;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    detail.release();
    await expect.poll(() => page.locator('h1').textContent()).toBe('Day Tram');
    await screenshot(page, 'track-inbox-kept-phone');
  });

  it('saves the tag of the track it showed when the player moves the page on before the answer', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const first = await trackId(page, 'library', 'Phase');
    let release = () => {};
    let heard = () => {};
    const asked = new Promise<void>((r) => (heard = r));
    const go = new Promise<void>((r) => (release = r));
    await page.route(`**/api/tracks/${encodeURIComponent(first)}`, async (route) => {
      if (route.request().method() !== 'PATCH') return route.continue();
      heard();
      await go;
      await route.continue();
    });
    // Played before the batch around the track came (a busy machine), it starts alone; "Next track"
    // moves on once the batch is in.
    let batchGo = () => {};
    const batchHeld = new Promise<void>((r) => (batchGo = r));
    let batchHeard = () => {};
    const batchAsked = new Promise<void>((r) => (batchHeard = r));
    await page.route(
      (url) => url.pathname === '/api/tracks' && url.searchParams.has('batch'),
      async (route) => {
        batchHeard();
        await batchHeld;
        await route.continue();
      }
    );
    await page.goto(`/track/${encodeURIComponent(first)}`);
    await expect.poll(() => page.locator('h1').textContent()).toBe('Phase');
    await batchAsked;
    await page.locator('.view .transport .play').click();
    batchGo();
    await page.getByRole('button', { name: 'Next track' }).waitFor();
    await page.keyboard.press('g');
    await page.keyboard.type('dnb');
    await page.keyboard.press('Enter');
    await page.keyboard.press('3');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await asked;
    // The player moves on, and the page with it: no track shown until the next one's detail comes.
    await page.getByRole('button', { name: 'Next track' }).click();
    await page.waitForURL((url) => url.pathname.startsWith('/track/') && url.pathname !== `/track/${encodeURIComponent(first)}`);
    const next = decodeURIComponent(new URL(page.url()).pathname.slice('/track/'.length));
    const answered = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().endsWith(`/${encodeURIComponent(first)}`));
    release();
    expect((await answered).status()).toBe(200);
    const stored = async (id: string) => (await (await page.request.get(`${env.server.url}/api/tracks/${encodeURIComponent(id)}/detail`)).json()).track;
    expect(await stored(first)).toMatchObject({ genre_code: 'DNB', energy: 3 });
    expect(await stored(next)).toMatchObject({ genre_code: null, energy: 0 });
    // The next track's panel is its own: nothing picked, nothing waiting.
    await expect.poll(async () => (await page.locator('h1').textContent()) !== 'Phase').toBe(true);
    expect(await page.getByRole('radio', { checked: true }).count()).toBe(0);
  });

  it('sends each label pick at once, and the era from its select', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const sent: unknown[] = [];
    page.on('request', (r) => {
      if (r.method() === 'PATCH' && /\/api\/tracks\/[^/]+$/.test(new URL(r.url()).pathname)) sent.push(r.postDataJSON());
    });
    // An Inbox track: a Library one gets tag writes, and the news of a write read before the last
    // pick can briefly show the labels as they were then.
    const id = await trackId(page, 'inbox', 'Day Tram');
    await page.goto(`/track/${encodeURIComponent(id)}`);
    const vocal = page.getByRole('group', { name: 'Vocal or Instrumental or Acapella' }).getByRole('button', { name: 'Vocal' });
    await vocal.click();
    await expect.poll(() => vocal.getAttribute('aria-pressed')).toBe('true');
    await page.getByRole('combobox', { name: 'Decade' }).selectOption('1990s');
    await expect.poll(() => page.getByRole('combobox', { name: 'Decade' }).inputValue()).toBe('1990s');
    await page.getByRole('combobox', { name: 'Decade' }).selectOption('');
    await expect.poll(() => sent.length).toBe(3);
    expect(sent).toEqual([{ add_labels: ['vocal'] }, { add_labels: ['1990s'] }, { remove_labels: ['1990s'] }]);
  });

  it('goes back to the Library after a delete, and shows a gone track as gone', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER, /status of 404/] });
    await page.goto('/library?sort=title');
    await page.getByRole('link', { name: 'Details for Still Here' }).click();
    await expect.poll(() => page.locator('h1').textContent()).toBe('Still Here');
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.locator('.dialog').getByRole('button', { name: 'Delete', exact: true }).click();
    await page.waitForURL((url) => url.pathname === '/library');
    await page.goto('/track/no-such-track');
    await page.getByText("This track isn't in Tavernel any more.", { exact: false }).waitFor();
  });

  it("says an address that holds no track id isn't a track's, and offers a failed load again", async () => {
    const { page, errors } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER, /status of 500/, /^console: internal: Disk on fire/] });
    const notATrack = page.getByText("This address isn't a track's.", { exact: false });
    for (const bad of ['%00', '%ff', 'a%20b']) {
      await page.goto(`/track/${bad}`);
      await notATrack.waitFor();
    }
    // A link inside the client to an id no request line could carry.
    await page.goto('/library');
    await page.locator('main [role="row"]').nth(1).waitFor();
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = `/track/${'x'.repeat(20_000)}`;
      a.textContent = 'long';
      document.querySelector('main')!.append(a);
      a.click();
    });
    await notATrack.waitFor();
    expect(await page.getByRole('button', { name: 'Try again' }).count()).toBe(0);
    // None was asked of the server (a refusal would show here), or taken for a failure of the client's own.
    expect(errors.filter((e) => !NO_COVER.test(e))).toEqual([]);

    // A server error: "Try again" asks once more, and the track comes.
    const id = await trackId(page, 'library', 'Phase');
    let failing = true;
    await page.route(`**/api/tracks/${encodeURIComponent(id)}/detail`, (route) =>
      failing ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: { code: 'internal', message: 'Disk on fire.' } }) }) : route.continue()
    );
    await page.goto(`/track/${encodeURIComponent(id)}`);
    await page.getByText("Couldn't load this track: Disk on fire.").waitFor();
    failing = false;
    await page.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => page.locator('h1').textContent()).toBe('Phase');
  });
});
