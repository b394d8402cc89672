// One browser per test file, one context per test, and the checks every page must pass.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page, Route } from 'playwright-core';
import { afterAll, beforeAll, expect, onTestFailed } from 'vitest';
import { VIEWPORTS, launchBrowser } from '../../scripts/browser.js';
import { defaultConfig, emptyTaxonomy } from '../../src/lib/stores/defaults';
import { OUT, startServer, type Server } from './server.js';

export type Size = keyof typeof VIEWPORTS;
export const SIZES = Object.keys(VIEWPORTS) as Size[];

export interface Opened {
  page: Page;
  context: BrowserContext;
  /** Console errors and uncaught exceptions so far. */
  errors: string[];
}

/** Starts a server and a browser for the file; both are stopped after it. */
export function useServer(options: Parameters<typeof startServer>[0] = {}, browserArgs: string[] = []) {
  const state = {} as { server: Server; browser: Browser };
  beforeAll(async () => {
    state.server = await startServer(options);
    state.browser = await launchBrowser(browserArgs);
  });
  afterAll(async () => {
    await state.browser?.close();
    await state.server?.stop();
  });
  return state;
}

/**
 * A new context and page at the given size. The test fails on any console error or uncaught
 * exception that does not match `expected`. The web-font service is out of reach here, so its
 * style sheet is answered empty.
 */
export async function open(
  browser: Browser,
  server: Server,
  size: Size,
  options: { expected?: RegExp[]; headers?: Record<string, string>; serviceWorkers?: 'allow' | 'block' } = {}
): Promise<Opened> {
  onTestFailed(() => server.keep());
  const context = await browser.newContext({
    ...VIEWPORTS[size],
    baseURL: server.url,
    extraHTTPHeaders: options.headers,
    serviceWorkers: options.serviceWorkers ?? 'block'
  });
  await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) =>
    route.fulfill({ status: 200, contentType: 'text/css', body: '' })
  );
  await standInForMissingRoutes(context, server);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
  const opened = { page, context, errors };
  const expected = options.expected ?? [];
  cleanups.push(async () => {
    await context.close();
    expect(errors.filter((e) => !expected.some((re) => re.test(e)))).toEqual([]);
  });
  return opened;
}

const cleanups: (() => Promise<void>)[] = [];

/** Closes the contexts of the test and checks their errors (call in afterEach). */
export async function closeAll(): Promise<void> {
  const pending = cleanups.splice(0);
  for (const cleanup of pending) await cleanup();
}

/** Browser noise for a request the server refused on purpose. */
export const REFUSED = /Failed to load resource: the server responded with a status of (403|404|500|502)/;
/** A cover the server has no picture for (the page then draws initials); the console names no address. */
export const NO_COVER = /Failed to load resource: the server responded with a status of 404/;
/** Browser noise for a request that could not reach the server. */
export const NO_NETWORK = /Failed to load resource: net::ERR_(FAILED|INTERNET_DISCONNECTED|CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE)/;

// Endpoints of the start-up and the shell that this server does not have yet get a minimal answer
// while the server says "No such API route."; everything the server does answer passes untouched.
const STAND_INS: Record<string, unknown> = {
  '/api/config': defaultConfig(),
  '/api/taxonomy': emptyTaxonomy(),
  '/api/inbox/destinations': { today: '', recent: [] },
  '/api/library/rescan': { folders: ['Inbox', 'Library'] }
};


async function standInForMissingRoutes(context: BrowserContext, server: Server) {
  await context.route(
    (url) => url.pathname.startsWith('/api/') && url.pathname !== '/api/events',
    async (route: Route) => {
      try {
        // Fetched from here under the server's own address (the page may use another name for it).
        const asked = new URL(route.request().url());
        const path = asked.pathname;
        const response = await route.fetch({ url: `${server.url}${path}${asked.search}` });
        if (response.status() === 404 && (path in STAND_INS || path in BY_MUSIC)) {
          const body = await response.text();
          if (body.includes('"not_found"')) {
            const answer = path in BY_MUSIC ? BY_MUSIC[path]!(server.music) : STAND_INS[path];
            return await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
          }
        }
        return await route.fulfill({ response });
      } catch {
        // The server or the page went away meanwhile: let the request fail as it would.
        return route.abort('failed').catch(() => {});
      }
    }
  );
}

// The folders of `morvel init` and the batches, with the counts that the fixture's music gives.
const BY_MUSIC: Record<string, (music: boolean) => unknown> = {
  '/api/folders': (music) =>
    ['inbox', 'library'].map((role) => ({
      name: role === 'inbox' ? 'Inbox' : 'Library',
      role,
      path: `/music/${role}`,
      exists: true,
      counts: {
        tracks: role === 'library' && music ? 3 : 0,
        unreadable: 0,
        missing: 0,
        untriaged: role === 'inbox' && music ? 3 : 0
      },
      scan: null
    })),
  '/api/batches': (music) =>
    music
      ? [
          { name: '20261019', folder: 'Library', total: 2, untagged: 2 },
          { name: '20260901', folder: 'Library', total: 1, untagged: 1 }
        ]
      : []
};

/** Saves a screenshot under build/web-e2e/. */
export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: join(OUT, `${name}.png`), fullPage: false });
}

/** No horizontal scrolling. */
export async function expectNoSideScroll(page: Page): Promise<void> {
  const [scroll, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  expect(scroll).toBeLessThanOrEqual(width);
}

/** Tabs through every control and checks that each shows where the focus is. */
export async function expectVisibleFocus(page: Page): Promise<number> {
  const seen = new Set<string>();
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    const info = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return null;
      // The focused control, or the box around it (a search field draws its ring on its box).
      const ringed = (e: Element | null) => {
        if (!e) return false;
        const style = getComputedStyle(e);
        return style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
      };
      const visible = ringed(el) || (el.matches('input') && ringed(el.parentElement));
      const key = `${el.tagName}:${el.textContent?.trim() ?? ''}:${el.getAttribute('aria-label') ?? ''}:${el.getAttribute('href') ?? ''}`;
      return { key, visible, hidden: el.getClientRects().length === 0 };
    });
    if (!info) continue;
    if (seen.has(info.key)) break;
    seen.add(info.key);
    if (!info.hidden) expect(info.visible, `focus is visible on ${info.key}`).toBe(true);
  }
  return seen.size;
}

/** The id of the track with that title in the server's Inbox or Library. */
export async function trackId(page: Page, server: Server, role: 'inbox' | 'library', title: string): Promise<string> {
  const reply = await page.request.get(`${server.url}/api/tracks?role=${role}&limit=100`);
  const { tracks } = (await reply.json()) as { tracks: { id: string; title: string | null }[] };
  const found = tracks.find((t) => t.title === title);
  if (!found) throw new Error(`no ${role} track titled ${title}`);
  return found.id;
}
