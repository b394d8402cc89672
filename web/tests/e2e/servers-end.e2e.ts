// The servers that browser tests start end with the run, however it ends. Each case runs the test
// runner itself on a small file of tests that starts a server (server.js) and then waits, and ends
// that run one way; the server must be gone soon after, and its folders with it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';

const WEB = resolve(import.meta.dirname, '../..');
const SERVER = pathToFileURL(join(import.meta.dirname, 'server.js')).href;
const scratch = mkdtempSync(join(tmpdir(), 'morvel-ends-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

// A file of tests that starts a server, writes its process id and folder to PID_FILE, then waits
// for good (`hangs` ms at most) in a hook or in a test. Nothing stops the server: whatever a test
// does or leaves undone, its server ends with the run.
function waits(where: 'hook' | 'test', hangs: number): string {
  return `
import { startServer } from ${JSON.stringify(SERVER)};
import { writeFileSync } from 'node:fs';
beforeAll(async () => {
  const server = await startServer({ music: false });
  writeFileSync(process.env.PID_FILE, JSON.stringify([server.pid(), server.root]));
}, 90_000);
${where === 'hook' ? `beforeAll(() => new Promise(() => {}), ${hangs});` : ''}
it('waits', () => new Promise(() => {}), ${hangs});
`;
}

/** Whether the process runs (a zombie, dead but not yet reaped, does not). */
function running(pid: number): boolean {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

describe('a server a browser test started', () => {
  it.each([
    ['a hook that runs out of time', 'hook', null],
    ['a test that runs out of time', 'test', null],
    ['an interrupted run', 'test', 'SIGINT'],
    ['a killed runner', 'hook', 'SIGKILL']
  ] as const)('ends after %s', async (_, where, signal) => {
    const dir = mkdtempSync(join(scratch, 'run-'));
    const pidFile = join(dir, 'pid');
    // A run that is killed never reaches its time limit.
    writeFileSync(join(dir, 'waits.test.mjs'), waits(where, signal ? 200_000 : 1_000));
    writeFileSync(join(dir, 'vitest.config.mjs'), `export default { test: { include: ['waits.test.mjs'], globals: true } };`);
    const runner = spawn(join(WEB, 'node_modules/.bin/vitest'), ['run', '--root', dir, '--config', join(dir, 'vitest.config.mjs')], {
      cwd: WEB,
      env: { ...process.env, PID_FILE: pidFile },
      stdio: 'ignore'
    });
    const ended = new Promise((r) => runner.on('exit', r));
    try {
      // Read once it is whole: the file is made before its text is written.
      const written = (): [number, string] | null => {
        try {
          return JSON.parse(readFileSync(pidFile, 'utf8')) as [number, string];
        } catch {
          return null;
        }
      };
      await expect.poll(written, { timeout: 100_000, interval: 100 }).not.toBeNull();
      const [pid, root] = written()!;
      expect(running(pid)).toBe(true);
      if (signal) runner.kill(signal);
      await ended;
      await expect.poll(() => running(pid), { timeout: 10_000, interval: 100 }).toBe(false);
      // The server is killed first and its folders removed after, so they may outlive it briefly.
      await expect.poll(() => existsSync(root), { timeout: 10_000, interval: 100 }).toBe(false);
    } finally {
      // A failed case leaves no runner behind either.
      if (runner.exitCode === null && runner.signalCode === null) runner.kill('SIGKILL');
    }
  }, 180_000);
});
