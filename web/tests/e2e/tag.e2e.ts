import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, expectVisibleFocus, open, screenshot, useServer } from './fixture';

// A batch of two long tones, so that playback doesn't move on while the test types.
const LONG: [string, string, Record<string, string>, number][] = [
  ['Library/20261101', 'Kay One - First.mp3', { artist: 'Kay One', title: 'First' }, 90],
  ['Library/20261101', 'Kay Two - Second.mp3', { artist: 'Kay Two', title: 'Second' }, 90]
];
const env = useServer({ extra: LONG });
const still = useServer({
  extra: LONG,
  configure: (config) => config.replace(/^\[tagging\]$/m, '[tagging]\nauto_advance = false')
});
afterEach(closeAll);

/** Collects the bodies of PATCH /api/tracks/{id}. */
function patches(page: Page): unknown[] {
  const bodies: unknown[] = [];
  page.on('request', (r) => {
    if (r.method() === 'PATCH' && /\/api\/tracks\/[^/]+$/.test(new URL(r.url()).pathname)) bodies.push(r.postDataJSON());
  });
  return bodies;
}

const eyebrow = (page: Page) => page.locator('.view .eyebrow').textContent();

async function tagByKeys(page: Page, energy: string, code: string) {
  await page.keyboard.press(energy);
  await expect.poll(() => page.getByRole('radio', { name: new RegExp(`^E${energy} `) }).getAttribute('aria-checked')).toBe('true');
  await page.keyboard.press('g');
  const field = page.getByRole('textbox', { name: 'Type a code or name' });
  await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
  await page.keyboard.type(code);
  await page.keyboard.press('Enter');
  await expect.poll(() => page.locator('.foot .primary').textContent()).toMatch(/^Save & next/);
  await page.keyboard.press('Enter');
}

