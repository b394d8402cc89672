// What another client's changes cost the open views (an open release, the Inbox's list, the Library,
// a Library track's page): a keep, its undo and rating edits made over the API (a second client) are
// each put in place with at most one small request per view, and a view that doesn't show what
// changed asks for nothing.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { NO_COVER, closeAll, open, quiet, trackId, useServer } from './fixture';

// A keep's tags are written once its undo window has passed, and an undo comes too late after
// that: a window long enough for the steps between a keep and its undo on a busy machine.
const env = useServer({ configure: (config) => config.replace(/^undo_seconds = \d+/m, 'undo_seconds = 120') });
afterEach(closeAll);

const RELEASE = '/inbox?f=Inbox&r=Ann%20Arbor%20-%20Night%20Bus%20(2026)%20%5BWEB%5D';

interface View {
  name: string;
  page: Page;
  /** The data requests sent since the last step (pictures aside), as method, path and query. */
  asked: string[];
}

async function view(name: string, address: string, shown: string): Promise<View> {
  const { page } = await open(env.browser, env.server, 'desktop', { expected: [NO_COVER] });
  const asked: string[] = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/') && url.pathname !== '/api/events' && ['fetch', 'xhr'].includes(r.resourceType())) {
      asked.push(`${r.method()} ${url.pathname}${url.search}`);
    }
  });
  const stream = page.waitForResponse((r) => r.url().endsWith('/api/events'));
  await page.goto(address);
  await stream;
  await page.locator(shown).first().waitFor();
  await quiet(page, asked);
  asked.length = 0;
  return { name, page, asked };
}

/** Opens a stream of the test's own in the page, which will hold the next event of that type. */
async function listen(page: Page, type: string): Promise<void> {
  await page.evaluate(
    (type) =>
      new Promise<void>((opened) => {
        const source = new EventSource('/api/events');
        (window as unknown as { heard: Promise<void> }).heard = new Promise<void>((heard) => {
          source.onmessage = (m) => {
            if ((JSON.parse(m.data) as { type: string }).type !== type) return;
            source.close();
            heard();
          };
        });
        source.onopen = () => opened();
      }),
    type
  );
}

/** Runs a change of the second client and answers what each view asked for because of it. */
async function step(views: View[], type: string, change: () => Promise<Response>): Promise<Record<string, string[]>> {
  await Promise.all(views.map((v) => listen(v.page, type)));
  const reply = await change();
  expect(reply.ok, await reply.clone().text()).toBe(true);
  // Every page has heard the event (beside its own stream), had time for a refresh that waits for
  // a burst to end, and whatever it asked has been answered.
  await Promise.all(views.map((v) => v.page.evaluate(() => (window as unknown as { heard: Promise<void> }).heard)));
  await Promise.all(views.map((v) => v.page.waitForTimeout(500)));
  await Promise.all(views.map((v) => quiet(v.page, v.asked)));
  return Object.fromEntries(views.map((v) => [v.name, v.asked.splice(0)]));
}

