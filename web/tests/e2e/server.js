// A real `morvel serve` on 127.0.0.1 with a port of its own, a temporary config and data folder, and
// an Inbox and a Library of tagged tones made with ffmpeg. Used by the browser tests and benchmarks.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const MORVEL = process.env.MORVEL_BIN ?? resolve(here, '../../../build/dev/bin/morvel');
export const OUT = process.env.MORVEL_E2E_OUT ?? resolve(here, '../../../build/web-e2e');

/**
 * Inbox releases and Library batches: [folder inside the root, file name, tags].
 * @type {[string, string, Record<string, string>][]}
 */
export const MUSIC = [
  ['Inbox/Ann Arbor - Night Bus (2026) [WEB]', '01 Ann Arbor - Night Bus.mp3', { artist: 'Ann Arbor', title: 'Night Bus', album: 'Night Bus', track: '1' }],
  ['Inbox/Ann Arbor - Night Bus (2026) [WEB]', '02 Ann Arbor - Day Tram.flac', { artist: 'Ann Arbor', title: 'Day Tram', album: 'Night Bus', track: '2' }],
  ['Inbox/Various - Sampler & Co', 'Cé & Bö - 50% + More.wav', { artist: 'Cé & Bö', title: '50% + More' }],
  ['Library/20261019', 'Dee Ell - Low End.aiff', { artist: 'Dee Ell', title: 'Low End' }],
  ['Library/20261019', 'Em Fourier - Phase.m4a', { artist: 'Em Fourier', title: 'Phase' }],
  ['Library/20260901', 'Old Hand - Still Here.mp3', { artist: 'Old Hand', title: 'Still Here' }]
];

/** @param {string} file @param {Record<string, string>} tags @param {number} frequency @param {number} [seconds] */
export function tone(file, tags, frequency, seconds = 2) {
  tones([[file, tags, frequency, seconds]]);
}

/**
 * Several tagged tones from one ffmpeg run: on a busy machine starting ffmpeg costs more than
 * encoding a short tone, so a fixture's files are made together.
 * @param {[string, Record<string, string>, number, number][]} list [file, tags, frequency, seconds]
 */
