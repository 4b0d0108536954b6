// Helpers of the single-sign-on, SCIM and remote-mode browser tests: the fake OpenID provider of
// the sign-on module's tests, a second installation of the built program on a free port with its
// own data folder, and a small API client with its own session cookie for seeding.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

// The built program: TP_BIN, else beside the fake CMS program of the same build folder.
export function programPath() {
  if (process.env.TP_BIN) return process.env.TP_BIN;
  const fake = process.env.TP_FAKECMS || join(root, 'build', 'internal', 'cms', 'fakecms');
  return join(dirname(fake), '..', '..', 'cmd', 'tavrinpublish', 'tavrinpublish');
}

// The English catalogue, for expected texts.
export const en = JSON.parse(readFileSync(join(root, 'admin', 'src', 'i18n', 'en.json'), 'utf8'));
export const de = JSON.parse(readFileSync(join(root, 'admin', 'src', 'i18n', 'de.json'), 'utf8'));
export const text = (cat, key) => key.split('.').reduce((x, k) => x?.[k], cat);

// The fake provider: its issuer address, script() to set its behaviour, stop().
export async function startFakeOP() {
  const child = spawn('python3', [join(root, 'loginbridge', 'testdata', 'fake_op.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake provider ended (${code})`)));
  });
  const issuer = `http://127.0.0.1:${line.trim()}`;
  return {
    issuer,
    script: async (s) => {
      const r = await fetch(issuer + '/_script', { method: 'POST', body: JSON.stringify(s) });
      if (!r.ok) throw new Error('script: ' + r.status);
    },
    stop: () => {
      child.stdin.end();
      child.kill();
    },
  };
}

// A port below the kernel's ephemeral range that nothing holds now: a port handed out for port 0
// goes back to the ephemeral pool and may go to another connection before the child binds it.
function tryPort(port) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}
async function freePort() {
  let low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  if (low <= 11000) low = 32768;
  for (let i = 0; i < 1000; i++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    if (await tryPort(port)) return port;
  }
  throw new Error('no free port');
}

// Another installation of the built program, fresh, on a free port.
export async function startProgram() {
  const data = mkdtempSync(join(tmpdir(), 'tp-second-'));
  const port = await freePort();
  const env = { ...process.env };
  for (const k of ['TP_SETUP_TOKEN', 'TP_ENCRYPTION_KEY', 'TP_SECURE_COOKIES', 'TP_TRUSTED_PROXIES']) delete env[k];
  const child = spawn(programPath(), ['-addr', `127.0.0.1:${port}`, '-data', join(data, 'data')], { env, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 150; i++) {
    const ok = await fetch(url + '/healthz').then(
      (r) => r.ok,
      () => false,
    );
    if (ok) break;
    if (child.exitCode !== null) throw new Error('the second installation did not start');
    await new Promise((r) => setTimeout(r, 200));
  }
  return {
    url,
    stop: () => {
      child.kill();
      rmSync(data, { recursive: true, force: true });
    },
  };
}

// An API client with its own session cookie.
export function client(base) {
  let cookie = '';
  return async function call(method, path, body) {
    const r = await fetch(base + '/api/v1' + path, {
      method,
      headers: { 'X-TP-CSRF': '1', 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const set = r.headers.getSetCookie?.() ?? [];
    for (const c of set) if (c.startsWith('tp_session=')) cookie = c.split(';')[0];
    const txt = await r.text();
    const data = txt ? JSON.parse(txt) : null;
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${txt}`);
    return data;
  };
}

// The first administrator of a fresh installation, without required two-factor sign-in.
export async function setupAdmin(base, username, password) {
  const call = client(base);
  await call('POST', '/auth/setup', { username, password, display_name: username, email: '', locale: 'en', require_2fa: false });
  return call;
}
