// The browser tests' frame: fixtures on top of npm @playwright/test.
//
//   import { test, expect } from './lib/fixtures.mjs';
//
//   test('the users screen lists the administrator', async ({ tp, page }) => {
//     await tp.signIn(page);                       // the seeded administrator's session
//     await page.goto(tp.url + '/#/admin/users');
//     await expect(page.getByRole('cell', { name: 'Ada Admin' })).toBeVisible();
//     await expectAccessible(page);                // nothing serious or critical (axe-core)
//   });
//
// Worker fixture `tp` (one per worker, shared by every test the worker runs, in file order):
//   the built program (BUILD_DIR/cmd/tavrinpublish/tavrinpublish) and the fake CMS program
//   (BUILD_DIR/internal/cms/fakecms), each on a free loopback port, the program with a fresh data
//   folder, seeded through the API: the first administrator (tp.admin, without two-factor rule)
//   and, unless `tpSeed.connect` is false, the CMS connected and its schema synced.
//     tp.url        "http://localhost:PORT", the address the browser uses (passkeys need "localhost")
//     tp.api        an API client signed in as the administrator (see `Api` below)
//     tp.cms        the fake CMS: { url, token, api, stop() } (its own API answers by tp.cms.api)
//     tp.admin      { username, password, displayName }
//     tp.signIn(page|context[, login, password])  signs the browser context in (no page load)
//     tp.log()      the program's log so far
//   Worker option `tpSeed` ({ connect: true, pages: 3, items: 2 }): set it at the top of a file
//   with `test.use({ tpSeed: { connect: false, pages: 3, items: 2 } })`; a file with other options
//   gets workers of its own (a `name` of your own in the object does so with the default seed).
//   The state is shared by the tests of a worker: create what you change under unique names.
//
// Test fixtures:
//   freshServer()  starts another program with an empty data folder (no administrator yet) for
//                  tests of the first setup; answers { url, api, log() }; stopped after the test
//                  (a page's call refused from then on is not a problem of the test).
//   problems       every console error, uncaught page error and content-security-policy violation
//                  of the test's pages (a 4xx or 502 answer of a call under /api/v1/ is normal use). The
//                  test fails when any is left at its end; `problems.allow(/regexp/)` lets an
//                  expected one pass.
//   shotsInPlace(page, name)  the same of the page as it stands, switching the theme in place (for
//                  a state a reload would lose: an open dialog, a report); desktop project only.
//   screenshots(page, name, ready[, open])  writes NAME-{light,dark}-{desktop,phone}.png into
//                  BUILD_DIR/screenshots, reloading the page for each theme and width (`open(page)`
//                  then brings back what a reload loses), `ready` a selector that marks the screen
//                  as loaded; runs in the desktop project only (it takes both widths itself) and
//                  leaves the page light at the project's width.
//
// Helpers: connectCMS(tp, cms) (a fixture's own fake CMS connected, synced, everything released), sessions(tp, password) (user name → signed-in Api), check(name, ok, detail) (a named soft check as a test step), expectAccessible(page, options) (axe-core, fails on a serious or critical violation;
// options.exclude: selectors to leave out), totp(secret, step), currentStep(), paths.
//
// Projects: "desktop" (1280 × 800) runs every test; "phone" (360 × 780) the tests tagged "@phone"
// (`{ tag: '@phone' }`; "@desktop" marks a test that never makes sense at phone width). A failure keeps its trace, screenshot
// and the program's log under BUILD_DIR/browser-results.
//
// Other files extend this one: `export const test = base.extend({...})` in a fixture file of
// their own, importing { test as base } from './fixtures.mjs'.
import { test as base, expect } from '@playwright/test';
import AxeBuilder from '@axe-core/playwright';
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const build = process.env.BUILD_DIR ? (process.env.BUILD_DIR.startsWith('/') ? process.env.BUILD_DIR : join(root, process.env.BUILD_DIR)) : join(root, 'build');
export const paths = {
  root,
  build,
  program: join(build, 'cmd', 'tavrinpublish', 'tavrinpublish'),
  fakecms: join(build, 'internal', 'cms', 'fakecms'),
  shots: join(build, 'screenshots'),
  work: join(build, 'browser-work'),
  fixtures: join(root, 'tests', 'browser', 'fixtures'),
};
// TP_SCREENSHOTS=0 takes no screenshots (CI: they are pictures for people, and on two cores they
// cost minutes).
const shotsWanted = process.env.TP_SCREENSHOTS !== '0';

