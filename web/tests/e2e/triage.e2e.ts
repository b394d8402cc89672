import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, NO_NETWORK, REFUSED, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';
import { audioState, swipe, watchAudio } from './inbox-helpers';

// Two small releases of their own, so that each test here triages different tracks.
const env = useServer({
  extra: [
    ['Inbox/Alpha - First', '01 Alpha - One.mp3', { artist: 'Alpha', title: 'One', album: 'First' }, 2],
    ['Inbox/Alpha - First', '02 Alpha - Two.mp3', { artist: 'Alpha', title: 'Two', album: 'First' }, 2],
    ['Inbox/Beta - Second', '01 Beta - Three.mp3', { artist: 'Beta', title: 'Three', album: 'Second' }, 2],
    ['Inbox/Gamma - Third', '01 Gamma - Four.mp3', { artist: 'Gamma', title: 'Four', album: 'Third' }, 2],
    ['Inbox/Gamma - Third', '02 Gamma - Five.mp3', { artist: 'Gamma', title: 'Five', album: 'Third' }, 2],
    ['Inbox/Gamma - Third', '03 Gamma - Six.mp3', { artist: 'Gamma', title: 'Six', album: 'Third' }, 2]
  ]
});
afterEach(closeAll);

const libraryFiles = () => {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name));
      else out.push(join(dir, e.name).slice(env.server.root.length + 1));
    }
  };
  walk(join(env.server.root, 'Library'));
  return out;
};

describe('triage in the browser', () => {
  it('skips and unskips a release with Undo', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/inbox');
    await page.getByRole('button', { name: 'Skip First' }).click();
    await page.getByText('Skipped \u201cFirst\u201d. It\'s hidden from the Inbox; its files are untouched.').waitFor();
    await page.locator('a.release[title="Alpha - First"]').waitFor({ state: 'detached' });
    await page.getByText('1 skipped release').click();
    await page.locator('a.release[title="Alpha - First"]').waitFor();
    await screenshot(page, 'inbox-skipped-desktop');
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.getByText('\u201cFirst\u201d is back in the Inbox').waitFor();
    await page.getByText('Nothing is skipped.').waitFor();
  });

  it('keeps a track into the dated batch folder, and Undo takes it out again', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/inbox?f=Inbox&r=Beta%20-%20Second');
    const kept = page.waitForResponse((r) => r.url().endsWith('/api/inbox/keep'));
    await page.getByRole('button', { name: 'Keep Three' }).click();
    const reply = await (await kept).json();
    const batch = reply.batch as string;
    expect(batch).toMatch(/^\d{8}$/);
    await page.getByText(/^Kept 1 track → \d+ \w+ \d{4}$/).waitFor();
    expect(libraryFiles()).toContain(`Library/${batch}/01 Beta - Three.mp3`);
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.getByText('Put 1 track back in the Inbox').waitFor();
    expect(libraryFiles()).not.toContain(`Library/${batch}/01 Beta - Three.mp3`);
    expect(existsSync(join(env.server.root, 'Inbox/Beta - Second/01 Beta - Three.mp3'))).toBe(true);
  });

  it('groups two discards under one Undo that brings both back', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/inbox?f=Inbox&r=Gamma%20-%20Third');
    for (const title of ['Four', 'Five']) {
      await page.getByRole('button', { name: `Discard ${title}` }).click();
      await page.locator('.dialog').getByRole('button', { name: 'Discard', exact: true }).click();
      await page.getByRole('button', { name: `Discard ${title}` }).waitFor({ state: 'detached' });
    }
    await page.getByText('Discarded 2 tracks').waitFor();
    expect(await page.getByRole('button', { name: 'Undo' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.getByText('Brought back 2 tracks').waitFor();
    await page.getByRole('button', { name: 'Discard Five' }).waitFor();
  });

  it('a 500 on keep toasts with its prefix; a server gone mid-triage shows the gate and nothing looks kept', async () => {
    const { page, context } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER, NO_NETWORK, REFUSED] });
    await page.goto('/inbox?f=Inbox&r=Beta%20-%20Second');
    const keep = page.getByRole('button', { name: 'Keep Three' });
    await context.route('**/api/inbox/keep', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":{"code":"internal","message":"disk <full>"}}' })
    );
    await keep.click();
    await page.getByText("Couldn't keep: disk <full>").waitFor();
    await context.unroute('**/api/inbox/keep');
    await context.route('**/api/inbox/keep', (route) => route.abort('connectionrefused'));
    await keep.click();
    await page.locator('h1:text-is("Can\'t reach your computer")').waitFor();
    await context.unroute('**/api/inbox/keep');
    await keep.waitFor({ timeout: 15_000 });
    expect(libraryFiles().filter((f) => f.endsWith('Three.mp3'))).toEqual([]);
  });

  it('runs on into the next release and the page follows', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await watchAudio(page);
    await page.goto('/inbox');
    await page.locator('a.release').first().waitFor();
    const keys = await page.locator('a.release').evaluateAll((els) => els.map((e) => e.getAttribute('title')!));
    const first = keys.indexOf('Alpha - First');
    await page.locator('a.release[title="Alpha - First"]').click();
    await page.getByRole('button', { name: 'Play Two' }).click();
    await page.waitForURL((url) => url.searchParams.get('r') === keys[first + 1], { timeout: 15_000 });
    await expect.poll(async () => (await audioState(page))?.paused).toBe(false);
    await page.locator('.view h2').waitFor();
  });
});

describe('at phone size', () => {
  it('keeps past 90 px to the right; 80 px and vertical swipes do nothing', async () => {
    const { page } = await open(env.browser, env.server, 'phone', { expected: [NO_COVER] });
    const keeps: string[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/inbox/keep')) keeps.push(r.postData() ?? '');
    });
    await page.goto('/inbox?f=Inbox&r=Gamma%20-%20Third');
    const row = page.locator('.row').filter({ hasText: 'Six' }).locator('.front');
    await row.waitFor();
    const box = (await row.boundingBox())!;
    const [x, y] = [box.x + 60, box.y + box.height / 2];
    await swipe(page, x, y, 80, 0);
    await swipe(page, x, y, 10, 200);
    // A keep those swipes had sent would be on its way by now: nothing is.
    await page.waitForTimeout(300);
    expect(keeps).toEqual([]);
    expect(new URL(page.url()).pathname).toBe('/inbox');
    await swipe(page, x, y, 120, 4);
    await expect.poll(() => keeps.length).toBe(1);
    expect(new URL(page.url()).pathname).toBe('/inbox');
    await page.getByText(/^Kept 1 track/).waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, 'inbox-kept-phone');
    await page.getByRole('button', { name: 'Play Five' }).click();
    await page.locator('.bar .title:text-is("Five")').waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, 'player-phone');
  });
});
