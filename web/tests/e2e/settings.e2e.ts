import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';

// The collection file goes into the test's folder, with auto export off.
const env = useServer({
  configure: (config, root) =>
    config
      .replace(/^xml_path = .*$/m, `xml_path = ${JSON.stringify(join(root, 'rekordbox', 'rekordbox.xml'))}`)
      .replace(/^auto_export = .*$/m, 'auto_export = false')
});
afterEach(closeAll);

describe.each(SIZES)('Settings at %s size', (size) => {
  it('shows the energy levels, the folders and the collection file', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/settings');
    await page.getByRole('button', { name: 'Export now' }).waitFor();
    expect(await page.getByRole('textbox', { name: 'Collection file' }).inputValue()).toBe(join(env.server.root, 'rekordbox', 'rekordbox.xml'));
    await page.getByText('Nothing to reload: Rekordbox has the latest tags.').waitFor();
    expect(await page.locator('.folders li').count()).toBe(2);
    await expectNoSideScroll(page);
    await screenshot(page, `settings-${size}`);
  });
});

describe('Settings', () => {
  it('exports now with auto export off, and copies the path without a clipboard', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/settings');
    const state = page.locator('.state');
    await expect.poll(() => state.textContent()).toBe('Not written yet.');
    await page.getByRole('button', { name: 'Export now' }).click();
    await expect.poll(() => state.textContent()).toMatch(/^\d+ tracks and \d+ playlists, written .+\. Auto export is off; press Export now\.$/);

    // A plain-HTTP address from a phone has no clipboard: the path ends up copied from, or selected in, its field.
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }));
    await page.getByRole('button', { name: 'Copy path' }).click();
    const selected = await page.evaluate(() => {
      const el = document.activeElement as HTMLInputElement | null;
      return el ? el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0) : '';
    });
    expect(selected).toBe(join(env.server.root, 'rekordbox', 'rekordbox.xml'));
    await page.getByRole('button', { name: /^(Copied|Copy path)$/ }).waitFor();
  });

  it('opens the standard’s page in a new tab without a referrer', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
    await page.goto('/settings');
    const link = page.locator('section[aria-labelledby="genres"] a[target="_blank"]');
    expect(await link.getAttribute('rel')).toBe('noopener noreferrer');
  });
});
