// Keyboard only: when the open release leaves the Inbox (all of it kept, or discarded after the
// question), the focus goes to the release that took its place in the list, or to the list itself
// once it is empty; never to the page body.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, closeAll, open, useServer } from './fixture';

const env = useServer({
  music: false,
  extra: ['One', 'Two'].map((r) => [`Inbox/Gone - ${r}`, `01 Gone - ${r}.mp3`, { artist: 'Gone', title: r, album: r }, 2])
});
afterEach(closeAll);

const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return el.matches('a.release') ? `release ${el.getAttribute('title')}` : `${el.tagName}:${el.getAttribute('aria-label') ?? el.textContent?.trim()}`;
  });

/** Opens the first release from "Skip to content", then Tabs to the button named `name` and presses it. */
async function openAndPress(page: Page, name: RegExp): Promise<string> {
  await page.goto('/inbox');
  await page.locator('a.release').first().waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  const opened = (await focused(page))!;
  await page.keyboard.press('Enter');
  await expect.poll(() => focused(page)).toMatch(/Play all/);
  for (let i = 0; i < 10 && !name.test((await focused(page)) ?? ''); i++) await page.keyboard.press('Tab');
  expect(await focused(page)).toMatch(name);
  await page.keyboard.press('Enter');
  return opened.replace('release ', '');
}

describe('the focus after the open release leaves', () => {
  it('goes to the next release after "Keep all", and to the empty list after "Discard all", "Discard"', async () => {
    const desktop = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const kept = await openAndPress(desktop.page, /^BUTTON:Keep all/);
    const other = kept === 'Gone - One' ? 'Gone - Two' : 'Gone - One';
    await expect.poll(() => focused(desktop.page)).toBe(`release ${other}`);
    expect(desktop.page.url()).toMatch(/\/inbox$/);

    const phone = await open(env.browser, env.server, 'phone', { expected: [NO_COVER] });
    expect(await openAndPress(phone.page, /^BUTTON:Discard all/)).toBe(other);
    await phone.page.locator('.dialog').waitFor();
    expect(await focused(phone.page)).toBe('BUTTON:Discard');
    await phone.page.keyboard.press('Enter');
    await phone.page.getByText('Inbox zero').waitFor();
    await expect.poll(() => focused(phone.page)).toBe('SECTION:Releases');
  });
});