function send(method: string, path: string, body: unknown): Promise<Response> {
  return fetch(`${env.server.url}${path}`, { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

describe('another client changes tracks', () => {
  it('a keep, its undo and ratings cost each open view at most one small request, and nothing where it shows nothing of them', async () => {
    const first = await view('library', '/library', 'main [role="row"] >> nth=1');
    const lowEnd = await trackId(first.page, env.server, 'library', 'Low End');
    const phase = await trackId(first.page, env.server, 'library', 'Phase');
    const nightBus = await trackId(first.page, env.server, 'inbox', 'Night Bus');
    const dayTram = await trackId(first.page, env.server, 'inbox', 'Day Tram');
    const views = [
      first,
      await view('release', RELEASE, '.view .tracks .title'),
      await view('inbox', '/inbox', 'a.release'),
      await view('track', `/track/${lowEnd}`, '.extras')
    ];
    const [library, release] = views as [View, View, View, View];
    const inboxCount = (p: Page) => p.locator('nav.sections a[href="/inbox"] .count').textContent();
    const libraryTotal = () => library.page.locator('.head .total').textContent();
    expect(await libraryTotal()).toBe('3 tracks');

    // Kept into the batch of the track shown: the release and the track's batch ask for what
    // changed; the Library for the kept row with its counts; the counts in the header come with the event.
    let token = '';
    const kept = await step(views, 'tracks.changed', async () => {
      const reply = await send('POST', '/api/inbox/keep', { ids: [nightBus], batch: '20261019' });
      token = ((await reply.clone().json()) as { undo_token: string }).undo_token;
      return reply;
    });
    const released = `GET /api/inbox/release?${new URLSearchParams({ folder: 'Inbox', key: 'Ann Arbor - Night Bus (2026) [WEB]' })}`;
    expect(kept.release).toEqual([released]);
    // The list alone asks for the one release it shows that changed.
    expect(kept.inbox).toEqual([released]);
    expect(kept.library).toEqual([expect.stringMatching(new RegExp(`^GET /api/tracks\\?.*ids=${nightBus}.*counts=true`))]);
    expect(kept.track).toEqual([expect.stringMatching(new RegExp(`^GET /api/tracks\\?role=library&batch=20261019.*ids=${nightBus}`))]);
    expect(await libraryTotal()).toBe('4 tracks');
    await library.page.locator('main [role="row"]', { hasText: 'Night Bus' }).waitFor();
    expect(await release.page.locator('.view .tracks .title', { hasText: 'Night Bus' }).count()).toBe(0);
    for (const v of views) expect(await inboxCount(v.page), v.name).toBe('2');

    // The undo, the same way back.
    const undone = await step(views, 'tracks.changed', () => send('POST', '/api/inbox/undo-keep', { undo_token: token }));
    expect(undone.release).toEqual([released]);
    expect(undone.inbox).toEqual([released]);
    expect(undone.library).toEqual([expect.stringMatching(/^GET \/api\/tracks\?.*counts=true/)]);
    expect(undone.track).toEqual([expect.stringMatching(/^GET \/api\/tracks\?.*ids=/)]);
    expect(await libraryTotal()).toBe('3 tracks');
    await release.page.locator('.view .tracks .title', { hasText: 'Night Bus' }).waitFor();
    for (const v of views) expect(await inboxCount(v.page), v.name).toBe('3');

    // Ratings: the track documents come with the events; no view filters or counts by rating.
    const rated = await step(views, 'track.updated', () => send('PATCH', `/api/tracks/${phase}`, { rating: 4 }));
    const ratedInbox = await step(views, 'track.updated', () => send('PATCH', `/api/tracks/${dayTram}`, { rating: 3 }));
    expect({ ...rated, ...Object.fromEntries(Object.entries(ratedInbox).map(([k, v]) => [`${k} (Inbox)`, v])) }).toEqual({
      library: [],
      release: [],
      inbox: [],
      track: [],
      'library (Inbox)': [],
      'release (Inbox)': [],
      'inbox (Inbox)': [],
      'track (Inbox)': []
    });
    await library.page.locator('main [role="row"]', { hasText: 'Phase' }).locator('.col-rating', { hasText: '★★★★' }).waitFor();
  }, 120_000);

  it('a steady trickle of news holds back no view: a keep heard during it shows before it ends', async () => {
    // Each page hears, besides the server's news, a copy of its news of a rating every 100 ms for
    // 30 s: a trickle that never pauses (a busy server's own pauses would end a burst early).
    const trickling = async (size: 'desktop' | 'phone', address: string, shown: string) => {
      const { page, context } = await open(env.browser, env.server, size, { expected: [NO_COVER] });
      await context.addInitScript(() => {
        const w = window as unknown as { streams: EventSource[] };
        w.streams = [];
        window.EventSource = class extends EventSource {
          constructor(url: string | URL, init?: EventSourceInit) {
            super(url, init);
            w.streams.push(this);
          }
        };
      });
      await page.goto(address);
      await page.locator(shown).first().waitFor();
      return page;
    };
    const library = await trickling('desktop', '/library', 'main [role="row"] >> nth=1');
    const phone = await trickling('phone', '/inbox', 'a.release');
    const inboxBadge = () => phone.locator('nav.tabs a[href="/inbox"] .badge').textContent();
    await expect.poll(inboxBadge).toBe('3');
    const phase = await trackId(library, env.server, 'library', 'Phase');
    const nightBus = await trackId(library, env.server, 'inbox', 'Night Bus');

    // A stream of its own, open (the server has subscribed it) before the rating is sent: a busy
    // machine can take longer than any fixed pause to open it.
    await library.evaluate(
      () =>
        new Promise<void>((open) => {
          const w = window as unknown as { ratingNews: Promise<string> };
          const s = new EventSource('/api/events');
          w.ratingNews = new Promise<string>((done) => {
            s.onmessage = (m) => {
              if ((JSON.parse(m.data) as { type: string }).type !== 'track.updated') return;
              s.close();
              done(m.data as string);
            };
          });
          s.onopen = () => open();
        })
    );
    expect((await send('PATCH', `/api/tracks/${phase}`, { rating: 2 })).ok).toBe(true);
    const news = await library.evaluate(() => (window as unknown as { ratingNews: Promise<string> }).ratingNews);
    const trickle = (page: Page) =>
      page.evaluate((news) => {
        const w = window as unknown as { streams: EventSource[]; trickling: boolean };
        w.trickling = true;
        const timer = setInterval(() => {
          for (const s of w.streams) s.dispatchEvent(new MessageEvent('message', { data: news }));
        }, 100);
        setTimeout(() => {
          clearInterval(timer);
          w.trickling = false;
        }, 30_000);
      }, news);
    await Promise.all([trickle(library), trickle(phone)]);
    await new Promise((r) => setTimeout(r, 1000));
    const kept = await send('POST', '/api/inbox/keep', { ids: [nightBus], batch: '20261019' });
    expect(kept.ok).toBe(true);
    const still = (page: Page) => page.evaluate(() => (window as unknown as { trickling: boolean }).trickling);
    try {
      // Both views show the keep while the trickle goes on (they once waited for it to end).
      await expect
        .poll(async () => [await library.locator('main [role="row"]', { hasText: 'Night Bus' }).count(), await inboxBadge()], { timeout: 25_000 })
        .toEqual([1, '2']);
      expect([await still(library), await still(phone)]).toEqual([true, true]);
    } finally {
      const token = ((await kept.json()) as { undo_token: string }).undo_token;
      expect((await send('POST', '/api/inbox/undo-keep', { undo_token: token })).ok).toBe(true);
    }
  }, 120_000);
  it("two quick ratings answered out of order: the newer stays on screen, the older answer's row never replaces it", async () => {
    const library = await view('library', '/library', 'main [role="row"] >> nth=1');
    const { page } = library;
    const phase = await trackId(page, env.server, 'library', 'Phase');
    // The page's first request for the track's row is read at once and its answer held until the
    // second was answered.
    let go = () => {};
    const held = new Promise<void>((r) => (go = r));
    let heard = () => {};
    const firstAsked = new Promise<void>((r) => (heard = r));
    let rowRequests = 0;
    await page.route(
      (url) => url.pathname === '/api/tracks' && (url.searchParams.get('ids') ?? '').split(',').includes(phase),
      async (route) => {
        if (++rowRequests > 1) return route.continue();
        const response = await route.fetch();
        heard();
        await held;
        await route.fulfill({ response });
      }
    );
    const rating = () => page.locator('main [role="row"]', { hasText: 'Phase' }).locator('.col-rating').textContent();
    const rate = (stars: number) => send('POST', '/api/tracks/bulk', { ids: [phase], patch: { rating: stars } });
    expect((await rate(3)).ok).toBe(true);
    await firstAsked;
    const second = page.waitForResponse((r) => r.request().url().includes(phase) && r.url().includes('/api/tracks?'));
    expect((await rate(5)).ok).toBe(true);
    await second;
    await expect.poll(rating).toBe('★★★★★');
    const first = page.waitForResponse((r) => r.request().url().includes(phase) && r.url().includes('/api/tracks?'));
    go();
    await first;
    await quiet(page, library.asked);
    expect(await rating()).toBe('★★★★★');
  }, 120_000);
});
