// The client's own files as the server sends them: compressed copies chosen by Accept-Encoding,
// byte for byte the file once decoded, with Vary; the web font among the embedded files.
import { get } from 'node:http';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { preloads, stylesheets } from '../../scripts/entry.js';
import { startServer, type Server } from './server.js';

let server: Server;
beforeAll(async () => {
  server = await startServer({ music: false });
});
afterAll(async () => {
  await server?.stop();
});

interface Raw {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: Buffer;
}

/** A GET that leaves the body as sent. */
function raw(path: string, acceptEncoding?: string): Promise<Raw> {
  return new Promise((resolve, reject) => {
    const headers = acceptEncoding === undefined ? {} : { 'accept-encoding': acceptEncoding };
    get(`${server.url}${path}`, { headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

const DECODE: Record<string, (b: Buffer) => Buffer> = { br: brotliDecompressSync, gzip: gunzipSync };

describe('the client files as sent', () => {
  it.each([
    ['gzip, deflate, br, zstd', 'br'],
    ['gzip, deflate', 'gzip'],
    ['br;q=0, gzip', 'gzip'],
    ['identity', undefined],
    [undefined, undefined]
  ])('Accept-Encoding %s: %s', async (accept, encoding) => {
    const plain = await raw('/');
    const index = plain.body.toString('utf8');
    const paths = ['/', '/inbox', ...preloads(index), ...stylesheets(index)];
    expect(paths.length).toBeGreaterThan(3);
    for (const path of paths) {
      const [identity, sent] = await Promise.all([raw(path), raw(path, accept)]);
      expect(sent.status, path).toBe(200);
      // Files under 256 bytes have no copies: sent as they are, without Vary.
      const copied = identity.body.length >= 256;
      expect(sent.headers['content-encoding'], path).toBe(copied ? encoding : undefined);
      expect(sent.headers['vary'], path).toBe(copied ? 'Accept-Encoding' : undefined);
      expect(identity.headers['content-type'], path).toBe(sent.headers['content-type']);
      const used = sent.headers['content-encoding'] as string | undefined;
      const decoded = used ? DECODE[used]!(sent.body) : sent.body;
      expect(decoded.equals(identity.body), path).toBe(true);
      if (used) expect(sent.body.length, path).toBeLessThan(identity.body.length);
    }
  });

  it('sends the web font itself, uncompressed and for a year', async () => {
    const index = (await raw('/')).body.toString('utf8');
    const css = index.match(/href="(\/_app\/immutable\/assets\/[^"]+\.css)"/)?.[1];
    expect(css).toBeDefined();
    const sheet = DECODE.br!((await raw(css!, 'br')).body).toString('utf8');
    const font = sheet.match(/url\(([^)]*archivo-latin-wdth-normal[^)]*\.woff2)\)/)?.[1];
    expect(font, sheet.slice(0, 300)).toBeDefined();
    const reply = await raw(new URL(font!, `${server.url}${css}`).pathname, 'br, gzip');
    expect(reply.status).toBe(200);
    expect(reply.headers['content-type']).toBe('font/woff2');
    expect(reply.headers['content-encoding']).toBeUndefined();
    expect(reply.headers['cache-control']).toBe('public, max-age=31536000, immutable');
    expect(reply.body.subarray(0, 4).toString('latin1')).toBe('wOF2');
  });
});
