// Passkeys in a real browser: headless Chromium with a virtual authenticator (user verification on,
// resident keys) registers a passkey for a signed-in administrator and then signs in with it.
// The server is fresh (no account yet): the test makes the first administrator itself.
import { check, test } from './lib/fixtures.mjs';

const password = 'browser test password 1';

// Runs in the page: one API call with the CSRF header; answers status and parsed body.
async function api(page, method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const res = await fetch('/api/v1' + path, {
        method,
        headers: { 'X-TP-CSRF': '1', ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      let json = null;
      try {
        json = text ? JSON.parse(text) : null;
      } catch {
        json = { raw: text };
      }
      return { status: res.status, body: json };
    },
    { method, path, body },
  );
}

// Runs in the page: navigator.credentials.create with the server's options; the JSON the server
// wants back.
async function createCredential(page, options) {
  return page.evaluate(async (options) => {
    const fromB64 = (s) => Uint8Array.from(atob(s.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    const toB64 = (buf) =>
      btoa(String.fromCharCode(...new Uint8Array(buf))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const publicKey = {
      ...options,
      challenge: fromB64(options.challenge),
      user: { ...options.user, id: fromB64(options.user.id) },
      excludeCredentials: options.excludeCredentials.map((c) => ({ ...c, id: fromB64(c.id) })),
    };
    const cred = await navigator.credentials.create({ publicKey });
    return {
      id: cred.id,
      response: {
        clientDataJSON: toB64(cred.response.clientDataJSON),
        attestationObject: toB64(cred.response.attestationObject),
      },
    };
  }, options);
}

// Runs in the page: navigator.credentials.get with the server's sign-in options.
async function getAssertion(page, options) {
  return page.evaluate(async (options) => {
    const fromB64 = (s) => Uint8Array.from(atob(s.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    const toB64 = (buf) =>
      btoa(String.fromCharCode(...new Uint8Array(buf))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const publicKey = { ...options, challenge: fromB64(options.challenge) };
    const cred = await navigator.credentials.get({ publicKey });
    return {
      id: cred.id,
      response: {
        clientDataJSON: toB64(cred.response.clientDataJSON),
        authenticatorData: toB64(cred.response.authenticatorData),
        signature: toB64(cred.response.signature),
        userHandle: cred.response.userHandle ? toB64(cred.response.userHandle) : '',
      },
    };
  }, options);
}

test('a passkey is registered and signs in', { tag: '@desktop' }, async ({ page, context, freshServer }) => {
  const { url } = await freshServer();
    const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });

  // A page of the server, so that every fetch is same-origin with http://localhost:PORT.
  const probe = await page.goto(url + '/healthz');
  await check('the server answers /healthz', probe && probe.status() === 200, probe && probe.status());

  // The first administrator, signed in by password; two-factor set-up is required.
  const setup = await api(page, 'POST', '/auth/setup', { username: 'admin', password, require_2fa: true });
  await check('first setup signs in the administrator', setup.status === 200 && setup.body?.user?.username === 'admin', setup);
  let status = await api(page, 'GET', '/auth/status');
  await check(
    'a password session still owes the two-factor set-up',
    status.body?.totp_setup_required === true,
    status.body,
  );

  // Registration.
  const list0 = await api(page, 'GET', '/account/passkeys');
  await check('passkeys are available on localhost', list0.body?.rp_id === 'localhost' && list0.body?.allowed === true, list0.body);
  const regOpts = await api(page, 'POST', '/account/passkeys/options', { password });
  await check('registration options', regOpts.status === 200 && regOpts.body?.options?.rp?.id === 'localhost', regOpts);
  const created = await createCredential(page, regOpts.body.options);
  const reg = await api(page, 'POST', '/account/passkeys', { id: regOpts.body.id, name: 'Virtual key', credential: created });
  await check('the passkey is registered', reg.status === 201 && reg.body?.name === 'Virtual key', reg);
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  await check('the authenticator holds one discoverable credential', credentials.length === 1 && credentials[0].isResidentCredential, credentials.length);
  status = await api(page, 'GET', '/auth/status');
  await check('registering marks the session: no two-factor set-up owed', status.body?.totp_setup_required === false, status.body);

  // Sign out, then sign in with the passkey without naming the account.
  const out = await api(page, 'POST', '/auth/logout');
  await check('sign-out', out.status === 200 || out.status === 204, out);
  status = await api(page, 'GET', '/auth/status');
  await check('signed out', status.body?.user === null, status.body);

  const loginOpts = await api(page, 'POST', '/auth/passkey/options');
  await check(
    'sign-in options',
    loginOpts.status === 200 && loginOpts.body?.options?.rpId === 'localhost' && loginOpts.body.options.allowCredentials.length === 0,
    loginOpts,
  );
  const assertion = await getAssertion(page, loginOpts.body.options);
  await check('the authenticator returns the user handle', assertion.response.userHandle !== '', assertion.response.userHandle);
  const login = await api(page, 'POST', '/auth/passkey/login', { id: loginOpts.body.id, credential: assertion });
  await check('passkey sign-in', login.status === 200 && login.body?.user?.username === 'admin', login);

  status = await api(page, 'GET', '/auth/status');
  await check('the new session belongs to the administrator', status.body?.user?.username === 'admin', status.body);
  await check(
    'the session is marked as opened by passkey (no two-factor set-up owed)',
    status.body?.require_2fa === true && status.body?.totp_setup_required === false,
    status.body,
  );
  const list1 = await api(page, 'GET', '/account/passkeys');
  await check(
    'the passkey records its use',
    list1.body?.passkeys?.length === 1 && list1.body.passkeys[0].last_used_at > 0,
    list1.body,
  );

  // The same challenge cannot be used twice.
  const replay = await api(page, 'POST', '/auth/passkey/login', { id: loginOpts.body.id, credential: assertion });
  await check('a used challenge is refused', replay.status === 400 && replay.body?.code === 'passkey.challengeExpired', replay);
});
