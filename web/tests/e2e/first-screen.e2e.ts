// What a DJ meets first, at both sizes: the Library's tracks on the first screen, "/" to search,
// the keep destination in full, the phone's tag controls within reach, readable text and big
// enough targets, hints only where they apply, each cover and waveform asked for once, and
// nothing fetched from anyone but the server.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, quiet, screenshot, trackId as idOf, useServer } from './fixture';

const env = useServer();
afterEach(closeAll);

const RELEASE = '/inbox?f=Inbox&r=Ann%20Arbor%20-%20Night%20Bus%20(2026)%20%5BWEB%5D';

const trackId = (page: Page, role: 'inbox' | 'library', title: string) => idOf(page, env.server, role, title);

/** Counts the requests by path (without the query), and lists those to any other origin. */
function requests(page: Page) {
  const byPath = new Map<string, number>();
  const api: string[] = [];
  const foreign: string[] = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.origin !== env.server.url) {
      if (url.protocol.startsWith('http')) foreign.push(r.url());
      return;
    }
    const key = url.pathname + (url.pathname.endsWith('/art') || url.pathname.endsWith('/cover') ? url.search : '');
    byPath.set(key, (byPath.get(key) ?? 0) + 1);
    if (url.pathname.startsWith('/api/')) api.push(key);
  });
  return { byPath, api, foreign };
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

  it('browses a library without covers with no console error, initials in their place', async () => {
    // No expected errors: a missing cover must not log one.
    const { page } = await open(env.browser, env.server, size);
    const answers: string[] = [];
    page.on('response', (r) => {
      const path = new URL(r.url()).pathname;
      if (path.endsWith('/art') || path.endsWith('/cover')) answers.push(`${r.status()} ${path}`);
    });
    // The initials show once no picture stands over them.
    const stand = async (where: string) => {
      await expect.poll(() => page.locator(`${where} .cover.initials`).count()).toBeGreaterThan(0);
      await expect.poll(() => page.locator(`${where} .cover img:not([hidden])`).count()).toBe(0);
    };
    await page.goto('/inbox');
    await stand('.list');
    await page.goto(RELEASE);
    await stand('.view');
    await page.goto('/library');
    await stand('.table');
    await page.goto(`/track/${encodeURIComponent(await trackId(page, 'library', 'Phase'))}`);
    await stand('main');
    expect(answers.length).toBeGreaterThan(3);
    expect(answers.filter((a) => !a.startsWith('204 '))).toEqual([]);
    await screenshot(page, `no-covers-track-${size}`);
  });

  it('track and tag views: the primary action reachable on the first screen', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto(`/track/${encodeURIComponent(await trackId(page, 'inbox', 'Night Bus'))}`);
    await page.getByRole('button', { name: /^Keep to / }).waitFor();
    expect(await reachable(page, '.foot .primary')).toBe(true);
    expect(await reachable(page, '.foot button:not(.primary)')).toBe(true);
    expect(await reachable(page, '[role="radiogroup"][aria-label="Energy"] [role="radio"]'), 'E1 of an Inbox track').toBe(true);
    await screenshot(page, `first-track-inbox-${size}`);

    const id = await trackId(page, 'library', 'Low End');
    await page.goto(`/tag?b=20261019&t=${encodeURIComponent(id)}`);
    await page.getByRole('button', { name: /^(Save & next|Pick)/ }).waitFor();
    expect(await reachable(page, '.foot .primary')).toBe(true);
    // The controls start on the first screen, above the action row: the genre field and the
    // energies (the title sits beside the art on a phone, and the open genre list is bounded).
    if (size === 'phone') expect((await box(page, '.view h1')).top).toBeLessThan((await box(page, '.view .top .cover')).bottom);
    expect(await reachable(page, 'input[placeholder^="DNB"]'), 'the genre field').toBe(true);
    const energies = page.locator('[role="radiogroup"][aria-label="Energy"] [role="radio"]');
    expect(await energies.count()).toBe(5);
    expect(await reachable(page, '[role="radiogroup"][aria-label="Energy"] [role="radio"]'), 'E1').toBe(true);
    // A phone has all five in one row, each still read out with its description.
    if (size === 'phone') expect(await reachable(page, '[role="radiogroup"][aria-label="Energy"] [role="radio"]:last-child')).toBe(true);
    await energies.nth(2).click();
    expect(await page.getByRole('radio', { name: /^E3 Workhorse The genre's normal/ }).getAttribute('aria-checked')).toBe('true');
    await expectNoSideScroll(page);
    await screenshot(page, `first-tag-${size}`);
  });
});

