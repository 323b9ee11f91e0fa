// The Keyv suite's run: one file, in one child process, no watching.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    root: new URL('../..', import.meta.url).pathname,
    include: ['test/suites/keyv.test.mjs'],
    pool: 'forks',
    maxWorkers: 1,
    watch: false,
    testTimeout: 20000,
  },
});
