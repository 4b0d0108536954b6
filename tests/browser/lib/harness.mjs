// Shared pieces of the front-end browser tests: Chromium with a fresh profile, a watch on console
// errors, page errors and content-security-policy violations, checks with a closing line
// "N passed, N failed", TOTP codes, and screenshots in light and dark at desktop and phone width.
import { createHmac } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const base = process.env.TP_URL;
if (!base || !base.startsWith('http://localhost:')) {
  console.error('TP_URL must be http://localhost:PORT');
  process.exit(2);
}
const shotDir = process.env.TP_SHOTS || '';

let passed = 0;
let failed = 0;
export function check(name, ok, detail) {
  if (ok) {
    passed++;
    console.log(`ok - ${name}`);
  } else {
    failed++;
    console.log(`not ok - ${name}${detail === undefined ? '' : ': ' + JSON.stringify(detail)}`);
  }
  return ok;
}

// Starts Chromium and opens one page. Every console error, uncaught page error and policy
// violation is collected in `problems`; a refused API call (an HTTP error status of a request
// under /api/v1/) is part of normal use and not a problem.
export async function start() {
  const profile = mkdtempSync(join(tmpdir(), 'tp-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale: 'en-US',
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 60000,
  });
  context.setDefaultTimeout(15000);
  const problems = [];
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
    });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url ?? '';
    if (/Failed to load resource: the server responded with a status of 4\d\d/.test(msg.text()) && url.includes('/api/v1/')) return;
    problems.push(`console: ${msg.text()} (${url})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, page, problems, close };
}

export function finish(problems) {
  check('no console error, page error or policy violation', problems.length === 0, problems);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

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

export const sizes = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 360, height: 780 },
};

// Writes NAME-{light,dark}-{desktop,phone}.png of the current screen into the screenshot folder
// (TP_SHOTS), reloading the page for each theme; `ready` is a locator text or selector that marks
// the screen as loaded. Leaves the page in the light theme at desktop width.
export async function screenshots(page, name, ready) {
  if (!shotDir) return;
  mkdirSync(shotDir, { recursive: true });
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => localStorage.setItem('tp-theme', t), theme);
    for (const [size, viewport] of Object.entries(sizes)) {
      await page.setViewportSize(viewport);
      await page.reload();
      await page.locator(ready).first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(shotDir, `${name}-${theme}-${size}.png`), fullPage: true });
    }
  }
  await page.evaluate(() => localStorage.setItem('tp-theme', 'light'));
  await page.setViewportSize(sizes.desktop);
  await page.reload();
  await page.locator(ready).first().waitFor();
}
