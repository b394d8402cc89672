import type { Route } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_NETWORK, REFUSED, SIZES, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';

// phone.test reaches this computer under a name that is not the loopback one.
const env = useServer({ music: false, allowedLogins: ['ann@example.com'], nodeName: 'phone.test' }, ['--host-resolver-rules=MAP phone.test 127.0.0.1']);
afterEach(closeAll);

describe('the installed app', () => {
  it('caches the build, and an offline reload of a track opens from the cache and shows the gate', async () => {
    const { page, context } = await open(env.browser, env.server, 'phone', {
      serviceWorkers: 'allow',
      expected: [NO_NETWORK, REFUSED]
    });
    await page.goto('/');
    await page.waitForURL('**/tag');
    await page.evaluate(() => navigator.serviceWorker.ready);
    await expect.poll(() => page.evaluate(() => navigator.serviceWorker.controller !== null)).toBe(true);

    const version = (await (await fetch(`${env.server.url}/_app/version.json`)).json()).version as string;
    const html = await (await fetch(`${env.server.url}/`)).text();
    const preloaded = [...html.matchAll(/href="(\/_app\/immutable\/[^"]+)"/g)].map((m) => m[1]!);
    const cached = await page.evaluate(async () => {
      const names = await caches.keys();
      const keys = await (await caches.open(names[0]!)).keys();
      return { names, paths: keys.map((r) => new URL(r.url).pathname) };
    });
    expect(cached.names).toEqual([`morvel-${version}`]);
    expect(cached.paths).toEqual(
      expect.arrayContaining(['/', '/favicon.svg', '/icon-192.png', '/icon-512.png', '/apple-touch-icon.png', '/manifest.webmanifest', ...preloaded])
    );
    for (const never of ['/index.html', '/service-worker.js', '/_app/version.json']) expect(cached.paths).not.toContain(never);
    expect(cached.paths.filter((p) => p.startsWith('/api/'))).toEqual([]);

    await context.setOffline(true);
    // Requests that the tests route are fetched by the test itself, which is never offline.
    const offline = (route: Route) => route.abort('internetdisconnected');
    await context.route('**/api/**', offline);
    await page.goto('/track/0b6f0a4e-1c1d-4f55-9a43-0f4a5b1f2a3c');
    await page.locator('h1:text-is("Can\'t reach your computer")').waitFor();
    await expectNoSideScroll(page);

    // The API never comes from the worker: back online, the gate lets go by itself.
    await context.setOffline(false);
    await context.unroute('**/api/**', offline);
    await page.locator('header .mark').waitFor({ timeout: 10_000 });
  });

  it('outside a secure context there is no worker, and everything else works without errors', async () => {
    // A plain-HTTP name that is not this computer, as a phone on the tailnet would use.
    const { page } = await open(env.browser, env.server, 'phone', {
      headers: env.server.relayed({ 'tailscale-user-login': 'ann@example.com' })
    });
    await page.goto(`http://phone.test:${env.server.port}/`);
    await page.waitForURL('**/tag');
    expect(await page.evaluate(() => [window.isSecureContext, 'serviceWorker' in navigator])).toEqual([false, false]);
    await page.locator('header .mark').waitFor();
  });
});

describe.each(SIZES)('an empty library at %s size', (size) => {
  it('starts on To tag with nothing to count', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [REFUSED] });
    await page.goto('/');
    await page.waitForURL('**/tag');
    const counts = page.locator(size === 'phone' ? 'nav.tabs .badge' : 'nav.sections .count');
    await expect.poll(() => counts.allTextContents()).toEqual(size === 'phone' ? [] : ['0', '0', '0']);
    await page.goto('/library');
    await page.locator('header .mark').waitFor();
    await expectNoSideScroll(page);
    await screenshot(page, `library-empty-${size}`);
  });
});
