import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { fixtureTaxonomy } from '../unit/taxonomy-fixture';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';

const env = useServer();
afterEach(closeAll);

// The taxonomy the crates are drawn from, and the bulk edits, answered here with what was sent kept.
async function withTaxonomy(page: Page) {
  const bulk: unknown[] = [];
  await page.route('**/api/taxonomy', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(fixtureTaxonomy()) })
  );
  await page.route('**/api/tracks/bulk', (route) => {
    bulk.push(route.request().postDataJSON());
    return route.fulfill({ status: 204, body: '' });
  });
  return bulk;
}

const params = (page: Page) => Object.fromEntries(new URL(page.url()).searchParams);

describe.each(SIZES)('the Library at %s size', (size) => {
  it('shows the crates, filters into a family with energies and gives the Rekordbox text', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await withTaxonomy(page);
    await page.goto('/library');
    await expect.poll(() => page.locator('.head .total').textContent()).toBe('3 tracks');
    expect(await page.locator('.head h1').textContent()).toBe('All tracks · any energy');
    expect(await page.getByRole('row').count()).toBe(4);
    await expectNoSideScroll(page);
    await screenshot(page, `library-crates-${size}`);

    await page.locator('.families button', { hasText: 'Bass' }).click();
    await page.getByRole('group', { name: 'Energy' }).getByRole('button', { name: /^E5/ }).click();
    await page.getByRole('group', { name: 'Energy' }).getByRole('button', { name: /^E4/ }).click();
    await page.waitForURL((url) => url.searchParams.get('energies') === '4,5');
    expect(params(page)).toMatchObject({ family: 'Bass', energies: '4,5' });
    await page.getByText('No tracks match.').waitFor();
    expect(await page.locator('.rb').textContent()).toBe('Album contains \u201c09\u201d · E4 or E5');
    expect(await page.locator('.head h1').textContent()).toBe('Bass · E4 E5');
    await screenshot(page, `library-filtered-${size}`);
  });
});

describe('the Library page', () => {
  it('keeps the search and the sort when the filters are cleared', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await withTaxonomy(page);
    await page.goto('/library?q=e&sort=title&dir=desc&family=Bass&liked&rating=3');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await page.waitForURL((url) => !url.searchParams.has('family'));
    expect(params(page)).toEqual({ q: 'e', sort: 'title', dir: 'desc' });
    expect(await page.getByRole('button', { name: 'Clear filters' }).count()).toBe(0);
  });

  it('selects a Shift range and rates it in bulk by keyboard and mouse', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    const bulk = await withTaxonomy(page);
    await page.goto('/library?sort=title');
    const titles = page.locator('.col-title .t');
    await expect.poll(() => titles.allTextContents()).toEqual(['Low End', 'Phase', 'Still Here']);
    const ids = await page.locator('a[aria-label^="Details for"]').evaluateAll((as) =>
      as.map((a) => decodeURIComponent(a.getAttribute('href')!.slice('/track/'.length)))
    );

    await page.getByRole('checkbox', { name: 'Select Low End' }).click();
    await page.getByRole('checkbox', { name: 'Select Still Here' }).click({ modifiers: ['Shift'] });
    await page.getByText('3 selected').waitFor();
    await screenshot(page, 'library-select-desktop');

    const rating = page.getByRole('toolbar', { name: 'Selected tracks' }).getByRole('combobox', { name: 'Rating…' });
    await rating.focus();
    await rating.selectOption({ label: '★★★★' });
    await expect.poll(() => bulk.length).toBe(1);
    expect(bulk[0]).toEqual({ ids, patch: { rating: 4 } });
    await page.getByText('Updated 3 tracks').waitFor();
    expect(await rating.inputValue()).toBe('');

    // Shift from the last row back to the middle one on a selected row clears those two.
    await page.getByRole('checkbox', { name: 'Select Phase' }).click({ modifiers: ['Shift'] });
    await page.getByText('1 selected').waitFor();
    await page.getByRole('button', { name: 'Clear selection' }).click();
    expect(await page.getByRole('toolbar', { name: 'Selected tracks' }).count()).toBe(0);
  });
});