export function tones(list) {
  if (list.length === 0) return;
  const inputs = list.flatMap(([, , frequency, seconds]) => ['-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${seconds}`]);
  const outputs = list.flatMap(([file, tags], i) => [
    '-map',
    `${i}:a`,
    ...Object.entries(tags).flatMap(([k, v]) => ['-metadata', `${k}=${v}`]),
    ...(file.endsWith('.aiff') ? ['-write_id3v2', '1'] : []),
    file
  ]);
  execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', ...inputs, ...outputs]);
}

// One short tone, an hour old (so no scan takes it for a file still being written), hard-linked at
// each of `count` paths under `root` that `pathOf(i)` names: a long list from one encoded file.
/** @param {string} root @param {number} count @param {(i: number) => string} pathOf */
export function linkedTones(root, count, pathOf) {
  const source = join(root, 'tone.mp3');
  tone(source, { artist: 'Long', title: 'Tone' }, 440, 1);
  const hourAgo = new Date(Date.now() - 3600_000);
  utimesSync(source, hourAgo, hourAgo);
  for (let i = 0; i < count; i++) {
    const target = join(root, pathOf(i));
    mkdirSync(dirname(target), { recursive: true });
    linkSync(source, target);
  }
}

/**
 * `tracks` library tracks in `batches` batch folders (20260101 onwards, the newest last), hard
 * links to a few short tones (a file takes at most 65,000 links on ext4: one tone per ten batches).
 * @param {string} root @param {number} tracks @param {number} batches
 */
export function libraryTones(root, tracks, batches) {
  const hourAgo = new Date(Date.now() - 3600_000);
  const sources = Array.from({ length: Math.ceil(batches / 10) }, (_, i) => {
    const source = join(root, `tone${i}.mp3`);
    tone(source, { artist: 'Bench', title: 'Tone' }, 300 + 10 * i, 1);
    utimesSync(source, hourAgo, hourAgo);
    return source;
  });
  const per = tracks / batches;
  for (let b = 0; b < batches; b++) {
    const day = new Date(2026, 0, 1 + b);
    const name = `${day.getFullYear()}${String(day.getMonth() + 1).padStart(2, '0')}${String(day.getDate()).padStart(2, '0')}`;
    const folder = join(root, 'Library', name);
    mkdirSync(folder, { recursive: true });
    const source = /** @type {string} */ (sources[Math.floor(b / 10)]);
    for (let t = 0; t < per; t++) linkSync(source, join(folder, `Artist ${b} - Track ${t}.mp3`));
  }
}

/**
 * The options of a server with `tracks` library tracks in `batches` batch folders, made quickly: one
 * file per batch is scanned, then each is hard-linked at the batch's other paths and its row copied
 * for each (the same size and time, so the server's own scan finds them unchanged), each copy
 * first seen at a time of its own.
 * @param {number} tracks @param {number} batches
 */
export function largeLibrary(tracks, batches) {
  const per = tracks / batches;
  return {
    music: false,
    prepare: (/** @type {string} */ root) => libraryTones(root, batches, batches),
    database: (/** @type {string} */ file, /** @type {string} */ root) => {
      for (const batch of readdirSync(join(root, 'Library'))) {
        for (const name of readdirSync(join(root, 'Library', batch))) {
          for (let t = 1; t < per; t++) linkSync(join(root, 'Library', batch, name), join(root, 'Library', batch, name.replace(' - Track 0.mp3', ` - Track ${t}.mp3`)));
        }
      }
      const uuid = `lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-8' || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))`;
      const renamed = (/** @type {string} */ column) => `replace(${column}, ' - Track 0.mp3', ' - Track ' || t || '.mp3')`;
      const columns = 'size, mtime, format, folder, role, batch, release_dir, kept_at, duration_ms, artist, title, state, labels';
      execFileSync('sqlite3', [file], {
        input: `WITH RECURSIVE n(t) AS (SELECT 1 UNION ALL SELECT t + 1 FROM n WHERE t < ${per - 1})
INSERT INTO tracks (id, path, rel_path, first_seen_at, ${columns})
SELECT ${uuid}, ${renamed('path')}, ${renamed('rel_path')}, first_seen_at + t * ${batches} + tracks.rowid, ${columns} FROM tracks, n WHERE role = 'library';`
      });
    }
  };
}

// Stands in for the tailnet helper morvel-net: hands the test the relay secret of the run that the
// server started, then waits for the end of its input as the helper does. It relays nothing: the
// browser's requests reach the server directly, and `relayed` gives them the helper's headers.
// The stand-in helper: hands the run's relay secret to the test, optionally says the node's name (the
// server answers relayed requests only for the node's own names), and waits for its input's end.
/** @param {string} [nodeName] */
function relayHelper(nodeName) {
  const status = nodeName ? `printf '%s\\n' '${JSON.stringify({ state: 'starting', name: nodeName })}'\n` : '';
  return `#!/bin/sh
${status}printf '%s' "$MORVEL_NET_SECRET" > "$MORVEL_E2E_SECRET.tmp" && mv "$MORVEL_E2E_SECRET.tmp" "$MORVEL_E2E_SECRET"
exec cat > /dev/null
`;
}

// Whatever ends the process that starts a server (a test that passed, failed or ran out of time,
// a run stopped half-way, a runner killed), the server ends with it: the kernel sends it SIGKILL
// when its parent dies (setpriv sets that signal, then runs the server in its own place), and an
// exiting process kills those it still has (and removes the folders of servers never stopped,
// unless a failed test keeps them). A test runner's worker whose runner was killed would wait on
// for good, so it ends once it has lost the process that started it.
const SETPRIV = '/usr/bin/setpriv';
/** @type {Set<import('node:child_process').ChildProcess>} */
const live = new Set();
/** @type {Map<string, () => boolean>} each unstopped server's folder, and whether it is kept */
const unstopped = new Map();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
  for (const [root, kept] of unstopped) if (!kept()) rmSync(root, { recursive: true, force: true, maxRetries: 3 });
});
// A runner ends its workers with SIGTERM: the exit above then still runs.
process.once('SIGTERM', () => process.exit(143));
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(1);
}, 500).unref();

