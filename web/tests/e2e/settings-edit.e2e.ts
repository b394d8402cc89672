import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from 'playwright-core';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { NO_COVER, SIZES, closeAll, expectNoSideScroll, open, screenshot, useServer } from './fixture';

// The collection file that auto export writes stays in the test's folder.
const env = useServer({
  configure: (config, root) => config.replace(/^xml_path = .*$/m, `xml_path = ${JSON.stringify(join(root, 'rekordbox', 'rekordbox.xml'))}`)
});
afterEach(closeAll);

// Setting up through the API as the page would, straight from here.
async function call(method: string, path: string, body?: unknown): Promise<unknown> {
  const r = await fetch(`${env.server.url}/api${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body)
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

let library: string[] = [];
beforeAll(async () => {
  const page = (await call('GET', '/tracks?role=library')) as { tracks: { id: string }[] };
  library = page.tracks.map((t) => t.id);
});

const setGenre = (ids: string[], code: string) => Promise.all(ids.map((id) => call('PATCH', `/tracks/${id}`, { genre_code: code })));
const genreOf = async (id: string) => ((await call('GET', `/tracks/${id}`)) as { genre_code: string | null }).genre_code;
const taxonomyFile = () => join(env.server.root, 'config', 'taxonomy.toml');

/** The taxonomy edits the page sends (previews apart), with their bodies. */
function edits(page: Page) {
  const sent: { method: string; url: URL; body: unknown; dry: boolean }[] = [];
  page.on('request', (r: Request) => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith('/api/taxonomy/') || r.method() === 'GET') return;
    sent.push({ method: r.method(), url, body: r.postDataJSON(), dry: url.searchParams.get('dry_run') === 'true' });
  });
  return { all: sent, real: () => sent.filter((s) => !s.dry) };
}

/** The browser's line for an edit the server refused with 400. */
const BAD_REQUEST = /Failed to load resource: the server responded with a status of 400/;

async function settings(size: (typeof SIZES)[number] = 'desktop', expected: RegExp[] = []) {
  const opened = await open(env.browser, env.server, size, { expected: [NO_COVER, ...expected] });
  await opened.page.goto('/settings');
  await opened.page.getByRole('heading', { name: /^Halvex / }).waitFor();
  return opened;
}

const row = (page: Page, list: string, text: string) => page.getByRole('list', { name: list }).locator('li.row', { hasText: text });
const genreLine = (page: Page, code: string) => page.locator('li.genre', { has: page.locator('.code', { hasText: new RegExp(`^${code}$`) }) });

describe('Settings: your genres and families', () => {
  it('adds a genre in a new family, keeping the comments of taxonomy.toml, with names shown as text', async () => {
    writeFileSync(taxonomyFile(), `# Kept by hand: my crate notes\n${readFileSync(taxonomyFile(), 'utf8')}`);
    const { page } = await settings();
    const sent = edits(page);
    const form = page.getByRole('form', { name: 'Add a genre' });
    const code = form.getByRole('textbox', { name: 'Code' });
    const add = form.getByRole('button', { name: 'Add genre' });

    await code.fill('xa-');
    await page.getByText('Codes of your own are X and 1–3 capital letters or digits, like XAB.').waitFor();
    expect(await code.getAttribute('aria-invalid')).toBe('true');
    await code.fill('');
    await code.pressSequentially('xab1z');
    expect(await code.inputValue()).toBe('XAB1');
    await code.fill('xab');
    expect(await code.inputValue()).toBe('XAB');
    await form.getByRole('textbox', { name: 'Name' }).fill('Sunday <b>Edits</b>');
    expect(await add.isDisabled()).toBe(true);
    await form.getByRole('combobox', { name: 'Family' }).selectOption({ label: 'New family (90–99)…' });
    expect(await add.isDisabled()).toBe(true);
    await form.getByRole('textbox', { name: 'Name of the new family' }).fill('Edits');
    await add.click();

    const mine = row(page, 'Your genres', 'XAB');
    await mine.waitFor();
    expect(await mine.locator('.title').textContent()).toBe('Sunday <b>Edits</b>');
    expect(await mine.locator('.meta').textContent()).toBe('Edits');
    await row(page, 'Your families', 'Edits').locator('.lead', { hasText: '90' }).waitFor();
    expect(sent.real().map((s) => [s.method, s.url.pathname, s.body])).toEqual([
      ['POST', '/api/taxonomy/families', { name: 'Edits' }],
      ['POST', '/api/taxonomy/genres', { code: 'XAB', name: 'Sunday <b>Edits</b>', family: 'Edits' }]
    ]);
    // The form starts again with the family kept (once the answer is in: the row above can come
    // first, with the news of the changed taxonomy).
    await expect.poll(() => code.inputValue()).toBe('X');
    expect(await form.getByRole('combobox', { name: 'Family' }).inputValue()).toBe('Edits');
    const file = readFileSync(taxonomyFile(), 'utf8');
    expect(file).toContain('# Kept by hand: my crate notes');
    expect(file).toContain('XAB');
  });

  it('after a refused genre whose new family was made, switches to that family so a retry makes no second one', async () => {
    const { page } = await settings('desktop', [BAD_REQUEST]);
    const sent = edits(page);
    let refuse = true;
    await page.route('**/api/taxonomy/genres', async (route) => {
      if (!refuse) return route.fallback();
      refuse = false;
      await route.fulfill({ status: 400, json: { error: { code: 'invalid', message: 'genre XNF: <refused> for the test' } } });
    });
    const form = page.getByRole('form', { name: 'Add a genre' });
    await form.getByRole('textbox', { name: 'Code' }).fill('XNF');
    await form.getByRole('textbox', { name: 'Name' }).fill('New Fam Genre');
    await form.getByRole('combobox', { name: 'Family' }).selectOption({ label: 'New family (90–99)…' });
    await form.getByRole('textbox', { name: 'Name of the new family' }).fill('Second Try');
    await form.getByRole('button', { name: 'Add genre' }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('⚠ genre XNF: <refused> for the test');
    expect(await form.getByRole('combobox', { name: 'Family' }).inputValue()).toBe('Second Try');
    expect(await form.getByRole('textbox', { name: 'Name of the new family' }).count()).toBe(0);
    expect(await form.getByRole('textbox', { name: 'Name' }).inputValue()).toBe('New Fam Genre');

    await form.getByRole('button', { name: 'Add genre' }).click();
    await row(page, 'Your genres', 'XNF').waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(sent.real().filter((s) => s.url.pathname === '/api/taxonomy/families')).toHaveLength(1);
  });

  it('renames a used genre with the two-press rewrite, then deletes it sending its tracks back to To tag', async () => {
    await call('POST', '/taxonomy/genres', { code: 'XRN', name: 'Renamee', family: 'House' });
    await setGenre(library, 'XRN');
    const { page } = await settings();
    const sent = edits(page);
    const mine = row(page, 'Your genres', 'XRN');
    await mine.getByRole('button', { name: 'Edit' }).click();
    await mine.getByRole('textbox', { name: 'Name' }).fill('Renamed');
    await mine.getByRole('button', { name: 'Save' }).click();
    await mine.getByRole('button', { name: 'Rewrite 3 files' }).waitFor();
    await mine.getByText("This changes what's written into 3 library files. Tavernel rewrites their tags in the background.").waitFor();
    expect(sent.real()).toEqual([]);
    await mine.getByRole('button', { name: 'Rewrite 3 files' }).click();
    await page.getByRole('list', { name: 'Your genres' }).locator('li.row .title', { hasText: 'Renamed' }).waitFor();
    expect(sent.real().map((s) => s.body)).toEqual([{ code: 'XRN', name: 'Renamed', short: '', family: 'House', styles: [] }]);
    await page.getByRole('heading', { name: 'Rewriting tags' }).waitFor();
    // Once the rewrite is done: the news it sends while it runs redraws the list, which would close
    // an editor opened meanwhile.
    await page.getByText('Done: 3 files updated.').waitFor();

    const renamed = row(page, 'Your genres', 'XRN');
    await renamed.getByRole('button', { name: 'Edit' }).click();
    await renamed.getByRole('button', { name: 'Delete' }).click();
    await renamed.getByText(/^\s*3 tracks use this\. Move them to/).waitFor();
    const to = renamed.getByRole('combobox', { name: 'Move them to' });
    const first = (await call('GET', '/taxonomy')) as { genres: { code: string }[] };
    expect(await to.inputValue()).toBe(first.genres.find((g) => g.code !== 'XRN')!.code);
    await to.selectOption({ label: 'no genre (back to To tag)' });
    await renamed.getByRole('button', { name: 'Confirm delete' }).click();
    await expect.poll(() => page.getByRole('list', { name: 'Your genres' }).locator('li.row', { hasText: 'XRN' }).count()).toBe(0);
    const del = sent.real().at(-1)!;
    expect([del.method, del.url.pathname, del.url.searchParams.get('replace_with')]).toEqual(['DELETE', '/api/taxonomy/genres/XRN', '']);
    expect(await Promise.all(library.map(genreOf))).toEqual([null, null, null]);
  });

  it('keeps an editor open with what was typed while a rewrite\'s news redraws the list', async () => {
    await call('POST', '/taxonomy/genres', { code: 'XRW', name: 'Rewritten', family: 'House' });
    await call('POST', '/taxonomy/genres', { code: 'XTY', name: 'Typed In', family: 'House' });
    await setGenre(library, 'XRW');
    const { page } = await settings();
    const typing = row(page, 'Your genres', 'XTY');
    await typing.getByRole('button', { name: 'Edit' }).click();
    const name = typing.getByRole('textbox', { name: 'Name' });
    await name.fill('Half typed');
    // Another browser renames the used genre: its files are rewritten, and the news of it (the
    // taxonomy, the tracks, the job's progress) reloads the taxonomy and draws the rows again.
    await call('PATCH', '/taxonomy/genres/XRW', { code: 'XRW', name: 'Rewritten Again', short: '', family: 'House', styles: [] });
    await row(page, 'Your genres', 'XRW').locator('.title', { hasText: 'Rewritten Again' }).waitFor();
    await page.getByText('Done: 3 files updated.').waitFor();
    expect(await name.inputValue()).toBe('Half typed');
    await typing.getByRole('button', { name: 'Cancel' }).click();
    await setGenre(library, '');
  });

  it('shows a refused edit in the error line and leaves the row as it was', async () => {
    await call('POST', '/taxonomy/families', { name: 'Busy' });
    const tax = (await call('GET', '/taxonomy')) as { families: { number: number; name: string }[] };
    await call('POST', '/taxonomy/genres', { code: 'XBZ', name: 'Buzz', family: 'Busy' });
    const { page } = await settings('desktop', [BAD_REQUEST]);
    const family = row(page, 'Your families', 'Busy');
    await family.getByRole('button', { name: 'Edit' }).click();
    await family.getByRole('button', { name: 'Delete' }).click();
    await family.getByText('No tracks use this. Deleting it only changes taxonomy.toml.').waitFor();
    await family.getByRole('button', { name: 'Confirm delete' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toMatch(/\S/);
    expect(await family.getByRole('button', { name: 'Confirm delete' }).isEnabled()).toBe(true);
    expect(tax.families.some((f) => f.name === 'Busy')).toBe(true);
    expect(((await call('GET', '/taxonomy')) as typeof tax).families.some((f) => f.name === 'Busy')).toBe(true);
  });
});

describe('Settings: genres of the standard', () => {
  it('asks before a hide that rewrites files: no keeps the box and sends nothing, yes hides it', async () => {
    const { page } = await settings();
    const sent = edits(page);
    // The server rewrites no file for a hide; its preview is answered here as if 12 files changed.
    await page.route('**/api/taxonomy/genres/AFH?dry_run=true', async (route) => {
      const reply = await (await route.fetch()).json();
      await route.fulfill({ json: { ...reply, affected: 12 } });
    });
    const box = genreLine(page, 'AFH').getByRole('checkbox');
    expect(await box.isChecked()).toBe(true);
    await box.click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.getByRole('heading').textContent()).toBe('Rewrite 12 library files?');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => box.isChecked()).toBe(true);
    expect(sent.real()).toEqual([]);

    await box.click();
    await dialog.getByRole('button', { name: 'Rewrite 12 library files' }).click();
    await expect.poll(() => box.isChecked()).toBe(false);
    await expect
      .poll(() => sent.real().map((s) => [s.method, s.url.pathname, s.body]))
      .toEqual([['PATCH', '/api/taxonomy/genres/AFH', { hidden: true }]]);
    await expect.poll(() => box.getAttribute('title')).toBe('Hidden from the pickers. Tracks that have it keep it.');
    expect(readFileSync(taxonomyFile(), 'utf8')).toMatch(/hidden = \[[^\]]*"AFH"/);
  });

  it('adds an own style, and renaming it where a track uses it asks first', async () => {
    const { page } = await settings();
    const sent = edits(page);
    const line = genreLine(page, 'LTE');
    await line.getByRole('button', { name: '4 styles' }).click();
    await line.getByRole('textbox', { name: 'Code of your style' }).fill('xlt');
    await line.getByText('Styles of your own start with X, like LTE.XLT.').waitFor();
    await line.getByRole('textbox', { name: 'Name of your style' }).fill('Late');
    await line.getByRole('button', { name: 'Add style' }).click();
    await line.getByRole('button', { name: '5 styles · 1 yours' }).waitFor();
    expect(sent.real().at(-1)!.body).toEqual({
      styles: [...['GRC', 'CMB', 'MBT', 'RPT'].map((code) => ({ code, name: expect.any(String) })), { code: 'XLT', name: 'Late' }]
    });

    await setGenre(library.slice(0, 1), 'LTE.XLT');
    const name = line.getByRole('textbox', { name: 'Name of LTE.XLT' });
    await name.fill('Later');
    await name.press('Enter');
    const dialog = page.getByRole('dialog');
    expect(await dialog.getByRole('heading').textContent()).toBe('Rewrite 1 library file?');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => name.inputValue()).toBe('Late');
    await name.fill('Later');
    await name.press('Enter');
    await dialog.getByRole('button', { name: 'Rewrite 1 library file' }).click();
    await expect.poll(async () => ((await call('GET', '/taxonomy')) as { genres: { code: string; styles: { code: string; name: string }[] }[] }).genres
      .find((g) => g.code === 'LTE')!.styles.at(-1)!.name).toBe('Later');
  });
});