export const sizes = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 360, height: 780 },
};

// --- processes --------------------------------------------------------------------------------

// A loopback port below the kernel's ephemeral range that nothing holds now: a port handed out by
// binding port 0 goes back to the ephemeral pool and may go to another connection before the
// child process binds it.
export async function freePort() {
  let low = 32768;
  try {
    low = parseInt(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8'), 10) || 32768;
  } catch {}
  if (low <= 11000) low = 32768;
  for (let tries = 0; tries < 1000; tries++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port');
}

// A child process whose output is kept; it ends with the test run (its standard input closes).
function launch(bin, args, env) {
  const proc = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, sig) => resolve(code ?? sig)));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(t);
    }
  };
  return { proc, exited, stop, output: () => out };
}

// Starts the program on a free port with the data folder `data`; resolves once /healthz answers.
export async function startProgram(data) {
  if (!existsSync(paths.program)) throw new Error(`${paths.program} is missing: build the program first`);
  mkdirSync(data, { recursive: true });
  const env = { ...process.env };
  for (const k of ['TP_SETUP_TOKEN', 'TP_ENCRYPTION_KEY', 'TP_SECURE_COOKIES', 'TP_TRUSTED_PROXIES', 'TP_ADDR', 'TP_DATA']) delete env[k];
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const p = launch(paths.program, ['-addr', `127.0.0.1:${port}`, '-data', join(data, 'data')], env);
    const deadline = Date.now() + 60000;
    let dead = false;
    p.exited.then(() => (dead = true));
    while (!dead && Date.now() < deadline) {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/healthz`);
        if (res.ok) {
          return {
            port,
            url: `http://localhost:${port}`,
            apiBase: `http://127.0.0.1:${port}`,
            stop: p.stop,
            log: p.output,
          };
        }
      } catch {}
      await new Promise((r) => setTimeout(r, 100));
    }
    await p.stop();
    // Another process took the port between the probe and the bind: try another one.
    if (attempt < 3 && /address already in use|bind/i.test(p.output())) continue;
    throw new Error(`the program did not start:\n${p.output()}`);
  }
}

