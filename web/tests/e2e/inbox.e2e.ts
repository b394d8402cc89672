import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';
import { audioState, watchAudio } from './inbox-helpers';

const ODD = ' Odd #1 50% + More?';
const env = useServer({
  missingInbox: true,
  // A release whose one file is no audio at all.
  prepare: (root) => {
    mkdirSync(join(root, 'Inbox/Broken Release'));
    const file = join(root, 'Inbox/Broken Release/01 Broken - Noise.mp3');
    writeFileSync(file, 'not audio '.repeat(2000));
    const hourAgo = new Date(Date.now() - 3600_000);
    utimesSync(file, hourAgo, hourAgo);
  },
  extra: [
    [`Inbox/${ODD}`, '01 Odd - Hash.mp3', { artist: 'Odd <b>Markup</b>', title: '<img src=x onerror=alert(1)> & Pound' }, 2],
    ['Inbox/Long Tone', '01 Long - Tone.mp3', { artist: 'Long', title: 'Tone', album: 'Long Tone' }, 200],
    ['Inbox/Stall Test', '01 Stall - Test.mp3', { artist: 'Stall', title: 'Test', album: 'Stall Test' }, 20]
  ]
});
afterEach(closeAll);

const rowFor = (key: string) => `a.release[title="${key.replace(/"/g, '\\"')}"]`;

describe.each(SIZES)('the Inbox at %s size', (size) => {
  it('lists the releases, opens and closes one, and renders names as text', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/inbox');
    await page.locator('a.release').first().waitFor();
    expect(await page.locator('a.release').count()).toBe(6);
    await page.locator('text=Crate Drive isn\u2019t available').or(page.locator("text=Crate Drive isn't available")).first().waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `inbox-list-${size}`);

    await page.locator(rowFor(ODD)).click();
    await page.waitForURL((url) => url.searchParams.get('r') === ODD && url.searchParams.get('f') === 'Inbox');
    const title = page.locator('.view .tracks .title');
    await expect.poll(() => title.textContent()).toBe('<img src=x onerror=alert(1)> & Pound');
    expect(await page.locator('.view img[src="x"], .view b').count()).toBe(0);
    expect(await page.locator('.view .folder').textContent()).toBe(ODD);
    expect(await page.getByRole('button', { name: 'Keep <img src=x onerror=alert(1)> & Pound' }).count()).toBe(1);
    if (size === 'phone') expect(await page.locator('.pane').isVisible()).toBe(false);
    await expectNoSideScroll(page);
    await screenshot(page, `inbox-release-${size}`);

    await page.locator('button.back').click();
    await page.waitForURL((url) => !url.searchParams.has('f'));
    await page.locator('.pane').waitFor({ state: 'visible' });
  });
});

describe('the Inbox list', () => {
  it('sends one request after typing and reads sort=bpm as newest', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const asked: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/inbox/releases')) asked.push(new URL(r.url()).search);
    });
    // The page's timers run on a clock the test moves, so the search's wait after typing is the
    // same on any machine, however long the keys take.
    await page.clock.install();
    await page.goto('/inbox?sort=bpm');
    await page.locator('a.release').first().waitFor();
    expect(await page.locator('a.chip[aria-pressed="true"]').first().textContent()).toBe('Newest');
    expect(asked.at(-1)).toContain('sort=newest');
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const before = asked.length;
    await page.locator('input[type="search"]').pressSequentially('tone', { delay: 100 });
    // Key by key, whatever time passed meanwhile, nothing is asked until the field rests 250 ms.
    await page.clock.runFor(249);
    expect(page.url()).not.toContain('q=');
    expect(asked.slice(before)).toEqual([]);
    await page.clock.runFor(1);
    await page.waitForURL((url) => url.searchParams.get('q') === 'tone');
    await page.clock.resume();
    await page.locator('text=1 release match').waitFor();
    expect(asked.slice(before).filter((q) => q.includes('q='))).toEqual(['?sort=newest&q=tone']);
    await page.locator('input[type="search"]').fill('');
    await page.waitForURL((url) => !url.searchParams.has('q'));
  });

  it('marks an unreadable track and disables "Play all"', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/inbox?f=Inbox&r=Broken%20Release');
    await page.locator('.view .badge:text-is("Unreadable")').waitFor();
    expect(await page.getByRole('button', { name: 'Play all' }).isDisabled()).toBe(true);
    expect(await page.locator('.view .tracks button.play').isDisabled()).toBe(true);
  });

  it('starts a 200 s tone near 60 s with skip intros on', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await watchAudio(page);
    await page.goto('/inbox?f=Inbox&r=Long%20Tone');
    await page.getByText('Skip intros').click();
    await page.getByRole('button', { name: 'Play all' }).click();
    await expect.poll(async () => (await audioState(page))?.src ?? '').toMatch(/\/stream#t=60$/);
    await expect.poll(async () => (await audioState(page))?.time ?? 0, { timeout: 10_000 }).toBeGreaterThan(60);
    expect((await audioState(page))!.time).toBeLessThan(65);
    await page.getByText('Skip intros').click();

    // The server's word on the playing track reaches its row and the player, once.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('l');
    await page.locator('.view .tracks .heart').waitFor();
    await page.keyboard.press('l');
    await expect.poll(() => page.locator('.view .tracks .heart').count()).toBe(0);
  });

  it('reloads a stalled stream at the second it reached', async () => {
    const { page, context } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER, /ERR_/] });
    await watchAudio(page);
    const streams: string[] = [];
    await context.route(/\/api\/tracks\/[^/]+\/stream/, async (route) => {
      const url = route.request().url();
      streams.push(url);
      if (url.includes('?r=')) return route.continue();
      if (streams.length > 1) return; // the rest of the first connection never comes
      const response = await route.fetch({ headers: { ...route.request().headers(), range: 'bytes=0-' } });
      const body = await response.body();
      const part = body.subarray(0, Math.floor(body.length / 4));
      return route.fulfill({
        status: 206,
        headers: {
          'content-type': 'audio/mpeg',
          'accept-ranges': 'bytes',
          'content-range': `bytes 0-${part.length - 1}/${body.length}`
        },
        body: part
      });
    });
    await page.goto('/inbox?f=Inbox&r=Stall%20Test');
    await page.getByRole('button', { name: 'Play all' }).click();
    await expect.poll(() => streams.some((u) => u.includes('?r=')), { timeout: 30_000 }).toBe(true);
    const reached = Number(/#t=(\d+)$/.exec((await audioState(page))!.src)?.[1] ?? '0');
    expect(reached).toBeGreaterThanOrEqual(2);
    expect(reached).toBeLessThanOrEqual(6);
    await expect.poll(async () => (await audioState(page))?.time ?? 0, { timeout: 10_000 }).toBeGreaterThan(reached + 1);
  }, 60_000);
});
