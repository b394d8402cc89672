import { defineConfig } from 'vitest/config';

// The browser tests: playwright-core drives Debian's Chromium against a real `morvel serve`.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A sanitized server on a busy machine can take seconds to answer; a poll only fails once this runs out.
    expect: { poll: { timeout: 15_000 } },
    fileParallelism: true,
    maxWorkers: 3
  }
});
