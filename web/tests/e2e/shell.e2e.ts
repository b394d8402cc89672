import { afterEach, describe, expect, it } from 'vitest';
import {
  NO_COVER,
  REFUSED,
  SIZES,
  closeAll,
  expectNoSideScroll,
  expectVisibleFocus,
  open,
  screenshot,
  useServer
} from './fixture';

const ALLOWED = 'ann@example.com';
const env = useServer({ allowedLogins: [ALLOWED] });
afterEach(closeAll);

describe.each(SIZES)('the shell at %s size', (size) => {
  it('starts, moves "/" on to the Inbox, and fits the screen with visible focus', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
    await page.goto('/');
    await page.waitForURL('**/inbox');
    const sections = page.locator(size === 'phone' ? 'nav.tabs a' : 'nav.sections a');
    const texts = async () => (await sections.allTextContents()).map((t) => t.replace(/\s+/g, ''));
    await expect.poll(texts).toEqual(['Inbox3', 'Totag3', 'Library3']);
    await expect.poll(() => page.locator('a[aria-current="page"]').first().textContent()).toContain('Inbox');
    await expect.poll(() => page.locator('.account .name').textContent()).toBe('This computer');
    await expectNoSideScroll(page);
    expect(await expectVisibleFocus(page)).toBeGreaterThanOrEqual(4);
    await screenshot(page, `shell-${size}`);
  });

  it('shows an unknown path as the error page inside the shell', async () => {
    const { page } = await open(env.browser, env.server, size, { expected: [REFUSED] });
    await page.goto('/no/such/page?x=1');
    await page.locator('.error h1').waitFor();
    expect(await page.locator('.error h1').textContent()).toBe('404');
    await expectNoSideScroll(page);
    await screenshot(page, `error-page-${size}`);
  });
});

describe('the entry page', () => {
  it('names only files the server has, preloads the shell and registers nothing outside its build', async () => {
    const html = await (await fetch(`${env.server.url}/`)).text();
    const assets = [...html.matchAll(/(?:href|src)="(\/[^"]+)"/g)].map((m) => m[1]!);
    // The client is one bundle: the page preloads it (and links its styles).
    expect(assets.filter((a) => a.endsWith('.js'))).toHaveLength(1);
    expect(html).toMatch(/<link href="\/_app\/immutable\/[^"]+\.js" rel="modulepreload">/);
    // The web font's Latin subset is asked beside it (the loop below checks the server has it).
    expect(html).toMatch(/<link href="\/_app\/immutable\/assets\/archivo-latin-wdth-normal\.[^"]+\.woff2" rel="preload" as="font" type="font\/woff2" crossorigin>/);
    for (const asset of [...assets, '/service-worker.js', '/_app/version.json']) {
      const r = await fetch(`${env.server.url}${asset}`);
      expect(r.status, asset).toBe(200);
      const type = r.headers.get('content-type') ?? '';
      expect(type, asset).not.toBe('text/html');
      const immutable = asset.startsWith('/_app/immutable/');
      expect(r.headers.get('cache-control'), asset).toBe(immutable ? 'public, max-age=31536000, immutable' : 'no-cache');
    }
    const manifest = await (await fetch(`${env.server.url}/manifest.webmanifest`)).json();
    expect(manifest).toMatchObject({ name: 'Tavernel', start_url: '/', display: 'standalone', theme_color: '#1b1420' });
    // A client route gets the entry page.
    const deep = await fetch(`${env.server.url}/track/abc?x=1`);
    expect([deep.status, deep.headers.get('content-type'), await deep.text()]).toEqual([200, 'text/html', html]);
  });
});

describe('the event stream', () => {
  it('is reopened after a 502 from the relay, and the client then refreshes', async () => {
    const { page, context } = await open(env.browser, env.server, 'desktop', { expected: [REFUSED] });
    let streams = 0;
    let folders = 0;
    await context.route('**/api/events', (route) =>
      ++streams <= 2
        ? route.fulfill({ status: 502, contentType: 'text/html', body: '<html>Bad gateway</html>' })
        : route.fallback()
    );
    page.on('request', (r) => void (new URL(r.url()).pathname === '/api/folders' && folders++));
    await page.goto('/tag');
    await page.locator('header .mark').waitFor();
    await expect.poll(() => streams, { timeout: 10_000 }).toBe(3);
    // Start-up asked once; the stream's opening asks again (counted above when the stream was
    // asked for: on a loaded machine its answer can come seconds later).
    await expect.poll(() => folders, { timeout: 15_000 }).toBe(2);
  });
});

