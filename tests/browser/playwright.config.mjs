// The browser tests: npm @playwright/test driving Debian's Chromium (/usr/bin/chromium) against
// the built program and the fake CMS program (tests/browser/lib/fixtures.mjs starts them, one pair
// per worker). Run through scripts/browser-test.sh, or here with `npx playwright test` once the
// program is built (BUILD_DIR, default ./build). Results, traces and failure screenshots go to
// BUILD_DIR/browser-results; the screens' screenshots to BUILD_DIR/screenshots.
import { defineConfig } from '@playwright/test';
import os from 'node:os';
import { join } from 'node:path';
import { paths, sizes } from './lib/fixtures.mjs';

// One worker per core on a two-core machine, three from three cores on: on two cores a third
// worker made the suite slower (494 against 437 s) and costlier (652 against 607 CPU-s, Chromium
// included), each worker being a browser, a program and a fake CMS of its own. (The cores this
// process may use: `taskset` counts.)
const cores = os.availableParallelism?.() ?? os.cpus().length;
const workers = parseInt(process.env.TP_BROWSER_WORKERS || '', 10) || Math.min(3, Math.max(2, cores));
// In CI a failed test runs once more, and only that second run records a trace: recording every
// test's trace costs about a third of the suite's CPU time. Locally every failure keeps its trace.
const ci = !!process.env.CI;

export default defineConfig({
  testDir: '.',
  testMatch: '**/*.test.mjs',
  testIgnore: '**/node_modules/**',
  outputDir: join(paths.build, 'browser-results'),
  timeout: 360_000,
  expect: { timeout: 15_000 },
  workers,
  forbidOnly: ci,
  retries: ci ? 1 : 0,
  reporter: [['list'], ['json', { outputFile: join(paths.build, 'browser-results.json') }]],
  use: {
    browserName: 'chromium',
    headless: true,
    locale: 'en-US',
    actionTimeout: 15_000,
    navigationTimeout: 30_000,
    trace: ci ? 'on-first-retry' : 'retain-on-failure',
    screenshot: 'only-on-failure',
    launchOptions: {
      executablePath: process.env.TP_CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 60_000,
    },
  },
  projects: [
    { name: 'desktop', use: { viewport: sizes.desktop } },
    // At phone width: the paths tagged "@phone" (one or a few per screen area); every screen's
    // screenshots are taken at both widths by the desktop project.
    { name: 'phone', use: { viewport: sizes.phone }, grep: /@phone/ },
  ],
});
