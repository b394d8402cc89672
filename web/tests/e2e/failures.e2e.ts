// A list the server failed to give is shown as a failure with its reason and "Try again", never as
// an empty library or an endless "Loading…".
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, REFUSED, SIZES, closeAll, open, screenshot, useServer } from './fixture';

const env = useServer();
afterEach(closeAll);

const INTERNAL = /internal: The database is busy/;

/** Answers the endpoint with a 500 and the server's error document until the returned switch is called. */
async function failing(page: Page, path: string): Promise<() => Promise<void>> {
  const matcher = (url: URL) => url.pathname === path;
  await page.route(matcher, (route) =>
    route.fulfill({
      status: 500,
      contentType: 'application/json',
      body: JSON.stringify({ error: { code: 'internal', message: 'The database is busy.' } })
    })
  );
  return () => page.unroute(matcher);
}

const CASES = [
  {
    name: 'Library',
    address: '/library',
    path: '/api/tracks',
    said: "Couldn't load the tracks: The database is busy.",
    loaded: '.head .total',
    // The crate counts come after the failure: till then no count reads "0 tracks".
    late: '/api/library/counts'
  },
  { name: 'Inbox', address: '/inbox', path: '/api/inbox/releases', said: "Couldn't load the releases: The database is busy.", loaded: 'a.release' },
  {
    name: 'Inbox release',
    address: '/inbox?f=Inbox&r=Ann%20Arbor%20-%20Night%20Bus%20(2026)%20%5BWEB%5D',
    path: '/api/inbox/release',
    said: "Couldn't load this release: The database is busy.",
    loaded: '.view h2'
  }
];

describe.each(SIZES)('a failed list at %s size', (size) => {
  it.each(CASES)('$name: says what failed, offers Try again, and loads on it', async ({ name, address, path, said, loaded, late }) => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER, REFUSED, INTERNAL] });
    const recover = await failing(page, path);
    let answer = () => {};
    const held = new Promise<void>((r) => (answer = r));
    if (late) {
      await page.route(
        (url) => url.pathname === late,
        async (route) => {
          await held;
          await route.fallback();
        }
      );
    }
    await page.goto(address);
    const alert = page.getByRole('alert').filter({ hasText: "Couldn't load" });
    await expect.poll(() => alert.textContent()).toContain(said);
    // The rest of the page may still be loading beside the failure; once it is in, nothing reads
    // as an empty list or a load without end.
    await expect
      .poll(async () => (await page.locator('main').textContent()) ?? '')
      .not.toMatch(/No tracks in the library yet|0 tracks|Loading…|Inbox zero|isn't in the inbox any more/);
    await screenshot(page, `failed-${name.replace(' ', '-').toLowerCase()}-${size}`);

    answer();
    await recover();
    await alert.getByRole('button', { name: 'Try again' }).click();
    await page.locator(loaded).first().waitFor();
    expect(await alert.count()).toBe(0);
    if (name === 'Library') expect(await page.locator(loaded).textContent()).toBe('3 tracks');
  });
});
