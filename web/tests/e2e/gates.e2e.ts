import { afterEach, describe, expect, it } from 'vitest';
import type { Route } from 'playwright-core';
import { NO_NETWORK, REFUSED, SIZES, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';

const ALLOWED = 'ann@example.com';
const env = useServer({ allowedLogins: [ALLOWED] });
afterEach(closeAll);

const heading = (name: string) => `h1:text-is("${name}")`;

describe.each(SIZES)('gates at %s size', (size) => {
  it('a request without a Tailscale identity asks to sign in, and is not polled', async () => {
    const { page } = await open(env.browser, env.server, size, {
      headers: { 'x-forwarded-for': '100.64.0.7' },
      expected: [REFUSED]
    });
    let asked = 0;
    page.on('request', (r) => void (r.url().endsWith('/api/me') && asked++));
    await page.goto('/inbox');
    await page.locator(heading('Sign in with Tailscale')).waitFor();
    expect(await page.getByText('Checking every few seconds…').count()).toBe(0);
    await expectNoSideScroll(page);
    await screenshot(page, `gate-not-signed-in-${size}`);
    // Time for a few checks, had the gate kept checking: it lets the time pass to show none comes.
    await page.waitForTimeout(3500);
    expect(asked).toBe(1);
  });

  it('a login that is not allowed yet waits, and opens by itself once it is', async () => {
    const { page, context } = await open(env.browser, env.server, size, { expected: [REFUSED] });
    let login = 'bob@example.com';
    await context.route('**/api/**', (route: Route) =>
      route.fallback({ headers: { ...route.request().headers(), ...env.server.relayed({ 'tailscale-user-login': login }) } })
    );
    await page.goto('/');
    await page.locator(heading('Allow this device on your computer')).waitFor();
    const text = await page.locator('main p').first().textContent();
    expect(text).toBe(
      "bob@example.com isn't allowed yet. On your computer, Tavernel asks whether to let it in: choose Allow. This page opens Tavernel as soon as you have."
    );
    await page.getByText('Checking every few seconds…').waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `gate-login-not-allowed-${size}`);
    login = ALLOWED;
    await page.locator('header .mark').waitFor({ timeout: 10_000 });
    await page.waitForURL('**/inbox');
  });

  it('an unreachable computer (no network, or a 502 page from the relay) shows the gate until it answers again', async () => {
    const { page, context } = await open(env.browser, env.server, size, { expected: [REFUSED, NO_NETWORK] });
    let mode: 'down' | 'relay' | 'up' = 'down';
    await context.route('**/api/**', (route: Route) => {
      if (mode === 'down') return route.abort('connectionrefused');
      if (mode === 'relay') {
        return route.fulfill({ status: 502, contentType: 'text/html', body: "<html><body>Tavernel isn't running on this computer right now.</body></html>" });
      }
      return route.fallback();
    });
    await page.goto('/tag');
    await page.locator(heading("Can't reach your computer")).waitFor();
    await page.getByText('Checking every few seconds…').waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `gate-unreachable-${size}`);
    mode = 'relay';
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator(heading("Can't reach your computer")).waitFor();
    mode = 'up';
    await page.locator('header .mark').waitFor({ timeout: 10_000 });
    expect(page.url()).toMatch(/\/tag$/);
  });

  it('any other start-up failure says so with "Try again" instead of loading for ever', async () => {
    const { page, context } = await open(env.browser, env.server, size, {
      expected: [REFUSED, /^console: internal: database is locked/]
    });
    let broken = true;
    await context.route('**/api/me', (route: Route) =>
      broken
        ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: { code: 'internal', message: 'database is locked' } }) })
        : route.fallback()
    );
    await page.goto('/');
    await page.locator(heading('Something went wrong')).waitFor();
    expect(await page.locator('main p').first().textContent()).toBe('database is locked');
    await screenshot(page, `gate-error-${size}`);
    broken = false;
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.waitForURL('**/inbox');
  });

  it('shows "Loading…" while the computer is slow to answer', async () => {
    const { page, context } = await open(env.browser, env.server, size);
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    await context.route('**/api/taxonomy', async (route: Route) => {
      await held;
      await route.fallback();
    });
    await page.goto('/');
    await page.getByText('Loading…').waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `loading-${size}`);
    release();
    await page.waitForURL('**/inbox');
  });
});
