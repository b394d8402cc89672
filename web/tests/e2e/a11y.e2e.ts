// Every page at both sizes checked by axe-core (run inside the page from its own source): no
// moderate, serious or critical finding (headings in order among them), an h1 on each page, the
// Settings index and target sizes, and what a phone's first screen of the Library shows.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, open, trackId, useServer } from './fixture';

const env = useServer();
afterEach(closeAll);

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

interface Finding {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: unknown[] }[];
}

/** The moderate, serious and critical findings of axe on the page as it is now, one line each. */
async function findings(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (ctx: Document, o: object) => Promise<{ violations: Finding[] }> } }).axe;
    // A name that doesn't hold what the control shows is checked too (axe keeps that rule apart).
    const result = await axe.run(document, { rules: { 'label-content-name-mismatch': { enabled: true } } });
    return result.violations;
  });
  return violations
    .filter((v) => v.impact === 'moderate' || v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.map((n) => JSON.stringify(n.target)).join(' ')}`);
}

// Each page with what shows that its data has come.
const PAGES: { name: string; go: (page: Page) => Promise<void> }[] = [
  {
    name: 'the Inbox list',
    go: async (page) => {
      await page.goto('/inbox');
      await page.locator('a.release').first().waitFor();
    }
  },
  {
    name: 'an Inbox release',
    go: async (page) => {
      await page.goto('/inbox');
      await page.locator('a.release', { hasText: 'Night Bus' }).click();
      await page.getByRole('button', { name: /^Keep/ }).first().waitFor({ state: 'attached' });
    }
  },
  {
    name: 'the Library',
    go: async (page) => {
      await page.goto('/library');
      await expect.poll(() => page.locator('.head .total').textContent()).toBe('3 tracks');
    }
  },
  {
    name: 'To tag',
    go: async (page) => {
      await page.goto('/tag');
      await page.locator('main h1').waitFor();
    }
  },
  {
    name: 'Settings',
    go: async (page) => {
      await page.goto('/settings');
      await page.getByRole('heading', { name: 'Genres', exact: true }).waitFor();
    }
  },
  {
    name: 'a track',
    go: async (page) => {
      await page.goto(`/track/${encodeURIComponent(await trackId(page, env.server, 'library', 'Still Here'))}`);
      await expect.poll(() => page.locator('h1').textContent()).toBe('Still Here');
    }
  }
];

describe.each(SIZES)('every page at %s size', (size) => {
  it('has no moderate, serious or critical accessibility finding and an h1', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    const found: Record<string, string[]> = {};
    for (const { name, go } of PAGES) {
      await go(page);
      const lines = await findings(page);
      if ((await page.getByRole('heading', { level: 1 }).count()) === 0) lines.push('no h1');
      if (lines.length > 0) found[name] = lines;
    }
    expect(found).toEqual({});
  }, 600_000);
});

describe('a phone', () => {
  it("shows tracks on the Library's first screen", async () => {
    const { page } = await open(env.browser, env.server, 'phone', { expected: [NO_COVER] });
    await page.goto('/library');
    const first = page.locator('.col-title .t').first();
    await first.waitFor();
    // Above the tabs at the foot of the screen, without a scroll.
    const [bottom, tabs, scrolled] = await first.evaluate((el) => [
      el.getBoundingClientRect().bottom,
      document.querySelector('nav.tabs')!.getBoundingClientRect().top,
      window.scrollY
    ]);
    expect(scrolled).toBe(0);
    expect(bottom).toBeLessThanOrEqual(tabs);
  });

  it('reaches every Settings section from its index, with controls of at least 44 px', async () => {
    const { page } = await open(env.browser, env.server, 'phone', { expected: [NO_COVER] });
    await page.goto('/settings');
    await page.getByRole('heading', { name: 'Genres', exact: true }).waitFor();
    const index = page.getByRole('navigation', { name: 'Settings sections' });
    await index.getByRole('link', { name: 'Genres' }).click();
    await expect.poll(() => page.getByRole('heading', { name: 'Genres', exact: true }).evaluate((h) => h.getBoundingClientRect().top)).toBeLessThan(200);
    const small = await page.locator('main').evaluate((main) =>
      [...main.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], summary')]
        // A link inside a sentence is sized by its text.
        .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('p'))
        .filter((el) => !(el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio')))
        .map((el) => ({ el, r: el.getBoundingClientRect() }))
        .filter(({ r }) => Math.min(r.width, r.height) < 44)
        .map(({ el, r }) => `${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}" ${Math.round(r.width)}x${Math.round(r.height)}`)
    );
    expect(small).toEqual([]);
  });
});

describe('the Library families', () => {
  it('count every library track under "All", tagged or not', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    // A library of untagged tracks, some with an energy.
    await page.route('**/api/library/counts*', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify([
          { code: null, energy: 0, count: 7 },
          { code: null, energy: 3, count: 5 }
        ])
      })
    );
    await page.goto('/library');
    const all = page.getByRole('navigation', { name: 'Families' }).getByRole('button', { name: /^All/ });
    await expect.poll(() => all.locator('.count').textContent()).toBe('12');
  });
});
