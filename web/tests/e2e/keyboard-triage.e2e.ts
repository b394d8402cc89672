// Triage from the keyboard alone, never losing the focus, and a player that plays again at the
// first press after it gave up on a failing track.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, REFUSED, SIZES, closeAll, open, screenshot, useServer } from './fixture';
import { audioState, watchAudio } from './inbox-helpers';

const env = useServer(
  {
    music: false,
    extra: ['A', 'B'].flatMap((r) =>
      [1, 2].map(
        (n) =>
          [`Inbox/Keys - ${r}`, `0${n} Keys - ${r}${n}.mp3`, { artist: 'Keys', title: `${r}${n}`, album: r, track: String(n) }, 30] as [
            string,
            string,
            Record<string, string>,
            number
          ]
      )
    )
  },
  ['--autoplay-policy=no-user-gesture-required']
);
afterEach(closeAll);

const GAVE_UP = "This track couldn't be played. Press play to try again.";

/** What has the focus, or null when it fell to the page body. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return !el || el === document.body ? null : `${el.tagName}:${el.getAttribute('aria-label') ?? el.textContent?.trim().slice(0, 30)}`;
  });

describe.each(SIZES)('the keyboard at %s size', (size) => {
  it('opens the first release, plays, keeps and undoes in six presses, the focus never on the body', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/inbox');
    await page.locator('a.release').first().waitFor();
    const presses: string[] = [];
    const press = async (key: string) => {
      presses.push(key);
      await page.keyboard.press(key);
    };

    await press('Tab');
    expect(await focused(page)).toBe('A:Skip to content');
    await press('Enter');
    const first = await page.evaluate(() => {
      const el = document.activeElement;
      return el?.matches('a.release') ? new URL((el as HTMLAnchorElement).href).searchParams.get('r') : null;
    });
    expect(first).toMatch(/^Keys - [AB]$/);
    await press('Enter');
    await page.waitForURL((url) => url.searchParams.get('r') === first);
    await expect.poll(() => focused(page)).toMatch(/Play all/);
    await press('Enter');
    await page.locator(`.bar .title:text-is("${first!.slice(-1)}1")`).first().waitFor();
    expect(await focused(page)).not.toBeNull();
    const kept = page.waitForRequest((r) => r.url().endsWith('/api/inbox/keep'));
    await press('Enter');
    await kept;
    await page.getByText(/^Kept 1 track/).waitFor();
    expect(await focused(page)).not.toBeNull();
    const undone = page.waitForResponse((r) => r.url().endsWith('/api/inbox/undo-keep'));
    await press('Control+z');
    await undone;
    await page.getByText('Put 1 track back in the Inbox').waitFor();
    expect(presses).toHaveLength(6);
    const before = await focused(page);
    expect(before).not.toBeNull();

    // The confirm dialog gives the focus back to where it came from.
    await page.keyboard.press('Backspace');
    await page.locator('.dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.dialog').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe(before);
    await screenshot(page, `keyboard-triage-${size}`);
  });

  it('plays again at the first press after giving up on a failing track', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER, REFUSED] });
    await watchAudio(page);
    const stream = (url: URL) => url.pathname.endsWith('/stream');
    await page.route(stream, (route) => route.fulfill({ status: 500, body: 'no' }));
    await page.goto('/inbox?f=Inbox&r=Keys%20-%20B');
    await page.getByRole('button', { name: /Play all/ }).click();
    // Three reloads, 0.7 + 1.4 + 2.1 s apart, then it gives up.
    await page.getByText(GAVE_UP).first().waitFor({ timeout: 20_000 });
    await screenshot(page, `player-gave-up-${size}`);
    await page.unroute(stream);
    await page.locator('.view').focus();
    await page.keyboard.press(' ');
    await expect.poll(async () => (await audioState(page))?.paused).toBe(false);
    await expect.poll(async () => (await audioState(page))?.time ?? 0).toBeGreaterThan(0);
    expect((await audioState(page))!.src).toMatch(/\?r=\d+/);
  });
});
