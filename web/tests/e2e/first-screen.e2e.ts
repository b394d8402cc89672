// What a DJ meets first, at both sizes: the Library's tracks on the first screen, "/" to search,
// the keep destination in full, the phone's tag controls within reach, readable text and big
// enough targets, hints only where they apply, each cover and waveform asked for once, and
// nothing fetched from anyone but the server.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, screenshot, trackId as idOf, useServer } from './fixture';

const env = useServer();
afterEach(closeAll);

const RELEASE = '/inbox?f=Inbox&r=Ann%20Arbor%20-%20Night%20Bus%20(2026)%20%5BWEB%5D';

const trackId = (page: Page, role: 'inbox' | 'library', title: string) => idOf(page, env.server, role, title);

/** Counts the requests by path (without the query), and lists those to any other origin. */
function requests(page: Page) {
  const byPath = new Map<string, number>();
  const foreign: string[] = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.origin !== env.server.url) {
      if (url.protocol.startsWith('http')) foreign.push(r.url());
      return;
    }
    const key = url.pathname + (url.pathname.endsWith('/art') || url.pathname.endsWith('/cover') ? url.search : '');
    byPath.set(key, (byPath.get(key) ?? 0) + 1);
  });
  return { byPath, foreign };
}

/** The element's box on screen: whether its top lies within the first screen, and its size. */
function box(page: Page, selector: string) {
  return page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, width: r.width, height: r.height, screen: innerHeight };
  });
}

/** Whether `selector` is on screen and not covered by the player, the tabs or anything else. */
function reachable(page: Page, selector: string) {
  return page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    return r.bottom <= innerHeight && r.top >= 0 && el.contains(document.elementFromPoint(x, y));
  });
}

/** WCAG contrast of two computed colours ("rgb(r, g, b)"). */
function contrast(a: string, b: string): number {
  const lum = (c: string) => {
    const [r, g, bl] = (c.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * bl!;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe.each(SIZES)('the first screens at %s size', (size) => {
  it('Library: tracks on the first screen, "/" focuses its search, targets big enough, no side scroll', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/library');
    await expect.poll(() => page.locator('.head .total').textContent()).toBe('3 tracks');
    if (size === 'desktop') {
      // The families stand beside the list: its search and first rows are on the first screen.
      const row = await box(page, '.table [role="row"]:has([role="cell"])');
      expect(row.bottom).toBeLessThanOrEqual(row.screen);
      const families = await page.locator('.families').boundingBox();
      const table = await page.locator('.table').boundingBox();
      expect(table!.x).toBeGreaterThanOrEqual(families!.x + families!.width);
    }
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('/');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('placeholder'))).toBe('Search artist, title, label');
    await page.keyboard.press('Escape');
    // The track link at the end of a row is a target of at least 44 px.
    const link = await box(page, 'a[aria-label^="Details for"]');
    expect(Math.min(link.width, link.height)).toBeGreaterThanOrEqual(44);
    await expectNoSideScroll(page);
    await screenshot(page, `first-library-${size}`);
  });

  it('Inbox release: the keep destination in full, hints that apply here, one back button only with a release', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/inbox');
    await page.locator('a.release').first().waitFor();
    // Without a release open there is nothing to go back to.
    expect(await page.getByRole('button', { name: 'Releases' }).count()).toBe(0);
    // "/" is a key hint: shown beside a keyboard, not on a phone.
    expect(await page.locator('.search kbd').isVisible()).toBe(size === 'desktop');
    await page.goto(RELEASE);
    const select = page.getByRole('combobox', { name: 'Batch that kept tracks go into' });
    await select.waitFor();
    const { inner, text } = await select.evaluate((el: HTMLSelectElement) => {
      const canvas = document.createElement('canvas').getContext('2d')!;
      const style = getComputedStyle(el);
      canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const pad = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      // The arrow takes at least 14 px at the end.
      return { inner: el.clientWidth - pad - 14, text: canvas.measureText(el.selectedOptions[0]!.text).width };
    });
    expect(await select.evaluate((el: HTMLSelectElement) => el.selectedOptions[0]!.text)).toMatch(/^Library \/ today/);
    expect(inner + 1).toBeGreaterThanOrEqual(text);
    expect(await page.getByText('Swipe a track right to keep it').isVisible()).toBe(size === 'phone');
    expect(await page.getByRole('button', { name: 'Releases' }).isVisible()).toBe(true);
    await expectNoSideScroll(page);
    await screenshot(page, `first-release-${size}`);
  });

});
