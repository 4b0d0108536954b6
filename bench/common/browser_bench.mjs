// The frame of the browser benchmarks: the built program and the fake CMS program on free ports
// (the program with a fresh data folder), an API client with the program's session cookie,
// headless Debian Chromium through npm playwright-core (from tests/browser), and the figures'
// format (median with the smallest and largest run beside it).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const { chromium } = await import(join(root, 'tests', 'browser', 'node_modules', 'playwright-core', 'index.mjs'));
const BIN = process.env.TP_BIN || join(root, 'build', 'cmd', 'tavrinpublish', 'tavrinpublish');
const FAKECMS = process.env.TP_FAKECMS || join(root, 'build', 'internal', 'cms', 'fakecms');
export const RUNS = Number(process.env.RUNS || 5);

const freePort = () =>
  new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// The fake CMS with the token "bench-token" and the given flags.
export function startCMS(args) {
  return new Promise((resolve, reject) => {
    const p = spawn(FAKECMS, ['-addr', '127.0.0.1:0', '-token', 'bench-token', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    p.stdout.on('data', (d) => {
      const m = /listening on (\S+)/.exec(String(d));
      if (m) resolve({ proc: p, url: m[1] });
    });
    p.on('exit', (code) => reject(new Error('fakecms ended: ' + code)));
  });
}

// The program with a fresh data folder; stop() ends it and removes the folder.
export async function startProgram() {
  const data = mkdtempSync(join(tmpdir(), 'tp-bench-'));
  const port = await freePort();
  const env = { ...process.env };
  for (const k of ['TP_SETUP_TOKEN', 'TP_ENCRYPTION_KEY', 'TP_SECURE_COOKIES', 'TP_TRUSTED_PROXIES']) delete env[k];
  const proc = spawn(BIN, ['-addr', `127.0.0.1:${port}`, '-data', join(data, 'data')], { stdio: 'ignore', env });
  const base = `http://127.0.0.1:${port}`;
  const stop = () => {
    proc.kill();
    rmSync(data, { recursive: true, force: true });
  };
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(base + '/healthz')).ok) return { proc, base, data, stop };
    } catch {
      /* not yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the program did not start');
}

// Calls of the program's API that keep its session cookie (api.cookie()).
export function apiClient(base) {
  let cookie = '';
  const api = async (method, path, body) => {
    const res = await fetch(base + '/api/v1' + path, {
      method,
      headers: { 'X-TP-CSRF': '1', 'Content-Type': 'application/json', Cookie: cookie },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const set = res.headers.get('set-cookie');
    if (set) cookie = set.split(';')[0];
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  api.cookie = () => cookie;
  return api;
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
export const fmt = (xs) => `${median(xs).toFixed(1)} ms (${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)})`;