describe('the home-screen hint', () => {
  const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1';
  it.each([
    ['storage that works', false],
    ['storage that throws on access', true]
  ])('shows on an iPhone and goes away when dismissed, with %s', async (_name, throws) => {
    const { page, context } = await open(env.browser, env.server, 'phone');
    await context.setExtraHTTPHeaders({ 'user-agent': IPHONE });
    await page.addInitScript(
      ([ua, refuse]) => {
        Object.defineProperty(navigator, 'userAgent', { get: () => ua });
        if (refuse) {
          Object.defineProperty(window, 'localStorage', {
            get() {
              throw new DOMException('The operation is insecure.', 'SecurityError');
            }
          });
        }
      },
      [IPHONE, throws] as const
    );
    await page.goto('/tag');
    const hint = page.getByRole('complementary', { name: 'Add to Home Screen' });
    await hint.waitFor();
    await expectNoSideScroll(page);
    await hint.getByRole('button', { name: 'Dismiss' }).click();
    expect(await hint.count()).toBe(0);
    await page.reload();
    await page.locator('header .mark').waitFor();
    // Remembered where storage works; shown again where it can't be remembered.
    expect(await hint.count()).toBe(throws ? 1 : 0);
  });
});

describe('keys', () => {
  it('Space and Enter on a focused button or link act on that element only', async () => {
    const { page } = await open(env.browser, env.server, 'desktop');
    await page.goto('/tag');
    await page.locator('.account .trigger').focus();
    await page.keyboard.press('Space');
    await page.locator('.menu').waitFor();
    expect(await page.locator('.account .trigger').getAttribute('aria-expanded')).toBe('true');
    await page.keyboard.press('Enter');
    expect(await page.locator('.menu').count()).toBe(0);
    await page.locator('nav.sections a', { hasText: 'Library' }).focus();
    await page.keyboard.press('Enter');
    await page.waitForURL('**/library');
  });
});

describe('server text', () => {
  const MARKUP = '<b>x</b><img src=x onerror=alert(1)>@example.com';
  it('is shown as text, never as markup', async () => {
    const { page } = await open(env.browser, env.server, 'desktop', {
      headers: env.server.relayed({ 'tailscale-user-login': MARKUP }),
      expected: [REFUSED]
    });
    await page.goto('/');
    await page.getByRole('heading', { name: 'Allow this device on your computer' }).waitFor();
    expect(await page.locator('main p').first().textContent()).toContain(`${MARKUP} isn't allowed yet.`);
    expect(await page.locator('main b, main img').count()).toBe(0);
  });

  it.each([
    ['an https picture', 'https://pics.example/p.png', true],
    ['a javascript address', 'javascript:alert(1)', false],
    ['a data address', 'data:image/png;base64,AAAA', false]
  ])('the profile picture is shown only for %s, without a referrer', async (_name, pic, shown) => {
    const { page, context } = await open(env.browser, env.server, 'desktop', {
      headers: env.server.relayed({ 'tailscale-user-login': ALLOWED, 'tailscale-user-name': 'Ann', 'tailscale-user-profile-pic': pic })
    });
    let referer: string | undefined = 'not asked';
    await context.route('https://pics.example/**', (route) => {
      referer = route.request().headers()['referer'];
      return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg"/>' });
    });
    await page.goto('/tag');
    await expect.poll(() => page.locator('.account .name').textContent()).toBe('Ann');
    expect(await page.locator('.account img').count()).toBe(shown ? 1 : 0);
    if (shown) {
      expect(await page.locator('.account img').getAttribute('referrerpolicy')).toBe('no-referrer');
      await expect.poll(() => referer).toBeUndefined();
    } else {
      expect(await page.locator('.account .initial').textContent()).toBe('A');
    }
  });
});
