// Behaviour tests of the built page in Chromium (see harness.js); one browser per file.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    root: new URL('../..', import.meta.url).pathname,
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // Polls wait for the page, which on a busy machine can take seconds.
    expect: { poll: { timeout: 10_000, interval: 50 } },
  },
});
