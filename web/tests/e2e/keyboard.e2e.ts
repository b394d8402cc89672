import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, expectVisibleFocus, open, screenshot, useServer } from './fixture';

const env = useServer({
  music: false,
  extra: [1, 2, 3, 4].map((n) => [
    'Inbox/Keys - Only',
    `0${n} Keys - Track ${n}.mp3`,
    { artist: 'Keys', title: `Track ${n}`, album: 'Only', track: String(n) },
    30
  ] as [string, string, Record<string, string>, number])
});
afterEach(closeAll);

/** Presses Tab until the focus is on an element matching the test (inside a box holding `within`). */
async function tabTo(page: Page, test: string, within = ''): Promise<void> {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const found = await page.evaluate(
      ([t, w]) => {
        const el = document.activeElement;
        return !!el?.matches(t!) && (w === '' || (el.parentElement?.textContent ?? '').includes(w!));
      },
      [test, within]
    );
    if (found) return;
  }
  throw new Error(`Tab never reached ${test}`);
}

describe('triage by keyboard alone', () => {
  it('opens, plays, keeps, discards and undoes without the mouse, then keeps all down to Inbox zero', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/inbox');
    await page.locator('a.release').first().waitFor();
    expect(await expectVisibleFocus(page)).toBeGreaterThan(5);
    await tabTo(page, 'a.release');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForURL((url) => url.searchParams.get('r') === 'Keys - Only');
    // Opening the release moved the focus to its "Play all".
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Play all');
    await page.keyboard.press('Enter');
    await page.locator('.bar .title:text-is("Track 1")').waitFor();
    await screenshot(page, 'player-desktop');

    const keep = page.waitForRequest((r) => r.url().endsWith('/api/inbox/keep'));
    await page.keyboard.down('Enter');
    // A held key repeats, and each press acts once.
    await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
    expect(JSON.parse((await keep).postData()!).ids).toHaveLength(1);
    await page.getByText(/^Kept 1 track/).waitFor();
    await page.locator('.bar .title:text-is("Track 2")').waitFor();

    await page.keyboard.press('Backspace');
    await page.locator('.dialog').waitFor();
    await page.keyboard.press('Enter');
    await page.getByText('Discarded 1 track').waitFor();
    expect(new URL(page.url()).pathname).toBe('/inbox');
    await tabTo(page, '.toast button.action', 'Discarded 1 track');
    const undone = page.waitForResponse((r) => r.url().endsWith('/api/tracks/undo-delete'));
    await page.keyboard.press('Enter');
    await undone;
    await page.getByText('Brought back 1 track').waitFor();

    // The brought-back track is listed again (on a loaded machine that can come after the toast).
    await page.getByRole('button', { name: /^Keep all 3/ }).click();
    await page.getByRole('heading', { name: 'Inbox zero' }).waitFor();
    await screenshot(page, 'inbox-zero-desktop');
  }, 60_000);

  it.each(SIZES)('shows Inbox zero at %s size', async (size) => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/inbox');
    await page.getByRole('heading', { name: 'Inbox zero' }).waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `inbox-zero-${size}`);
  });
});