// Starts the fake CMS program; `args` are its flags ("-pages", "-items", "-preview-page", ...).
export async function startFakeCMS(token, args = []) {
  if (!existsSync(paths.fakecms)) throw new Error(`${paths.fakecms} is missing: build the fakecms target first`);
  const p = launch(paths.fakecms, ['-token', token, ...args], process.env);
  const lines = createInterface({ input: p.proc.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the fake CMS did not start:\n${p.output()}`)), 30000);
    lines.on('line', (l) => {
      const at = l.indexOf('listening on http://');
      if (at >= 0) {
        clearTimeout(timer);
        resolve(l.slice(at + 'listening on '.length).trim());
      }
    });
    p.exited.then(() => reject(new Error(`the fake CMS ended:\n${p.output()}`)));
  });
  const api = async (method, path, body) => {
    const res = await fetch(url + path, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {}
    return { status: res.status, body: json, text };
  };
  return { url, token, api, stop: p.stop, log: p.output, process: p.proc };
}

// Connects the program of `tp` to a fake CMS of a fixture's own (in place of the frame's), syncs
// its schema and releases every area and field the sync put into the inbox.
export async function connectCMS(tp, cms) {
  await tp.api.must('PUT', '/cms', { url: cms.url, token: cms.token, public_url: tp.url });
  await tp.api.must('POST', '/cms/sync');
  const inbox = await tp.api.get('/cms/inbox?limit=2000');
  const ids = inbox.entries.map((e) => e.id);
  if (ids.length) await tp.api.must('POST', '/cms/inbox/resolve', { ids, action: 'release', grants: [] });
}

// A function from a user name to an API client signed in as that user (by `password`), one
// session per name.
export function sessions(tp, password) {
  const open = {};
  return async (name) => {
    if (!open[name]) {
      open[name] = new Api(tp.api.base);
      await open[name].login(name, password);
    }
    return open[name];
  };
}

// --- the API ----------------------------------------------------------------------------------

// A client of the program's API under /api/v1 with its own session cookie. `call` answers
// { status, body, text, headers }; `must` throws unless the status is the one expected and
// answers the body.
export class Api {
  constructor(base) {
    this.base = base;
    this.cookie = '';
  }
  async call(method, path, body) {
    const res = await fetch(this.base + '/api/v1' + path, {
      method,
      headers: { 'X-TP-CSRF': '1', ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...(this.cookie ? { Cookie: this.cookie } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    for (const set of res.headers.getSetCookie?.() ?? [res.headers.get('set-cookie')].filter(Boolean)) {
      if (set.startsWith('tp_session=')) this.cookie = set.split(';')[0];
    }
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {}
    return { status: res.status, body: json, text, headers: res.headers };
  }
  async must(method, path, body, status = 200) {
    const res = await this.call(method, path, body);
    if (res.status !== status) throw new Error(`${method} ${path}: expected ${status}, got ${res.status} ${res.text}`);
    return res.body;
  }
  get(path) {
    return this.must('GET', path);
  }
  // Signs in by password; answers the session's cookie value.
  async login(username, password) {
    await this.must('POST', '/auth/login', { username, password });
    return this.cookie.slice('tp_session='.length);
  }
}

// --- helpers ----------------------------------------------------------------------------------

// RFC 6238 code of a base32 secret for the 30-second step `step`.
export function totp(secret, step) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secret.replace(/[\s=]/g, '').toUpperCase()) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', key).update(msg).digest();
  const off = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}
export const currentStep = () => Math.floor(Date.now() / 30000);

// One named check as a step of the test: a soft expectation (the test goes on and fails at its
// end), `detail` shown when it fails. For conditions computed in the test; a locator's state is
// better waited for with expect(locator).toBeVisible() and the like.
export async function check(name, ok, detail) {
  await test.step(name, async () => {
    expect.soft(ok, detail === undefined ? name : `${name}: ${JSON.stringify(detail)}`).toBeTruthy();
  });
}

// Runs axe-core on the page (or the parts `include` names) and fails on any serious or critical
// violation, listing rule, impact and the elements. Preview documents (frames of "/preview/…")
// are left out. axe runs in the page itself (the builder's legacy mode): its default mode also
// loads axe into a second, blank page to merge the frames' results there, which costs about 60 %
// more CPU for the same results, and the screens have no frames of another origin to check.
export async function expectAccessible(page, { include, exclude = [], disableRules = [] } = {}) {
  let builder = new AxeBuilder({ page }).setLegacyMode();
  if (include) builder = builder.include(include);
  for (const sel of exclude) builder = builder.exclude(sel);
  // A preview document is the website's own page as its templates render it, not ours.
  builder = builder.exclude('iframe[src^="/preview/"]');
  if (disableRules.length) builder = builder.disableRules(disableRules);
  const { violations } = await builder.analyze();
  const bad = violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.help} — ${v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join(', ')}`);
  expect(bad, 'serious or critical accessibility violations').toEqual([]);
}

// The harmless console messages: the browser's note on a refused API call, a 4xx answer or a 502
// (the CMS behind the program failed), and the live notification stream cut or its polling refused
// when a test stops the server a page is still open on (the shell reconnects by itself).
function harmless(text, url) {
  if (/Failed to load resource: the server responded with a status of (4\d\d|502)/.test(text) && url.includes('/api/v1/')) return true;
  return /Failed to load resource: net::ERR_(INCOMPLETE_CHUNKED_ENCODING|CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE)/.test(text) &&
    url.includes('/api/v1/notifications/');
}

const seedPassword = 'browser admin password 1';

export const test = base.extend({
  tpSeed: [{ connect: true, pages: 3, items: 2 }, { scope: 'worker', option: true }],

  tp: [
    async ({ tpSeed }, use, workerInfo) => {
      mkdirSync(paths.work, { recursive: true });
      const dir = mkdtempSync(join(paths.work, `worker${workerInfo.workerIndex}-`));
      const cms = await startFakeCMS(`cms-token-${workerInfo.workerIndex}`, ['-pages', String(tpSeed.pages ?? 3), '-items', String(tpSeed.items ?? 2)]);
      let server;
      try {
        server = await startProgram(dir);
        const api = new Api(server.apiBase);
        const admin = { username: 'admin', password: seedPassword, displayName: 'Ada Admin' };
        await api.must('POST', '/auth/setup', { username: admin.username, display_name: admin.displayName, password: admin.password, require_2fa: false });
        if (!api.cookie) await api.login(admin.username, admin.password);
        if (tpSeed.connect !== false) {
          await api.must('PUT', '/cms', { url: cms.url, token: cms.token, public_url: server.url });
          await api.must('POST', '/cms/sync');
        }
        const signIn = async (target, login = admin.username, password = admin.password) => {
          const context = typeof target.context === 'function' ? target.context() : target;
          const session = await new Api(server.apiBase).login(login, password);
          await context.addCookies([{ name: 'tp_session', value: session, url: server.url, httpOnly: true, sameSite: 'Lax' }]);
        };
        await use({ url: server.url, api, cms, admin, signIn, log: server.log, data: dir });
      } finally {
        await server?.stop();
        await cms.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    },
    { scope: 'worker', timeout: 120000 },
  ],

  freshServer: async ({ problems }, use, testInfo) => {
    const started = [];
    await use(async () => {
      const dir = mkdtempSync(join(paths.work, 'fresh-'));
      const server = await startProgram(dir);
      started.push({ server, dir });
      return { url: server.url, api: new Api(server.apiBase), log: server.log };
    });
    // The test's pages are still open while these servers stop: a call a page makes from here on
    // finds no server, and that says nothing about the test.
    if (started.length) problems.serversGone = problems.length;
    for (const { server, dir } of started) {
      if (testInfo.status !== testInfo.expectedStatus) await testInfo.attach('program log (fresh server)', { body: server.log(), contentType: 'text/plain' });
      await server.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  },

  problems: [
    async ({}, use) => {
      const list = [];
      const allowed = [];
      list.allow = (re) => allowed.push(re);
      await use(list);
      const gone = /Failed to load resource: net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE)/;
      const left = list.filter((p, i) => !allowed.some((re) => re.test(p)) && !(i >= (list.serversGone ?? Infinity) && gone.test(p)));
      expect(left, 'console errors, page errors or policy violations').toEqual([]);
    },
    { auto: true },
  ],

  context: async ({ context, problems }, use) => {
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
      });
    });
    const watch = (page) => {
      page.on('console', (msg) => {
        if (msg.type() !== 'error') return;
        const url = msg.location()?.url ?? '';
        if (!harmless(msg.text(), url)) problems.push(`console: ${msg.text()} (${url})`);
      });
      page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    };
    context.pages().forEach(watch);
    context.on('page', watch);
    await use(context);
  },

  // The program's log goes with a failed test.
  tpLog: [
    async ({ tp }, use, testInfo) => {
      await use();
      if (testInfo.status !== testInfo.expectedStatus) {
        await testInfo.attach('program log', { body: tp.log(), contentType: 'text/plain' });
        await testInfo.attach('fake CMS log', { body: tp.cms.log(), contentType: 'text/plain' });
      }
    },
    { auto: true },
  ],

  // Screenshots of the page as it stands (the shared helper reloads, which would lose a report
  // or an open editor): light and dark at desktop and phone width, desktop project only.
  shotsInPlace: async ({}, use, testInfo) => {
    await use(async (page, name) => {
      if (testInfo.project.name !== 'desktop' || !shotsWanted) return;
      mkdirSync(paths.shots, { recursive: true });
      const before = page.viewportSize();
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => {
          document.documentElement.setAttribute('data-theme', t);
          document.documentElement.style.colorScheme = t;
        }, theme);
        for (const [size, viewport] of Object.entries(sizes)) {
          await page.setViewportSize(viewport);
          await page.screenshot({ path: join(paths.shots, `${name}-${theme}-${size}.png`), fullPage: true });
        }
      }
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
      if (before) await page.setViewportSize(before);
    });
  },

  screenshots: async ({}, use, testInfo) => {
    const project = testInfo.project.name;
    const projectSize = sizes[project] ?? sizes.desktop;
    // `open(page)`, when given, brings back after each reload a state that a reload loses (a
    // dialog, a result shown only in the page).
    await use(async (page, name, ready, open) => {
      if (project !== 'desktop') return;
      if (!shotsWanted) {
        // No pictures, but the page is left as the pictures would leave it: reloaded.
        await page.reload();
        if (!open) await page.locator(ready).first().waitFor();
        return;
      }
      mkdirSync(paths.shots, { recursive: true });
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => localStorage.setItem('tp-theme', t), theme);
        for (const [size, viewport] of Object.entries(sizes)) {
          await page.setViewportSize(viewport);
          await page.reload();
          if (open) await open(page);
          await page.locator(ready).first().waitFor();
          await page.evaluate(() => document.fonts.ready);
          await page.screenshot({ path: join(paths.shots, `${name}-${theme}-${size}.png`), fullPage: true });
        }
      }
      await page.evaluate(() => localStorage.setItem('tp-theme', 'light'));
      await page.setViewportSize(projectSize);
      await page.reload();
      if (!open) await page.locator(ready).first().waitFor();
    });
  },
});

export { expect };
