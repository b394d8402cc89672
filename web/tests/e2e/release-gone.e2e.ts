// Keyboard only: when the open release leaves the Inbox (all of it kept, or discarded after the
// question), the focus goes to the release that took its place in the list, or to the list itself
// once it is empty; never to the page body.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, closeAll, open, quiet, useServer } from './fixture';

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

describe('a cover that comes after its release left the Inbox', () => {
  it('is no error: a release gone since the list came has no picture, as one without a cover has none', async () => {
    // A phone on a slow link: the covers, and the list's news, come late.
    const { page } = await open(env.browser, env.server, 'phone');
    const gate = () => {
      let resolve = () => {};
      const promise = new Promise<void>((r) => (resolve = r));
      return { promise, resolve };
    };
    const gates = { covers: gate(), lists: gate() };
    let covers = 0;
    let lists = 0;
    await page.route(
      (url) => url.pathname === '/api/inbox/cover',
      async (route) => {
        covers += 1;
        await gates.covers.promise;
        await route.continue().catch(() => {});
      }
    );
    await page.goto('/inbox');
    await expect.poll(() => covers).toBe(2);
    await page.route(
      (url) => url.pathname.startsWith('/api/inbox/release'),
      async (route) => {
        lists += 1;
        await gates.lists.promise;
        await route.continue().catch(() => {});
      }
    );
    const answers: number[] = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/inbox/cover') answers.push(r.status());
    });
    // Both releases kept elsewhere while their covers are on the way.
    const inbox = (await (await page.request.get(`${env.server.url}/api/tracks?role=inbox`)).json()) as { tracks: { id: string }[] };
    const kept = await page.request.post(`${env.server.url}/api/inbox/keep`, { data: { ids: inbox.tracks.map((t) => t.id) } });
    expect(kept.ok()).toBe(true);
    try {
      await expect.poll(() => lists).toBeGreaterThan(0);
      gates.covers.resolve();
      await expect.poll(() => answers).toEqual([204, 204]);
      gates.lists.resolve();
      await page.getByText('Inbox zero').waitFor();
    } finally {
      gates.covers.resolve();
      gates.lists.resolve();
      const token = ((await kept.json()) as { undo_token: string }).undo_token;
      expect((await page.request.post(`${env.server.url}/api/inbox/undo-keep`, { data: { undo_token: token } })).ok()).toBe(true);
    }
  });
});

describe('a release kept on a phone', () => {
  it('leaves the list without a request: the release is not asked for again, and no 404 shows in the console', async () => {
    // No console error expected: a 404 of the release (or of a cover) fails the test.
    const { page } = await open(env.browser, env.server, 'phone');
    const asked: string[] = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/api/inbox/releases') || url.pathname === '/api/inbox/release') asked.push(`${url.pathname}${url.search}`);
    });
    await page.goto('/inbox');
    await page.locator('a.release').first().click();
    const keepAll = page.getByRole('button', { name: /^Keep all/ });
    await keepAll.waitFor();
    await quiet(page, asked);
    asked.length = 0;
    const kept = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/inbox/keep');
    await keepAll.click();
    const token = ((await (await kept).json()) as { undo_token: string }).undo_token;
    try {
      // The event comes, the release closes and its row leaves the list.
      await expect.poll(() => new URL(page.url()).searchParams.has('f')).toBe(false);
      await expect.poll(() => page.locator('a.release').count()).toBe(1);
      await quiet(page, asked);
      expect(asked).toEqual([]);
    } finally {
      expect((await page.request.post(`${env.server.url}/api/inbox/undo-keep`, { data: { undo_token: token } })).ok()).toBe(true);
      await expect.poll(() => page.locator('a.release').count()).toBe(2);
    }
  });
});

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