describe('what every page is made of', () => {
  it('readable quiet text and control borders; check boxes of 24 px', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/settings');
    await page.getByRole('heading', { name: 'Genres', exact: true }).waitFor();
    const colours = await page.evaluate(() => {
      const probe = (css: string, prop: 'color' | 'borderTopColor') => {
        const el = document.createElement('span');
        el.style.cssText = css;
        document.body.append(el);
        const value = getComputedStyle(el)[prop];
        el.remove();
        return value;
      };
      // A plain button takes the page's own button style.
      const button = document.createElement('button');
      document.body.append(button);
      const border = getComputedStyle(button).borderTopColor;
      button.remove();
      return {
        faint: probe('color: var(--faint)', 'color'),
        muted: probe('color: var(--muted)', 'color'),
        border,
        backgrounds: ['--bg', '--raised', '--sunken'].map((v) => probe(`color: var(${v})`, 'color'))
      };
    });
    for (const bg of colours.backgrounds) {
      expect(contrast(colours.faint, bg), `faint text on ${bg}`).toBeGreaterThanOrEqual(4.5);
      expect(contrast(colours.muted, bg), `muted text on ${bg}`).toBeGreaterThanOrEqual(4.5);
    }
    expect(contrast(colours.border, colours.backgrounds[0]!), 'a button border').toBeGreaterThanOrEqual(3);
    const checks = await page.locator('main input[type="checkbox"]').evaluateAll((els) =>
      els.filter((e) => e.getClientRects().length > 0).map((e) => Math.min(e.getBoundingClientRect().width, e.getBoundingClientRect().height))
    );
    expect(checks.length).toBeGreaterThan(0);
    expect(Math.min(...checks)).toBeGreaterThanOrEqual(24);
  });

  it.each([
    ['opens at once', 0],
    ['opens late', 250]
  ])('loads the Inbox list once per page load when the event stream %s', async (_, delay) => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    // The page's clock stands still, so however slow the machine, a late stream still opens inside
    // the second that start-up waits for it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    if (delay) {
      await page.route('**/api/events', async (route) => {
        await new Promise((r) => setTimeout(r, delay));
        await route.continue();
      });
    }
    const seen = requests(page);
    await page.goto('/inbox');
    await page.locator('a.release').first().waitFor();
    // Past the wait and the 250 ms a refresh waits after the stream opens.
    await page.clock.runFor(2000);
    await quiet(page, seen.api);
    expect(seen.byPath.get('/api/inbox/releases')).toBe(1);
    expect(seen.byPath.get('/api/events')).toBe(1);
  });

  it('asks for each missing cover and each waveform once per page life, and nothing from elsewhere', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const seen = requests(page);
    await page.goto('/library');
    await expect.poll(() => page.locator('.head .total').textContent()).toBe('3 tracks');
    const id = await trackId(page, 'library', 'Phase');
    // Through the client's own links: Library, a track, the Inbox, the Library again, the same track.
    const visit = async (href: string, ready: string) => {
      await page.evaluate((h) => {
        const a = document.createElement('a');
        a.href = h;
        document.querySelector('main')!.append(a);
        a.click();
      }, href);
      await page.locator(ready).first().waitFor();
    };
    await visit(`/track/${encodeURIComponent(id)}`, '.waverow');
    await expect.poll(() => seen.byPath.get(`/api/tracks/${id}/peaks`) ?? 0).toBe(1);
    await visit('/inbox', 'a.release');
    await visit('/library', '.table .col-title .t');
    await visit(`/track/${encodeURIComponent(id)}`, '.waverow');
    // A second request for the waveform would be on its way by now: none is.
    await page.waitForTimeout(300);
    expect(seen.byPath.get(`/api/tracks/${id}/peaks`)).toBe(1);
    const covers = [...seen.byPath].filter(([path]) => path.includes('/art?') || path.includes('/cover?'));
    expect(covers.length).toBeGreaterThan(0);
    for (const [path, count] of covers) expect(count, path).toBe(1);
    // The web font is the server's own.
    const fonts = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.woff2')));
    expect(fonts.length).toBeGreaterThan(0);
    expect(fonts.every((f) => f.startsWith(`${env.server.url}/`))).toBe(true);
    expect(await page.evaluate(() => document.fonts.check('16px "Archivo Variable"'))).toBe(true);
    expect(seen.foreign).toEqual([]);
  });
});