describe('To tag', () => {
  it('tags a batch by keyboard alone, moving on after each save', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const sent = patches(page);
    await page.goto('/tag?b=20261101&go');
    await expect.poll(() => eyebrow(page)).toBe('To tag · 1 Nov 2026 · 1 of 2');
    expect(await page.locator('.view h1').textContent()).toBe('First');
    await tagByKeys(page, '4', 'dnb');
    await expect.poll(() => page.locator('.view h1').textContent()).toBe('Second');
    expect(await eyebrow(page)).toBe('To tag · 1 Nov 2026 · 1 of 1');
    expect(await page.locator('.view .transport .play').getAttribute('aria-label')).toBe('Pause');
    await tagByKeys(page, '3', 'dnb.l');
    await page.getByText('Everything in this batch is tagged.').filter({ visible: true }).waitFor();
    expect(new URL(page.url()).search).toBe('?b=20261101');
    expect(sent).toEqual([
      { genre_code: 'DNB', energy: 4 },
      { genre_code: 'DNB.LIQ', energy: 3 }
    ]);
  });

  it('asks to confirm a pick made in the Inbox, and confirming sends only the energy', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const sent = patches(page);
    const inbox = await (await page.request.get(`${env.server.url}/api/tracks?role=inbox&limit=100`)).json();
    const id = (inbox.tracks as { id: string; title: string }[]).find((t) => t.title === '50% + More')!.id;
    // The energy's request is held until the genre is picked: a pick made while an edit of the
    // track is on its way goes after it, never instead of it.
    let letGo!: () => void;
    const held = new Promise<void>((resolve) => (letGo = resolve));
    let first = true;
    await page.route(/\/api\/tracks\/[^/?]+$/, async (route) => {
      if (route.request().method() === 'PATCH' && first) {
        first = false;
        await held;
      }
      await route.continue().catch(() => undefined);
    });
    await page.goto(`/track/${encodeURIComponent(id)}`);
    await page.getByRole('radiogroup', { name: 'Energy' }).waitFor();
    await page.keyboard.press('2');
    await page.keyboard.press('g');
    const field = page.getByRole('textbox', { name: 'Type a code or name' });
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('hse');
    await page.keyboard.press('Enter');
    await expect.poll(() => sent.length).toBe(1);
    letGo();
    await expect.poll(() => sent.length).toBe(2);
    await page.getByRole('button', { name: /^Keep to / }).click();
    const { today } = await (await page.request.get(`${env.server.url}/api/inbox/destinations`)).json();
    await expect
      .poll(async () => (await (await page.request.get(`${env.server.url}/api/tag-queue?batch=${today}&all=true`)).json()).length)
      .toBe(1);
    const kept = (await (await page.request.get(`${env.server.url}/api/tag-queue?batch=${today}&all=true`)).json())[0];
    expect([kept.genre_code, kept.energy, kept.to_confirm]).toEqual(['HSE', 2, true]);

    await page.goto(`/tag?b=${today}&t=${encodeURIComponent(kept.id)}`);
    await page.getByText('Picked in the Inbox:').waitFor();
    expect(await page.locator('.foot .primary').textContent()).toMatch(/^Confirm & next/);
    await page.keyboard.press('Enter');
    await page.getByText('Everything in this batch is tagged.').filter({ visible: true }).waitFor();
    expect(sent).toEqual([{ energy: 2 }, { genre_code: 'HSE' }, { energy: 2 }]);
  });

  it('drops go when nothing in the batch is left to tag', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/tag?b=20261101&go');
    await page.waitForURL((url) => url.search === '?b=20261101');
    await page.getByText('Everything in this batch is tagged.').filter({ visible: true }).waitFor();
    expect(await page.locator('.view').count()).toBe(0);
  });

  it('opens the next track without playing it when auto advance is off', async () => {
    const { page } = await open(still.browser, still.server, 'desktop', { expected: [NO_COVER] });
    const sent = patches(page);
    await page.goto('/tag?b=20261101');
    await page.getByRole('link', { name: 'Tag First' }).first().click();
    await expect.poll(() => eyebrow(page)).toBe('To tag · 1 Nov 2026 · 1 of 2');
    await page.getByRole('radio', { name: /^E2 / }).click();
    // Nothing to suggest yet: the list is open from the start, its field not focused.
    expect(await page.getByRole('button', { name: 'Close the list' }).count()).toBe(1);
    await page.getByRole('textbox', { name: 'Type a code or name' }).fill('hse');
    await page.getByRole('textbox', { name: 'Type a code or name' }).press('Enter');
    await page.getByRole('button', { name: /^Save & next/ }).click();
    await expect.poll(() => page.locator('.view h1').textContent()).toBe('Second');
    expect(await page.locator('.view .transport .play').getAttribute('aria-label')).toBe('Play');
    expect(sent).toEqual([{ genre_code: 'HSE', energy: 2 }]);
  });
});

describe.each(SIZES)('To tag at %s size', (size) => {
  it('shows the batches, an open batch and an open track', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/tag');
    await page.getByRole('heading', { name: 'To tag' }).waitFor();
    await page.getByRole('link', { name: /^19 Oct/ }).waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `tag-list-${size}`);
    await page.getByRole('link', { name: /^19 Oct/ }).click();
    await page.getByRole('button', { name: /^(Start tagging|Tag this batch)/ }).first().waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `tag-batch-${size}`);
    await page.getByRole('link', { name: 'Tag Low End' }).first().click();
    await expect.poll(() => eyebrow(page)).toMatch(/^To tag · 19 Oct 2026 · 1 of \d$/);
    await page.getByRole('heading', { name: /^Up next in/ }).waitFor({ state: size === 'phone' ? 'attached' : 'visible' });
    await expectNoSideScroll(page);
    await screenshot(page, `tag-track-${size}`);
    if (size === 'desktop') expect(await expectVisibleFocus(page)).toBeGreaterThan(5);
  });
});
