// Every coded refusal of single sign-on, SCIM and the links to other installations has its text in
// all five catalogues: the codes the server sources send (read from them, so a new code without a
// text fails here) and the codes of the sign-in return ("/?sso_error=").
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const langs = ['en', 'de', 'fr', 'it', 'es'];
const catalogues = Object.fromEntries(langs.map((l) => [l, JSON.parse(readFileSync(join(root, 'admin', 'src', 'i18n', l + '.json'), 'utf8'))]));
const text = (l, code) => code.split('.').reduce((x, k) => (x && typeof x === 'object' ? x[k] : undefined), catalogues[l].errors);

// The codes a browser can meet after single sign-on: the sign-in failures and the mapping of the
// module's codes (its state, cancel and discovery codes are mapped to the three below first).
const signInCodes = [
  'sso.notEnabled',
  'auth.tooManyAttempts',
  'sso.secretUnreadable',
  'sso.accountFailed',
  'sso.stateInvalid',
  'sso.providerDenied',
  'sso.providerUnreachable',
  'sso.exchangeFailed',
  'sso.tokenInvalid',
  'sso.emailInUse',
  'sso.emailMissing',
  'sso.emailUnverified',
  'sso.domainNotAllowed',
  'auth.accountDisabled',
  'user.usernameTaken',
  'user.emailTaken',
];
// Codes that never reach the front end: the sign-in return maps the first five to others, and
// "scim.refusal" only carries a SCIM refusal to the SCIM error body (SCIM clients are programs).
const mappedAway = new Set(['sso.cancelled', 'sso.providerError', 'sso.flowMissing', 'sso.flowExpired', 'sso.stateMismatch', 'scim.refusal']);

// Codes in the places where the server answers with them (not audit actions, which share the
// prefixes): apierr::New, writeCode, the fixed refusals, ssoFail, the module's code constants and
// the code mapping's returns.
function serverCodes() {
  const files = [
    ...readdirSync(join(root, 'internal', 'server'))
      .filter((n) => /\.(cc|h)$/.test(n) && !n.includes('_test'))
      .map((n) => join(root, 'internal', 'server', n)),
    join(root, 'loginbridge', 'sso.h'),
  ];
  const found = new Set();
  const patterns = [
    /apierr::New\("((?:sso|scim|remote)\.\w+)"/g,
    /writeCode\(w, \d+, "((?:sso|scim|remote)\.\w+)"/g,
    /Fixed \w+\{\s*"((?:sso|scim|remote)\.\w+)"/g,
    /ssoFail\(w, "((?:sso|scim|remote)\.\w+)"/g,
    /Code\w+ = "((?:sso)\.\w+)"/g,
    /return "(sso\.\w+)";/g,
  ];
  for (const f of files) {
    const src = readFileSync(f, 'utf8');
    for (const re of patterns) for (const m of src.matchAll(re)) if (!mappedAway.has(m[1])) found.add(m[1]);
  }
  return [...found].sort();
}

test('the server sources are read (the scan finds the codes it should)', () => {
  const codes = serverCodes();
  for (const c of ['sso.issuerInvalid', 'sso.discoveryFailed', 'sso.providerDenied', 'scim.tokenRequired', 'remote.notTavrinPublish', 'remote.tokenUnreadable'])
    assert.ok(codes.includes(c), `${c} not found in ${codes.join(' ')}`);
});

test('every sso.*, scim.* and remote.* code of the server and every sign-in return code has its text', () => {
  const missing = [];
  for (const code of new Set([...serverCodes(), ...signInCodes])) for (const l of langs) if (typeof text(l, code) !== 'string') missing.push(`${l} ${code}`);
  assert.deepEqual(missing, []);
});
