// Renders static/favicon.svg into the PNG icons beside it (8-bit RGBA, transparent outside the
// rounded square). Run after changing the SVG: `npm run icons`; the PNGs are committed.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.js';

const dir = join(dirname(fileURLToPath(import.meta.url)), '..', 'static');
const svg = readFileSync(join(dir, 'favicon.svg'), 'utf8');
const sizes = { 'apple-touch-icon.png': 180, 'icon-192.png': 192, 'icon-512.png': 512 };

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  for (const [name, size] of Object.entries(sizes)) {
    await page.setViewportSize({ width: size, height: size });
    const sized = svg.replace(/width="64" height="64"/, `width="${size}" height="${size}"`);
    await page.setContent(`<html><body style="margin:0;background:transparent">${sized}</body></html>`);
    await page.locator('svg').screenshot({ path: join(dir, name), omitBackground: true });
    console.log(`${name}: ${size}x${size}`);
  }
} finally {
  await browser.close();
}
