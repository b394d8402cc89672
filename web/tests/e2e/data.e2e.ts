// How the pages load: each asks for what it shows once, follows the event stream instead of asking
// again on a timer, shows an edit made elsewhere, says when the computer is gone and comes back by
// itself, and sends one request for a button tapped twice.
import type { Locator, Page, Request } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, NO_NETWORK, REFUSED, SIZES, closeAll, open, quiet, trackId, useServer, type Size } from './fixture';

const env = useServer({
  extra: [
    ['Inbox/Tap Twice phone', '01 Tap - Phone.mp3', { artist: 'Tap', title: 'Phone', album: 'Tap Twice phone' }, 1],
    ['Inbox/Tap Twice desktop', '01 Tap - Desktop.mp3', { artist: 'Tap', title: 'Desktop', album: 'Tap Twice desktop' }, 1]
  ]
});
afterEach(closeAll);

const RELEASE = '/inbox?f=Inbox&r=Ann%20Arbor%20-%20Night%20Bus%20(2026)%20%5BWEB%5D';

/**
 * Every API request the page sends but the event stream, as method and path; `unanswered` holds
 * those still waiting for their answer.
 */
function apiRequests(page: Page): string[] & { unanswered: Set<Request> } {
  const asked = Object.assign([] as string[], { unanswered: new Set<Request>() });
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/') && url.pathname !== '/api/events') {
      asked.push(`${r.method()} ${url.pathname}`);
      asked.unanswered.add(r);
    }
  });
  const answered = (r: Request) => asked.unanswered.delete(r);
  page.on('requestfinished', answered);
  page.on('requestfailed', answered);
  return asked;
}

/**
 * A tap on a phone, a click elsewhere, where the button is at that moment (a list arriving beside it
 * may move it). `force` taps a disabled button too, as a finger would.
 */
const tap = (button: Locator, size: Size, force = false) => (size === 'phone' ? button.tap({ force }) : button.click({ force }));

describe.each(SIZES)('loading at %s size', (size) => {
  it('opening a release asks for it once, by tap and by address', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    const asked = apiRequests(page);
    const released = () => asked.filter((a) => a === 'GET /api/inbox/release').length;
    // By address: one load, and at most the one refresh that a stream opening later than start-up
    // waits for (a slow machine) brings.
    await page.goto(RELEASE);
    await page.locator('.view .tracks .title', { hasText: 'Night Bus' }).waitFor();
    await quiet(page, asked);
    expect(released()).toBeGreaterThanOrEqual(1);
    expect(released()).toBeLessThanOrEqual(2);

    // By tap, with the stream open: exactly once.
    const stream = page.waitForResponse((r) => r.url().endsWith('/api/events'));
    await page.goto('/inbox');
    await stream;
    await page.locator('a.release').first().waitFor();
    await quiet(page, asked);
    asked.length = 0;
    await page.locator('a.release[title="Ann Arbor - Night Bus (2026) [WEB]"]').click();
    await page.locator('.view .tracks .title', { hasText: 'Night Bus' }).waitFor();
    await quiet(page, asked);
    expect(released()).toBe(1);
  });

  it('every page left alone for two minutes with the stream open asks for nothing', async () => {
    const id = await trackId((await open(env.browser, env.server, size)).page, env.server, 'library', 'Still Here');
    const pages: [string, string][] = [
      ['/inbox', 'a.release'],
      [RELEASE, '.view .tracks .title'],
      ['/library', 'main [role="row"] >> nth=1'],
      ['/tag', 'a.batch'],
      ['/tag?b=20261019', 'main button.play'],
      ['/settings', 'h1:text-is("Settings")'],
      [`/track/${id}`, '.extras']
    ];
    for (const [address, shown] of pages) {
      const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
      const asked = apiRequests(page);
      // The page's timers follow a clock the test moves: two minutes pass at once.
      await page.clock.install();
      await page.goto(address);
      await page.locator(shown).first().waitFor({ state: 'attached' });
      await quiet(page, asked);
      // A request still on its way when the clock jumps would meet its own time limit and read as the
      // computer gone: the jump waits for every answer.
      await expect.poll(() => asked.unanswered.size, { timeout: 30_000 }).toBe(0);
      const before = [...asked];
      await page.clock.runFor(120_000);
      await quiet(page, asked);
      expect([...asked], address).toEqual(before);
    }
  }, 300_000);

  it('an edit in one tab shows in another without a reload', async () => {
    const { page, context } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    const id = await trackId(page, env.server, 'library', 'Phase');
    const other = await context.newPage();
    await Promise.all([page.goto(`/track/${id}`), other.goto(`/track/${id}`)]);
    const like = (p: Page) => p.locator('.extras > button[aria-pressed]');
    await like(other).waitFor();
    const was = await like(other).getAttribute('aria-pressed');
    await like(page).click();
    await expect.poll(() => like(other).getAttribute('aria-pressed')).not.toBe(was);
    await like(other).click();
    await expect.poll(() => like(page).getAttribute('aria-pressed')).toBe(was);
    await other.close();
  });

  it('a second tap on "Keep all" while its keep runs sends nothing', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    const keeps: string[] = [];
    let answer!: () => void;
    const held = new Promise<void>((resolve) => (answer = resolve));
    await page.route('**/api/inbox/keep', async (route) => {
      keeps.push(route.request().postData() ?? '');
      await held;
      await route.fallback();
    });
    await page.goto(`/inbox?f=Inbox&r=${encodeURIComponent(`Tap Twice ${size}`)}`);
    const keepAll = page.getByRole('button', { name: 'Keep all 1' });
    await keepAll.waitFor();
    await tap(keepAll, size);
    await expect.poll(() => keeps.length).toBe(1);
    expect(await keepAll.isDisabled()).toBe(true);
    await tap(keepAll, size, true);
    answer();
    await page.getByText('Kept 1 track').waitFor();
    expect(keeps).toHaveLength(1);
    expect(await page.getByText(/couldn't be kept/).count()).toBe(0);
  });
});

describe('a stopped server', () => {
  it('every view says the computer can\u2019t be reached within seconds, and comes back by itself', async () => {
    const views = ['/inbox', '/library', '/tag', '/settings'];
    const opened = await Promise.all(
      views.map((_, i) =>
        open(env.browser, env.server, SIZES[i % SIZES.length]!, { expected: [NO_COVER, NO_NETWORK, REFUSED, /ERR_CONNECTION_REFUSED/] })
      )
    );
    await Promise.all(opened.map(({ page }, i) => page.goto(views[i]!)));
    await Promise.all(opened.map(({ page }) => page.locator('header .mark').waitFor()));
    await env.server.halt();
    try {
      // A few seconds, on a loaded machine too.
      for (const { page } of opened) await page.locator('h1:text-is("Can\'t reach your computer")').waitFor({ timeout: 10_000 });
    } finally {
      await env.server.resume();
    }
    for (const { page } of opened) await page.locator('header .mark').waitFor({ timeout: 30_000 });
  }, 240_000);
});
