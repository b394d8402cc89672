// Opening a release far down a long Inbox keeps the list's place: beside the release on a wide
// screen, and after Back on a phone, where the release covers the list from its top.
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';
import { linkedTones } from './server.js';

const RELEASES = 150;

const env = useServer({
  music: false,
  prepare: (root) => {
    linkedTones(root, RELEASES, (r) => join('Inbox', `Artist ${String(r).padStart(3, '0')} - Release`, '01 Track.mp3'));
  }
});
afterEach(closeAll);

describe.each(SIZES)('a long Inbox at %s size', (size) => {
  it('keeps the list where it was when a release opens', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/inbox?sort=name');
    const row = page.locator('a.release[title="Artist 100 - Release"]');
    await page.locator('a.release').first().waitFor();
    // Only the rows near the view are drawn: the list scrolls down to the row.
    for (let i = 0; i < 60 && (await row.count()) === 0; i++) {
      await page.evaluate(() => new Promise((drawn) => (scrollBy(0, 400), requestAnimationFrame(() => requestAnimationFrame(drawn)))));
    }
    await row.scrollIntoViewIfNeeded();
    expect(await page.locator('a.release').count()).toBeLessThan(RELEASES / 3);
    const before = await page.evaluate(() => scrollY);
    expect(before).toBeGreaterThan(1000);
    await row.click();
    await page.waitForURL((url) => url.searchParams.get('r') === 'Artist 100 - Release');
    const view = page.locator('.view h2');
    await view.waitFor();
    // The release is on screen either way.
    const top = await view.evaluate((el) => el.getBoundingClientRect().top);
    expect(top).toBeGreaterThanOrEqual(0);
    expect(top).toBeLessThan(await page.evaluate(() => innerHeight));
    if (size === 'desktop') {
      expect(await page.evaluate(() => scrollY)).toBe(before);
      expect(await row.isVisible()).toBe(true);
    } else {
      await page.getByRole('button', { name: 'Releases' }).click();
      await row.waitFor();
      await expect.poll(() => page.evaluate(() => scrollY)).toBe(before);
    }
    await expectNoSideScroll(page);
    await screenshot(page, `long-list-${size}`);
  });

  it('moves the focus by ↓ and ↑ past the rows drawn at first, keeping it in view', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/inbox?sort=name');
    await page.locator('a.release').first().focus();
    for (let i = 0; i < 60; i++) await page.keyboard.press('ArrowDown');
    const focused = () =>
      page.evaluate(() => {
        const a = document.activeElement as HTMLElement;
        const r = a.getBoundingClientRect();
        return { title: a.getAttribute('title'), inView: r.top >= 0 && r.bottom <= innerHeight };
      });
    await expect.poll(focused).toEqual({ title: 'Artist 060 - Release', inView: true });
    for (let i = 0; i < 5; i++) await page.keyboard.press('k');
    await expect.poll(focused).toEqual({ title: 'Artist 055 - Release', inView: true });
  });
});
