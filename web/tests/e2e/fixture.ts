// One browser per test file, one context per test, and the checks every page must pass.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, onTestFailed } from 'vitest';
import { VIEWPORTS, launchBrowser } from '../../scripts/browser.js';
import { OUT, startServer, type Server } from './server.js';

export type Size = keyof typeof VIEWPORTS;
export const SIZES = Object.keys(VIEWPORTS) as Size[];

export interface Opened {
  page: Page;
  context: BrowserContext;
  /** Console errors and uncaught exceptions so far. */
  errors: string[];
}

/**
 * Starts a server and a browser for the file; both are stopped after it. `startMs`: how long they
 * may take to start (the config's hook time unless given: a large library's scan takes longer).
 */
export function useServer(options: Parameters<typeof startServer>[0] = {}, browserArgs: string[] = [], startMs?: number) {
  const state = {} as { server: Server; browser: Browser };
  beforeAll(async () => {
    state.server = await startServer(options);
    state.browser = await launchBrowser(browserArgs);
  }, startMs);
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
  // Heard from every page of the context, a second tab included. An uncaught error keeps the first
  // lines of its stack, so a failure says where it was thrown.
  const errors: string[] = [];
  context.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  context.on('weberror', (e) => {
    const error = e.error();
    const where = (error.stack ?? '').split('\n').slice(1, 4).join('\n');
    errors.push(`uncaught: ${error.message}${where ? `\n${where}` : ''}`);
  });
  const page = await context.newPage();
  const opened = { page, context, errors };
  const expected = options.expected ?? [];
  cleanups.push(async () => {
    await context.close();
    expect(errors.filter((e) => !expected.some((re) => re.test(e)))).toEqual([]);
  });
  return opened;
}

const cleanups: (() => Promise<void>)[] = [];

/**
 * Closes the contexts of the test and checks their errors (call in afterEach): every context is
 * closed, and the test fails on the first one that heard an error it did not expect.
 */
export async function closeAll(): Promise<void> {
  const results = await Promise.allSettled(cleanups.splice(0).map((cleanup) => cleanup()));
  const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) throw failed.reason;
}

/** Browser noise for a request the server refused on purpose. */
export const REFUSED = /Failed to load resource: the server responded with a status of (403|404|500|502)/;
/** A cover the server has no picture for (the page then draws initials); the console names no address. */
export const NO_COVER = /Failed to load resource: the server responded with a status of 404/;
/** Browser noise for a request that could not reach the server. */
export const NO_NETWORK =
  /Failed to load resource: net::ERR_(FAILED|INTERNET_DISCONNECTED|CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE|SOCKET_NOT_CONNECTED)/;

/**
 * Waits until three round trips of the page's own pass without it asking for anything more of
 * what `asked` collects: a page that asks again after each answer never gets there.
 */
export async function quiet(page: Page, asked: readonly string[]): Promise<void> {
  for (let tries = 0; tries < 40; tries++) {
    const before = asked.length;
    for (let i = 0; i < 3; i++) await page.evaluate(() => fetch('/favicon.svg', { cache: 'no-store' }).then((r) => r.arrayBuffer()));
    if (asked.length === before) return;
  }
  throw new Error(`the page kept asking: ${asked.slice(-5).join(', ')}`);
}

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