/** `morvel serve` with these arguments, ended with the process that started it. */
function serve(/** @type {string[]} */ args, /** @type {NodeJS.ProcessEnv} */ env) {
  const [command, all] = existsSync(SETPRIV) ? [SETPRIV, ['--pdeathsig', 'KILL', MORVEL, ...args]] : [MORVEL, args];
  const child = spawn(command, all, { stdio: ['ignore', 'pipe', 'pipe'], env });
  live.add(child);
  child.on('exit', () => live.delete(child));
  return child;
}

/** @param {string} file @param {() => string} log @returns {Promise<void>} */
async function appeared(file, log) {
  for (let waited = 0; !existsSync(file); waited += 20) {
    if (waited > 10_000) throw new Error(`the stand-in tailnet helper never wrote ${file}:\n${log()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * @typedef {{ url: string, port: number, root: string, music: boolean, log: () => string, pid: () => number | undefined,
 *             stop: () => Promise<void>, keep: () => void, halt: () => Promise<void>, resume: () => Promise<void>,
 *             relayed: (identity: Record<string, string>) => Record<string, string> }} Server
 *   halt: stops the server, keeping its folders; resume: starts it again on the same port
 *   relayed: the headers the tailnet helper puts on a request it relays for a phone with these
 *   Tailscale-User-* headers: the identity and the current helper run's relay secret
 * @param {{ music?: boolean, allowedLogins?: string[], extra?: [string, string, Record<string, string>, number][],
 *          missingInbox?: boolean, prepare?: (root: string) => void,
 *          configure?: (config: string, root: string) => string, nodeName?: string,
 *          database?: (file: string, root: string) => void }} [options]
 *   extra: more files [folder, file name, tags, seconds]; missingInbox: a second Inbox folder that doesn't exist;
 *   prepare: fills the root's folders some other way before the scan (benchmarks);
 *   configure: rewrites config.toml's text; nodeName: the tailnet name the stand-in helper reports;
 *   database: changes the database after the first scan, before the server starts (see largeLibrary)
 * @returns {Promise<Server>}
 */
export async function startServer(options = {}) {
  const root = mkdtempSync(join(tmpdir(), 'morvel-e2e-'));
  let kept = false;
  unstopped.set(root, () => kept);
  for (const dir of ['Inbox', 'Library']) mkdirSync(join(root, dir));
  const music = options.music ?? true;
  const extra = options.extra ?? [];
  /** @type {[string, Record<string, string>, number, number][]} */
  const made = [];
  if (music) MUSIC.forEach(([folder, name, tags], i) => made.push([join(root, folder, name), tags, 220 + 55 * i, 2]));
  extra.forEach(([folder, name, tags, seconds], i) => made.push([join(root, folder, name), tags, 330 + 55 * i, seconds]));
  for (const [file] of made) mkdirSync(dirname(file), { recursive: true });
  tones(made);
  options.prepare?.(root);
  // Settled downloads: older than the folders' settle time.
  const hourAgo = new Date(Date.now() - 3600_000);
  for (const [folder, name] of [...MUSIC, ...extra]) {
    try {
      utimesSync(join(root, folder, name), hourAgo, hourAgo);
    } catch {
      // not made in this setup
    }
  }
  const base = ['--config', join(root, 'config'), '--data', join(root, 'data')];
  // The server's home is the scratch folder, so "~/Music/…" in the default config (the Rekordbox file)
  // stays inside it.
  const env = { ...process.env, HOME: root };
  execFileSync(MORVEL, [...base, 'init', '--inbox', join(root, 'Inbox'), '--library', join(root, 'Library')], {
    env
  });
  const configFile = join(root, 'config', 'config.toml');
  let config = readFileSync(configFile, 'utf8').replace(/^bind = "[^"]*"/m, 'bind = "127.0.0.1:0"');
  if (options.allowedLogins) {
    config = config.replace(/^allowed_logins = \[\]/m, `allowed_logins = ${JSON.stringify(options.allowedLogins)}`);
  }
  if (options.missingInbox) {
    config += `\n[[folder]]\nname = "Crate Drive"\nrole = "inbox"\npath = ${JSON.stringify(join(root, 'Unplugged'))}\n`;
  }
  if (options.configure) config = options.configure(config, root);
  writeFileSync(configFile, config);
  execFileSync(MORVEL, [...base, 'scan'], { stdio: 'ignore', env });
  options.database?.(join(root, 'data', 'morvel.db'), root);

  const helper = join(root, 'morvel-net');
  const secretFile = join(root, 'relay-secret');
  writeFileSync(helper, relayHelper(options.nodeName));
  chmodSync(helper, 0o755);
  let log = '';
  // The server process; `halt` and `resume` stop it and start it again on the same port.
  /** @param {(config: string) => string} [rebind] */
  const launch = async (rebind) => {
    if (rebind) writeFileSync(configFile, rebind(readFileSync(configFile, 'utf8')));
    const child = serve([...base, 'serve'], { ...env, MORVEL_NET_BIN: helper, MORVEL_E2E_SECRET: secretFile });
    const start = log.length;
    const exited = new Promise((r) => child.on('exit', r));
    try {
      const url = await new Promise((resolveUrl, reject) => {
        // Well inside a start-up hook's time: a sanitized server on two busy cores can take half a minute.
        const timer = setTimeout(() => reject(new Error(`morvel serve did not start:\n${log}`)), 90_000);
        const onData = (/** @type {Buffer} */ chunk) => {
          log += chunk.toString();
          const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(log.slice(start));
          if (m) {
            clearTimeout(timer);
            resolveUrl(m[1]);
          }
        };
        child.stdout.on('data', onData);
        child.stderr.on('data', onData);
        child.on('exit', (code) => {
          clearTimeout(timer);
          reject(new Error(`morvel serve exited with ${code}:\n${log}`));
        });
      });
      await appeared(secretFile, () => log);
      return { child, url: /** @type {string} */ (url), exited };
    } catch (e) {
      // A server that never came up is not left running.
      child.kill('SIGKILL');
      throw e;
    }
  };
  let running = await launch();
  const url = running.url;
  const halt = async () => {
    if (running.child.exitCode === null) {
      running.child.kill('SIGTERM');
      await running.exited;
    }
  };
  return {
    url,
    port: Number(new URL(url).port),
    root,
    music,
    log: () => log,
    pid: () => running.child.pid,
    relayed: (identity) => ({ ...identity, 'morvel-relay-secret': readFileSync(secretFile, 'utf8') }),
    keep: () => {
      kept = true;
    },
    halt,
    async resume() {
      rmSync(secretFile, { force: true });
      running = await launch((config) => config.replace(/^bind = "[^"]*"/m, `bind = "127.0.0.1:${new URL(url).port}"`));
    },
    async stop() {
      await halt();
      unstopped.delete(root);
      if (kept) {
        mkdirSync(OUT, { recursive: true });
        const file = join(OUT, `morvel-${Date.now()}.log`);
        writeFileSync(file, log);
        console.error(`morvel log kept in ${file}; its folders in ${root}`);
      } else {
        rmSync(root, { recursive: true, force: true });
      }
    }
  };
}
