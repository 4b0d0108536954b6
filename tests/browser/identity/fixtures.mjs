// Fixtures of the single-sign-on, SCIM and remote-mode tests: the fake OpenID provider of the
// sign-on module's tests (loginbridge/testdata/fake_op.py, Debian's python3-jwt), installations of
// their own (the worker's program is shared; these tests change sign-in, SCIM and connections),
// and the catalogues for expected texts.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { paths, test as base } from '../lib/fixtures.mjs';
export { check, currentStep, expect, expectAccessible, totp } from '../lib/fixtures.mjs';

const catalogue = (l) => JSON.parse(readFileSync(join(paths.root, 'admin', 'src', 'i18n', l + '.json'), 'utf8'));
export const en = catalogue('en');
export const de = catalogue('de');
// The text of a catalogue key with its params filled in.
export const text = (cat, key, params = {}) => key.split('.').reduce((x, k) => x?.[k], cat).replace(/\{(\w+)\}/g, (_, k) => String(params[k]));

export const password = 'identity admin password 1';

export const test = base.extend({
  // An installation of its own whose first administrator is made: { url, api (signed in), log }.
  installation: async ({ freshServer }, use) => {
    await use(async (username = 'admin') => {
      const s = await freshServer();
      await s.api.must('POST', '/auth/setup', { username, display_name: username, password, require_2fa: false });
      if (!s.api.cookie) await s.api.login(username, password);
      return s;
    });
  },

  // The fake provider: { issuer, script(object) }.
  fakeOP: async ({}, use) => {
    const child = spawn('/usr/bin/python3', [join(paths.root, 'loginbridge', 'testdata', 'fake_op.py')], { stdio: ['pipe', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const port = await new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`the fake OpenID provider ended (${code}): ${err}`)));
    });
    const issuer = `http://127.0.0.1:${port.trim()}`;
    const script = async (s) => {
      const r = await fetch(issuer + '/_script', { method: 'POST', body: JSON.stringify(s) });
      if (!r.ok) throw new Error('fake provider script: ' + r.status);
    };
    await use({ issuer, script });
    child.stdin.end();
    child.kill();
  },
});