describe('Settings: labels', () => {
  it('sends a standard label key V as v, and adds a label of your own', async () => {
    // V is #vocal's key until it is taken off there (one key, one label).
    await call('PATCH', '/taxonomy/labels/vocal', { key: '' });
    const { page } = await settings();
    const sent = edits(page);
    const rap = page.locator('li.row', { has: page.locator('.lead', { hasText: /^#rap$/ }) });
    await rap.getByRole('button', { name: 'Edit' }).click();
    const key = rap.getByRole('textbox', { name: 'Key' });
    await key.fill('V');
    await key.press('Enter');
    await expect.poll(() => rap.locator('.meta').textContent()).toBe('Key: V');
    expect(sent.real().map((s) => [s.url.pathname, s.body])).toEqual([
      ['/api/taxonomy/labels/rap', { tag: null, name: null, group: null, key: 'v' }]
    ]);

    const form = page.getByRole('form', { name: 'Add a label' });
    await form.getByRole('textbox', { name: 'Tag' }).fill('dub');
    await form.getByRole('textbox', { name: 'Name' }).fill('Dub');
    await form.getByRole('textbox', { name: 'Key' }).fill('B');
    await form.getByRole('button', { name: 'Add label' }).click();
    const mine = row(page, 'Your labels', '#dub');
    await mine.waitFor();
    expect(await mine.locator('.meta').textContent()).toBe('Key: B');
    expect(sent.real().at(-1)!.body).toEqual({ tag: 'dub', name: 'Dub', group: null, key: 'b' });
    // The form empties once the answer is in, which may come after the news that drew the row.
    await expect.poll(() => form.getByRole('textbox', { name: 'Tag' }).inputValue()).toBe('');
  });
});

describe.each(SIZES)('Settings editing at %s size', (size) => {
  it('fits the page with an open row and a genre’s details', async () => {
    const { page } = await settings(size);
    await genreLine(page, 'AFH').getByRole('button', { name: /styles/ }).click();
    await genreLine(page, 'AFH').getByRole('button', { name: 'Add style' }).scrollIntoViewIfNeeded();
    await expectNoSideScroll(page);
    await screenshot(page, `settings-genre-details-${size}`);
    const fam = page.getByRole('form', { name: 'Add a family' });
    await fam.scrollIntoViewIfNeeded();
    await expectNoSideScroll(page);
    await screenshot(page, `settings-genres-${size}`);
    await page.locator('li.row', { has: page.locator('.lead', { hasText: /^#vocal$/ }) }).getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('form', { name: 'Add a label' }).scrollIntoViewIfNeeded();
    await expectNoSideScroll(page);
    await screenshot(page, `settings-labels-${size}`);
  });
});
