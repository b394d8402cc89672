// An open tab across a server upgrade: two real builds of the client, the first embedded in the
// server, the second built here. A small front (a stand-in for the computer's one address) passes
// everything to the server, and after the "upgrade" serves the second build's files itself, as the
// restarted server would, while the server is stopped and started again.
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, request, type Server as HttpServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { NO_COVER, NO_NETWORK, REFUSED, closeAll, open, useServer } from './fixture';

const WEB = resolve(import.meta.dirname, '../..');
const NEXT = join(WEB, 'build-next');

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.webmanifest': 'application/manifest+json'
};

/** The client's own files from `folder`, as the server sends its embedded ones. */
function serveFile(folder: string, path: string, res: import('node:http').ServerResponse): void {
  let file = join(folder, decodeURIComponent(path));
  const isFile = (f: string) => {
    try {
      return statSync(f).isFile();
    } catch {
      return false;
    }
  };
  if (path === '/' || !file.startsWith(folder) || !isFile(file)) file = join(folder, 'index.html');
  res.writeHead(200, {
    'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
    'cache-control': path.startsWith('/_app/immutable/') ? 'public, max-age=31536000, immutable' : 'no-cache'
  });
  res.end(readFileSync(file));
}

const env = useServer({ music: true });
let front: HttpServer;
let frontUrl = '';
/** Where the client's files come from: the server, or a folder once "upgraded". */
let clientFolder: string | null = null;

beforeAll(async () => {
  // The second build: another version (each build is stamped with its time), its own folders.
  rmSync(NEXT, { recursive: true, force: true });
  execFileSync(join(WEB, 'node_modules/.bin/vite'), ['build', '--logLevel', 'error'], {
    cwd: WEB,
    env: { ...process.env, MORVEL_WEB_OUT: 'build-next', MORVEL_WEB_KIT: '.svelte-kit-next' },
    stdio: ['ignore', 'ignore', 'pipe']
  });
  front = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://front').pathname;
    if (clientFolder && !path.startsWith('/api/') && path !== '/api') {
      serveFile(clientFolder, path, res);
      return;
    }
    const target = new URL(env.server.url);
    const ahead = request(
      { host: target.hostname, port: target.port, path: req.url, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        // At once: an event stream's headers are what opens it.
        res.flushHeaders();
        answer.pipe(res);
        // A server that stops drops its open answers (the event stream's) with it.
        answer.on('close', () => {
          if (!answer.complete) res.destroy();
        });
      }
    );
    // A stopped server: the connection ends with no answer, as it would with the server itself.
    ahead.on('error', () => res.destroy());
    req.pipe(ahead);
  });
  await new Promise<void>((r) => front.listen(0, '127.0.0.1', r));
  frontUrl = `http://127.0.0.1:${(front.address() as AddressInfo).port}`;
}, 180_000);

afterAll(async () => {
  if (!front) return;
  front.closeAllConnections();
  await new Promise((r) => front.close(r));
});
afterEach(closeAll);

const bundleOf = (html: string) => /\/_app\/immutable\/bundle\.[\w-]+\.js/.exec(html)?.[0];

describe('an open tab with the service worker', () => {
  it('learns of a new client when its event stream comes back, and the next link loads it unless that would drop an Undo', async () => {
    const server = { ...env.server, url: frontUrl };
    const { page } = await open(env.browser, server, 'desktop', {
      serviceWorkers: 'allow',
      expected: [NO_COVER, NO_NETWORK, REFUSED]
    });
    const oldBundle = bundleOf(await (await fetch(`${env.server.url}/`)).text());
    const newBundle = bundleOf(readFileSync(join(NEXT, 'index.html'), 'utf8'));
    const versions = [
      (await (await fetch(`${env.server.url}/_app/version.json`)).json()).version,
      JSON.parse(readFileSync(join(NEXT, '_app/version.json'), 'utf8')).version
    ];
    expect(versions[0]).not.toBe(versions[1]);
    expect(oldBundle).toBeTruthy();
    expect(newBundle).not.toBe(oldBundle);

    await page.goto('/inbox');
    await page.locator('a.release').first().waitFor();
    await page.evaluate(() => navigator.serviceWorker.ready);
    await expect.poll(() => page.evaluate(() => navigator.serviceWorker.controller !== null)).toBe(true);
    await page.evaluate(() => ((window as unknown as { before: boolean }).before = true));
    const banner = page.getByRole('status').filter({ hasText: 'Tavernel has been updated' });
    expect(await banner.count()).toBe(0);

    // The upgrade: the server stops, and starts again with the new client.
    await env.server.halt();
    clientFolder = NEXT;
    await env.server.resume();

    // No focus, no page shown again: the stream's return alone finds the new version.
    await banner.waitFor({ timeout: 30_000 });
    expect(await page.evaluate(() => 'before' in window)).toBe(true);

    // An Undo on offer: a link stays in the page (a reload would drop it), the banner stays.
    await page.getByRole('button', { name: /^Skip / }).first().click();
    await page.getByText(/^Skipped /).waitFor();
    await page.locator('nav.sections a', { hasText: 'Library' }).click();
    await page.waitForURL('**/library');
    await page.locator('.head .total').waitFor();
    expect(await page.evaluate(() => 'before' in window)).toBe(true);
    await banner.waitFor();

    // Once nothing would be lost, the next link loads the new client.
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.getByText(/is back in the Inbox$/).waitFor();
    await page.locator('nav.sections a', { hasText: 'Inbox' }).click();
    await page.waitForURL('**/inbox');
    await expect.poll(() => page.evaluate(() => 'before' in window)).toBe(false);
    const html = await page.content();
    expect(html).toContain(newBundle);
    expect(html).not.toContain(oldBundle);
    await page.locator('header .mark').waitFor();
    expect(await banner.count()).toBe(0);
  });
});
